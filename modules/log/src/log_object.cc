/*
 * Passes an entry that clears the level filter through the hooks and then to the formatter and
 * writer, all within the calling thread. A hook that fails does not stop later hooks or the write.
 */
#include "log_object.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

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
  // The entry only points to message and caller, so a hook that needs them after Log returns must
  // copy them.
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
    WriteAllToFd(STDERR_FILENO, fmt::format("Failed to write to log, {}\n", r.error().message()));
  }
}

}  // namespace tev::log
