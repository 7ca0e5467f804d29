// A leveled log object: level filter, caller flag, formatter, output writer and per-level hooks
// that run before the write. Failures never reach the caller; they are reported on standard error
// ("Failed to fire hook", "Failed to obtain reader", "Failed to write to log") and logging goes on.
//
// Not synchronised except for the level and the caller flag (atomics): the owning stream holds its
// mutex around Log and around every reconfiguration.
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string_view>
#include <vector>

#include "format.h"
#include "tev/util/err.h"

namespace tev::log {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

class Hook {
 public:
  virtual ~Hook() = default;
  virtual bool Fires(Level level) const = 0;
  virtual Result<void> Fire(const Entry& entry) = 0;
};

// Writes `text` whole to a file descriptor; errors are ignored (there is nowhere left to report).
void WriteAllToFd(int fd, std::string_view text);

class LogObject {
 public:
  LogObject(Level level, std::shared_ptr<const Formatter> formatter, std::shared_ptr<Writer> out)
      : level_(static_cast<int>(level)), formatter_(std::move(formatter)), out_(std::move(out)) {}

  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void set_level(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  bool IsLevelEnabled(Level level) const { return static_cast<int>(level) <= level_.load(std::memory_order_relaxed); }
  void set_report_caller(bool on) { report_caller_.store(on, std::memory_order_relaxed); }
  bool report_caller() const { return report_caller_.load(std::memory_order_relaxed); }

  const Formatter& formatter() const { return *formatter_; }
  void set_formatter(std::shared_ptr<const Formatter> f) { formatter_ = std::move(f); }
  // A null writer discards every entry.
  void set_output(std::shared_ptr<Writer> out) { out_ = std::move(out); }
  void AddHook(std::shared_ptr<Hook> hook) { hooks_.push_back(std::move(hook)); }
  // Replaces the hook `old` (when attached) by `hook`, else adds `hook`.
  void ReplaceHook(const Hook* old, std::shared_ptr<Hook> hook);
  void ClearHooks() { hooks_.clear(); }

  // Makes the entry (time taken now), fires the hooks of its level and writes it, when the level
  // filter lets it through.
  void Log(Level level, std::string_view message, const std::source_location& caller);

 private:
  std::atomic<int> level_;
  std::atomic<bool> report_caller_{false};
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<Writer> out_;
  std::vector<std::shared_ptr<Hook>> hooks_;
};

}  // namespace tev::log
