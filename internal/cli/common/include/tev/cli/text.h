// Small input helpers of the operator tools: whole-file reads with Go-style error texts and Go
// duration parsing for duration flags. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "tev/util/err.h"

namespace tev::cli {

// Matches (Is) the error of ReadFile when the file does not exist.
const Err& ErrNotExist();

// The whole content of the file. Errors read "open <path>: no such file or directory",
// "read <path>: is a directory", ...
Result<std::string> ReadFile(const std::filesystem::path& path);

// Go's duration syntax: "300ms", "-1.5h", "2h45m", "0"; units ns, us (µs, μs), ms, s, m, h.
// Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

// Width of text in UTF-8 code points.
std::size_t TextWidth(std::string_view text);

// text followed by blanks up to width characters (UTF-8 code points, as Go's %-20s counts them).
std::string PadRight(std::string_view text, std::size_t width);

}  // namespace tev::cli
