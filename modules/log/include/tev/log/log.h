// The logging module: named loggers of four streams each (R runtime, A API, P performance,
// E entity) with leveled text or JSON lines, files re-opened for every entry, size rotation with
// numbered copies, and console output of the runtime stream (warnings and worse to stderr, the rest
// to stdout).
//
// Loggers live in a process-wide registry keyed by name. The empty name is the default logger; it
// is created on first use of this module (R(), Init, GetLogger, ...) with the per-stream defaults,
// writing under Paths::log_root ("/var/log/tev", created when missing). Call SetPaths before that
// first use to move it elsewhere.
//
// Thread safety: every function here and every operation of Logger and of its streams may be called
// from any thread. The registry is guarded by a reader/writer lock; each stream serialises its own
// entries and reconfiguration; level changes take effect atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tev/log/structured.h"
#include "tev/service/log.h"
#include "tev/util/err.h"
#include "tev/util/paths.h"

namespace tev::log {

using Level = tev::service::Level;
using TEVLogger = tev::service::TEVLogger;

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// Case-insensitive; accepts "warn" and "warning". Anything else fails with
// `not a valid log level: "<name>"`.
Result<Level> ParseLevel(std::string_view name);

struct AlogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  std::string LogFormat;     // "standard", "json" or empty
  std::string StdLogFormat;  // not used
  bool DisableTimestamp = false;
  std::string TimestampFormat;  // strftime notation; empty is RFC 3339
  bool Color = false;
};

struct PlogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  std::string LogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

struct ElogConf {
  std::string LogFile;
  std::string LogLevel;
  bool ReportCaller = false;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
};

struct RlogConf {
  std::string LogFile;
  std::string FileLogLevel;
  std::string StdLogLevel;
  bool ReportCaller = false;
  std::string FileLogFormat;
  std::string StdLogFormat;
  bool DisableTimestamp = false;
  std::string TimestampFormat;
  bool Color = false;
};

struct LoggerConfig {
  std::string LoggerName;  // empty: the default logger
  AlogConf Aconf;
  PlogConf Pconf;
  ElogConf Econf;
  RlogConf Rconf;
  bool StructuredEnable = false;   // database-backed API and entity logs of this logger
  std::int64_t MaxRotateFileNum = 0;  // rotated copies kept
  std::int64_t MaxLogFileSize = 0;    // bytes; 0 disables size rotation
  std::string LogPrefix;              // "[prefix]" on text lines, "prefix" member in JSON
};

class Stream;  // one stream; defined in the module's sources

// The bundle of one registry entry, shared by everyone who obtained it.
class Logger final : public tev::service::Logger {
 public:
  ~Logger() override;

  const std::string& name() const { return name_; }

  TEVLogger& R() override;
  TEVLogger& A() override;
  TEVLogger& P() override;
  TEVLogger& E() override;

  // logName "alog", "plog", "elog": the file level of that stream (logType ignored).
  // logName "rlog": logType "file" (file level), "standard" (console level) or "all" (both).
  // A non-zero duration makes the change temporary: the previous level comes back after it.
  Result<void> SetLogLevel(std::string_view logName, std::string_view logLevel,
                           std::string_view logType,
                           std::chrono::nanoseconds duration = std::chrono::nanoseconds(0));

  // Finishes the four streams (they write nothing afterwards). A named logger leaves the registry;
  // finishing the default logger registers a fresh default logger with the per-stream defaults.
  // The module handles R(), A(), P(), E() stay bound to the streams of start-up.
  void Finish();

  // Whether the database-backed logs are enabled (StructuredEnable of the last Init).
  bool LogDBEnabled() const;

  // The database-backed API and entity logs of this logger (structured.h). They live in the library
  // tev_log_structured, which a program that uses them links in addition to tev_log.
  TEVStructuredWriter& Write();
  TEVStructuredFinder& Find();
  TEVStructuredComplexFinder& ComplexFind();
  TEVStructuredPivotFinder& PivotFind();
  TEVStructuredComplexPivotFinder& ComplexPivotFind();
  TEVStructuredCounter& Count();
  TEVStructuredComplexCounter& ComplexCount();

  // Internal: built by the registry only.
  struct Parts;
  explicit Logger(std::string name, std::unique_ptr<Parts> parts);

 private:
  friend Result<void> Init(const LoggerConfig& conf);
  std::string name_;
  std::unique_ptr<Parts> parts_;
};

// Creates (or reconfigures) the logger named conf.LoggerName and registers it.
Result<void> Init(const LoggerConfig& conf);
// The registered logger of that name, or "logger <name> not exist".
Result<std::shared_ptr<Logger>> GetLogger(std::string_view name);

// The streams of the default logger as created at start-up.
TEVLogger& R();
TEVLogger& A();
TEVLogger& P();
TEVLogger& E();
// The database-backed log operations of the default logger as created at start-up; they work once
// an Init of the default logger has set StructuredEnable (library tev_log_structured).
TEVStructuredWriter& Write();
TEVStructuredFinder& Find();
TEVStructuredComplexFinder& ComplexFind();
TEVStructuredPivotFinder& PivotFind();
TEVStructuredComplexPivotFinder& ComplexPivotFind();
TEVStructuredCounter& Count();
TEVStructuredComplexCounter& ComplexCount();

// Moves the default streams' directory to paths.log_root. Takes effect only before the default
// logger exists; returns false when it already does.
bool SetPaths(const tev::Paths& paths);

// The time source of every entry (the system clock unless replaced); for tests. Passing an empty
// function restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClock(Clock clock);

}  // namespace tev::log
