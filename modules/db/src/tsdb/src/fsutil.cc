/*
 * Wraps the POSIX file calls so that failures come back as Result errors naming the operation and
 * path. CheckDir builds on Exists and MkdirAll, and WriteFile on WriteAll. Where absence is an
 * ordinary case, Exists and ReadFile can report it apart from real errors.
 */
#include "fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tev/util/atomic_file.h"

namespace tev::db::tsdb::fs {

Err PathError(const char* op, const std::string& path, int err) {
  return Err(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Works up to the nearest existing ancestor, then creates downwards: for "/a/b/c" with only "/a"
// present it makes "/a/b", then "/a/b/c". The umask still applies to mode.
Result<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are passed over first, so the parent of "/a/b/" is "/a" and not "/a/b".
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno. EEXIST on a directory is success, since
    // another thread or process may have created it after the first check.
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<std::string> CheckDir(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) return Fail(fmt::format("absolute path of {}: {}", path, ec.message()));
  auto exists = Exists(abs);
  if (!exists) return Fail(exists.error());
  if (*exists == Stat::kExists) return abs;
  if (auto r = MkdirAll(abs, 0775); !r) return Fail(fmt::format("failed to create dir {}: {}", abs, r.error().message()));
  return abs;
}

Result<Stat> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Stat::kExists;
  // Other errors, such as denied permission, must not pass for absence.
  if (errno == ENOENT) return Stat::kMissing;
  return Fail(PathError("stat", path, errno));
}

// A missing file counts as empty content only if the caller passes `missing`; the flag then tells
// it from a file that is really empty.
Result<std::string> ReadFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  auto content = tev::util::ReadWholeFile(path);
  if (!content && missing != nullptr && content.error().Is(tev::util::ErrFileNotExist())) {
    *missing = true;
    return std::string();
  }
  return content;
}

Result<void> WriteFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto r = WriteAll(fd, path, content);
  ::close(fd);
  return r;
}

// The caller owns the returned descriptor and must close it.
Result<int> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(PathError("open", path, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool regular = e->d_type == DT_REG;
    // Some file systems don't fill in the entry type, so stat has to decide.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::stat((path + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    out.push_back({std::move(name), regular});
  }
  ::closedir(dir);
  // readdir promises no order; sorted by name, files named like "2006_0102_1504.db" come out in
  // time order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// write may accept only part of the data: if it takes 4 of 10 bytes, the next call gets the
// remaining 6.
Result<void> WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tev::db::tsdb::fs
