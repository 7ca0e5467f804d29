#include "log_object.h"

#include "format.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tev::log {

void WriteAllToFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Entries that could not be written (a full disk, a log directory gone) are reported on standard
// error at most once per kLostLinesReportEvery, with the number lost since the last report, so a
// flood of entries does not become a flood of error lines in the journal. Shared by every log
// object of the process: they all report to the same standard error.
constexpr std::chrono::seconds kLostLinesReportEvery{1};

class LostLines {
 public:
  void Lost(std::string_view why) {
    std::string report;
    {
      std::lock_guard lock(mu_);
      ++pending_;
      if (!Due()) return;
      report = pending_ == 1 ? fmt::format("Failed to write to log, {}\n", why)
                             : fmt::format("Failed to write to log, {} ({} log lines lost)\n", why, pending_);
      pending_ = 0;
    }
    WriteAllToFd(STDERR_FILENO, report);
  }

  // After a successful write: the lines lost since the last report are reported once that is due.
  void Written() {
    if (pendingHint_.load(std::memory_order_relaxed) == 0) return;
    std::string report;
    {
      std::lock_guard lock(mu_);
      if (pending_ == 0 || !Due()) return;
      report = fmt::format("Failed to write to log: {} log lines lost\n", pending_);
      pending_ = 0;
    }
    WriteAllToFd(STDERR_FILENO, report);
  }

 private:
  // Under mu_: whether a report may be written now, taking the slot if so. The entries' clock, so
  // tests with a fixed clock see exactly one report; a clock set back counts as due.
  bool Due() {
    const auto now = Now();
    pendingHint_.store(pending_, std::memory_order_relaxed);
    if (last_ && now >= *last_ && now - *last_ < kLostLinesReportEvery) return false;
    last_ = now;
    pendingHint_.store(0, std::memory_order_relaxed);
    return true;
  }

  std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> last_;
  std::uint64_t pending_ = 0;
  std::atomic<std::uint64_t> pendingHint_{0};  // pending_ as last seen, read without the lock
};

LostLines& Lost() {
  static LostLines* lost = new LostLines();  // never destroyed: entries may be written at exit
  return *lost;
}

}  // namespace

void LogObject::ReplaceHook(const Hook* old, std::shared_ptr<Hook> hook) {
  for (auto& h : hooks_) {
    // Replacing in place keeps the firing order; a null or unattached old falls through to the
    // append.
    if (old != nullptr && h.get() == old) {
      h = std::move(hook);
      return;
    }
  }
  hooks_.push_back(std::move(hook));
}

void LogObject::Log(Level level, std::string_view message, const std::source_location& caller) {
  if (!IsLevelEnabled(level)) return;
  Entry entry{Now(), level, message, &caller, report_caller()};
  for (const auto& hook : hooks_) {
    if (!hook->Fires(level)) continue;
    if (auto r = hook->Fire(entry); !r) {
      WriteAllToFd(STDERR_FILENO, fmt::format("Failed to fire hook: {}\n", r.error().message()));
    }
  }
  if (!out_) return;
  const std::string bytes = formatter_->Format(entry);
  if (auto r = out_->Write(bytes); !r) {
    Lost().Lost(r.error().message());
  } else {
    Lost().Written();
  }
}

}  // namespace tev::log
