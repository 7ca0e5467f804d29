// Small POSIX file helpers of the file store, with errors in the "op path: reason" form.
#pragma once

#include <string>
#include <vector>

#include "tev/util/err.h"

namespace tev::db::tsdb::fs {

// "open /a/b: no such file or directory".
Err PathError(const char* op, const std::string& path, int err);

// Creates the directory and its missing parents with `mode` (less the umask).
Result<void> MkdirAll(const std::string& path, unsigned mode);

// The absolute form of path, created with its parents (0775) when missing.
Result<std::string> CheckDir(const std::string& path);

enum class Stat { kMissing, kExists };
Result<Stat> Exists(const std::string& path);

// The whole content; `missing` (when given) is set instead of failing when the file is absent.
Result<std::string> ReadFile(const std::string& path, bool* missing = nullptr);

// Writes content in place (create or truncate, mode 0664).
Result<void> WriteFile(const std::string& path, const std::string& content);

// Opens for appending, creating with 0664; returns the descriptor.
Result<int> OpenAppend(const std::string& path);

struct DirEntry {
  std::string name;
  bool regular;
};
// Entries in ascending byte order of their names, without "." and "..".
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Writes all of data, retrying short writes.
Result<void> WriteAll(int fd, const std::string& path, std::string_view data);

}  // namespace tev::db::tsdb::fs
