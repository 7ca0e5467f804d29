// Replacing a file's content so that a crash leaves either the old or the new bytes, never a
// truncated file: write a temporary file beside it, flush it to disk, rename it over the old one.
// Safe to call from several threads for different paths; callers serialise writes to one path.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "tev/util/err.h"

namespace tev::util {

// A new file gets `create_mode` less the process umask (like open(2) would give it); an existing
// file keeps its permission bits. Errors carry the path and the system's message.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t create_mode);

// The process umask, read without changing it.
mode_t CurrentUmask();

}  // namespace tev::util
