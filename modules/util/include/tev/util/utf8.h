// Minimal UTF-8 decoding with Go's rules: an invalid or truncated sequence decodes as U+FFFD
// with width 1, so callers can replace or escape exactly the offending byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tev::util {

inline constexpr char32_t kRuneError = 0xfffd;

// Returns the first rune of s and its width in bytes; s must not be empty.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

// Whether s decodes without a single invalid byte.
bool IsValidUTF8(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace tev::util
