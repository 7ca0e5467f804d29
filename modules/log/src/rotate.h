// Size rotation of a log file, as a hook of the file log object: before each entry is written the
// hook counts its formatted bytes and, when the file would grow past MaxLogFileSize, shifts
// P.rotated-k to P.rotated-(k+1), drops the oldest beyond MaxRotateFileNum, moves P to
// P.rotated-0 and starts a fresh P.
//
// Fire runs under the owning stream's mutex; `m` additionally serialises the rotation itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "log_object.h"

namespace tev::log {

struct RotateConf {
  std::filesystem::path FilePath;
  std::int64_t MaxRotateFileNum = 0;
  std::int64_t MaxLogFileSize = 0;  // bytes; 0: never rotate
  mode_t Mode = 0644;
};

class RotateHook final : public Hook {
 public:
  ~RotateHook() override;

  // Builds the hook and opens the current file (creating it) to learn its size; the file is
  // closed again at once, so an idle stream holds no descriptor. `file_logger` is the log object
  // whose formatter gives the entry length; it must outlive the hook.
  static Result<std::shared_ptr<RotateHook>> New(RotateConf conf, const LogObject* file_logger);

  bool Fires(Level) const override { return true; }
  Result<void> Fire(const Entry& entry) override;

  std::int64_t size() const { return size_; }

 private:
  RotateHook(RotateConf conf, const LogObject* file_logger) : conf_(std::move(conf)), owner_(file_logger) {}
  Result<void> Activate();
  Result<void> Rotate();

  RotateConf conf_;
  const LogObject* owner_;
  bool active_ = false;  // the current file was opened (and its size read) since the last rotation
  std::int64_t size_ = 0;
  std::mutex m_;
};

}  // namespace tev::log
