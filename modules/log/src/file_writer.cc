/*
 * Appends text to a log file and creates the directories above it, with errors worded as Go words
 * them. NewFileWriter prepares the directory through MkdirAll and hands back a writer; the file
 * itself is first created when Write opens it. Write takes a fresh descriptor per call under the
 * lock, so no open file is carried from one entry to the next.
 */
#include "file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tev::log {
// glibc capitalises errno texts; Go does not.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Two leading capitals are taken for an acronym and stay: "Permission denied" becomes
  // "permission denied", "RFS specific error" is kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathErrorText(std::string_view op, const std::filesystem::path& path, int err) {
  return fmt::format("{} {}: {}", op, path.string(), ErrnoText(err));
}

Result<void> MkdirAll(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorText("mkdir", dir, ENOTDIR));
  }
  // The recursion makes the topmost missing directory first. It stops at an existing directory, at
  // an empty parent (relative path) or at the root, which is its own parent.
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = MkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathErrorText("mkdir", dir, err));
  }
  return {};
}

Result<size_t> LogFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Fail(fmt::format("can't open file: path = {}, err = {}", logFile_.string(),
                            PathErrorText("open", logFile_, errno)));
  }
  size_t written = 0;
  int write_err = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  const int close_rc = ::close(fd);
  const int close_err = errno;
  if (write_err != 0) return Fail(PathErrorText("write", logFile_, write_err));
  if (close_rc != 0) return Fail(PathErrorText("close", logFile_, close_err));
  return written;
}

Result<std::shared_ptr<LogFileWriter>> NewFileWriter(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  // A bare file name has no parent path; its directory is the current one.
  if (dir.empty()) dir = ".";
  if (auto r = MkdirAll(dir); !r) {
    return Fail(fmt::format("can't mkdirall directory: path = {}, err = {}", dir.string(), r.error().message()));
  }
  return std::make_shared<LogFileWriter>(dir, file);
}

}  // namespace tev::log
