// Text forms shared by every module: Go-style double-quoted strings (the %q of our messages) and
// Go-style duration texts ("1m2.5s", "350µs"). Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tev::util {

// The text in double quotes with ", \ and non-printable characters escaped; invalid UTF-8 bytes
// come out as \x.. escapes.
std::string Quote(std::string_view text);

// Whether Quote would escape anything in `text` besides " and \: a control character (a newline,
// NUL, ...), another non-printable character or an invalid UTF-8 byte.
bool HasUnprintable(std::string_view text);

// `text` as it is when it is all printable; otherwise escaped as Quote escapes it, without the
// surrounding quotes. For one-line logs: outside text in a message cannot start a line of its own
// or carry control bytes, and messages of plain text stay byte for byte.
std::string EscapeUnprintable(std::string_view text);

// text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view text);

// Largest units first: "1h2m3s", "1m2.5s", "1.5s", "350µs", "12ns", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tev::util
