// Whole-file reads and writes. Writing replaces a file's content so that a crash leaves either the
// old or the new bytes, never a truncated file: write a temporary file beside it, flush it to disk,
// rename it over the old one. Reading takes the whole content in one go.
// Safe to call from several threads for different paths; callers serialise writes to one path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tev/util/err.h"

namespace tev::util {

// A new file gets `create_mode` less the process umask (like open(2) would give it); an existing
// file keeps its permission bits and, where the process may give it, its group (a group given
// read access keeps it). Errors carry the path and the system's message.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t create_mode);
// The same, but the file always ends up with exactly `mode` (no umask), whatever was at its place
// before, a link to a file of another mode included: for files that must stay private.
Result<void> WriteFileAtomicExactMode(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Matches (Is) the error of ReadWholeFile when the file does not exist.
const Err& ErrFileNotExist();
// Matches (Is) the error of ReadWholeFile when the file holds more than its bound.
const Err& ErrFileTooLarge();

// The whole content of `path`, at most `max_bytes` of it (reading stops one byte past the bound,
// so a huge file or a device is refused without being held in memory). Errors read like Go's:
// "open <path>: no such file or directory", "read <path>: is a directory".
Result<std::string> ReadWholeFile(const std::filesystem::path& path,
                                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The process umask, read without changing it.
mode_t CurrentUmask();

}  // namespace tev::util
