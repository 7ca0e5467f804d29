#include "tev/util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace tev::util {
namespace {

std::string SysErr(std::string_view op, const std::filesystem::path& p, int err) {
  return std::string(op) + " " + p.string() + ": " + std::strerror(err);
}

// Go's form of a system error: the C library's text with a lower-case first letter.
std::string GoSysErr(std::string_view op, const std::filesystem::path& p, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return std::string(op) + " " + p.string() + ": " + reason;
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempRandomChars = 6;  // mkstemp's XXXXXX

// ".<file name>.tmp-" followed by mkstemp's six letters or digits.
bool IsTemporaryName(std::string_view name) {
  if (name.size() < 2 + kTempMark.size() + kTempRandomChars || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kTempRandomChars);
  return name.substr(name.size() - kTempRandomChars - kTempMark.size(), kTempMark.size()) == kTempMark &&
         std::all_of(random.begin(), random.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Removes temporary files that writers which died (crash, kill) left in `dir`. A writer holds an
// exclusive flock on its temporary file from creation until it is renamed, so one that can be
// locked has no writer any more, whichever process or thread made it. Only files older than
// kStaleAfter are tried: that covers the instant between a writer's mkstemp and its flock.
// Best effort: whatever cannot be examined stays.
constexpr auto kStaleAfter = std::chrono::seconds(30);

void RemoveStaleTemporaries(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(dfd), ::closedir);
  if (!listing) {
    ::close(dfd);
    return;
  }
  const int at = ::dirfd(listing.get());
  const std::time_t cutoff = std::time(nullptr) - kStaleAfter.count();
  while (const dirent* e = ::readdir(listing.get())) {
    if (!IsTemporaryName(e->d_name)) continue;
    const int fd = ::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(at, e->d_name, 0);
    }
    ::close(fd);
  }
}

}  // namespace

const Err& ErrFileNotExist() {
  static const Err err = Err::Sentinel("file does not exist");
  return err;
}

const Err& ErrFileTooLarge() {
  static const Err err = Err::Sentinel("file too large");
  return err;
}

Result<std::string> ReadWholeFile(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    const int err = errno;
    std::string text = GoSysErr("open", path, err);
    if (err == ENOENT) return std::unexpected(Err::Wrap(std::move(text), ErrFileNotExist()));
    return Fail(std::move(text));
  }
  std::string content;
  struct stat st;
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= max_bytes) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(GoSysErr("read", path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) {
      return std::unexpected(
          Err::Wrap("read " + path.string() + ": " + ErrFileTooLarge().message(), ErrFileTooLarge()));
    }
  }
  return content;
}

mode_t CurrentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 022;
}

namespace {

// `group`: the group the new file gets, when the process may give it (else it keeps its own).
Result<void> WriteReplacing(const std::filesystem::path& path, std::string_view data, mode_t mode,
                            std::optional<gid_t> group) {
  mode &= 07777;
  RemoveStaleTemporaries(path.parent_path());
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + std::string(kTempMark) +
                                            std::string(kTempRandomChars, 'X')))
                         .string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(SysErr("create temporary file for", path, errno));
  // Held until the rename, so RemoveStaleTemporaries leaves this file alone. Where the file
  // system has no flock, nothing is locked and nothing is ever taken for stale.
  ::flock(fd, LOCK_EX | LOCK_NB);
  const std::filesystem::path tmp(tmpl);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(SysErr(op, path, err));
  };
  // Before the mode: a change of group clears set-id bits.
  if (group && *group != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) {
    // Refused: the file has the writer's group, as a new file would.
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  // The bytes are on disk (fsync) and in place; close has nothing left to report.
  ::close(fd);
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t create_mode) {
  mode_t mode = create_mode & ~CurrentUmask() & 07777;
  std::optional<gid_t> group;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    group = st.st_gid;
  }
  return WriteReplacing(path, data, mode, group);
}

Result<void> WriteFileAtomicExactMode(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return WriteReplacing(path, data, mode, std::nullopt);
}

}  // namespace tev::util
