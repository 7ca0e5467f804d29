// One log stream ("rlog", "alog", "plog" or "elog"): a file log object and, for "rlog" once
// configured, a console log object whose hooks send warnings and worse to standard error and the
// rest to standard output.
//
// Thread safety: `mutex_` serialises entries and reconfiguration; each entry goes to the file and
// then to the console while it is held. Level changes and the enabled check use atomics only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "log_object.h"
#include "rotate.h"
#include "tev/log/log.h"

namespace tev::log {

// The per-stream settings that Init derives from LoggerConfig.
struct LogConf {
  std::string LogFile;
  std::string FileLogLevel;
  std::string StdLogLevel;
  bool ReportCaller = false;
  std::string FileLogFormat;
  std::string StdLogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool Color = false;
  std::int64_t MaxRotateFileNum = 0;
  std::int64_t MaxLogFileSize = 0;
  std::string LogPrefix;
};

class Stream final : public TEVLogger, public std::enable_shared_from_this<Stream> {
 public:
  // A stream with its defaults, writing to `default_path` (whose directory is created; a failure
  // leaves the stream without file output until a log file is configured).
  static std::shared_ptr<Stream> New(std::string name, std::filesystem::path default_path);

  void Log(Level level, std::string_view message, const std::source_location& caller) override;
  bool IsLevelEnabled(Level level) const override;

  // Applies `conf` over the current settings; the first failing step's error is returned.
  Result<void> init(LogConf conf);
  // Drops both outputs; the stream writes nothing afterwards.
  void finish();
  // A non-zero duration restores the previous level after it, from a background thread.
  Result<void> setFileLogLevel(std::string_view level, std::chrono::nanoseconds duration);
  Result<void> setStdLogLevel(std::string_view level, std::chrono::nanoseconds duration);

  std::string name() const;
  Level file_level() const { return fileLogger_.level(); }
  Level std_level() const { return stdLogger_.level(); }
  bool multi_output() const { return MultiOutput_.load(); }

 private:
  Stream(std::string name, std::filesystem::path default_path);

  void setMultiOutput();
  Result<void> setStdLogFormatter(std::string_view format, const std::string& prefix, bool color,
                                  bool disable_timestamp, const std::string& layout);
  Result<void> setFileLogFormatter(std::string_view format, const std::string& prefix,
                                   bool disable_timestamp, const std::string& layout);
  Result<void> setLogFile(const std::string& file);
  void setLogPrefix(const std::string& prefix, bool color, bool disable_timestamp, const std::string& layout);
  Result<void> setLogRotate(const std::filesystem::path& path, std::int64_t max_files, std::int64_t max_size);
  Result<void> setLevel(LogObject& target, std::string_view what, std::string_view level,
                        std::chrono::nanoseconds duration);

  mutable std::mutex mutex_;
  std::string name_;
  const std::filesystem::path default_path_;
  std::atomic<bool> MultiOutput_{false};
  std::atomic<bool> finished_{false};
  // Both log objects live as long as the stream so that the lock-free level checks stay valid;
  // the console one is only used while MultiOutput_ is set.
  LogObject stdLogger_;
  LogObject fileLogger_;
  std::shared_ptr<RotateHook> rotate_;
};

}  // namespace tev::log
