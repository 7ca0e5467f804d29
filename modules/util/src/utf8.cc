/*
 * Decodes UTF-8 strictly, one rune at a time; validation and replacement are loops over that
 * decoder. Both recognise a bad byte by the error rune with width 1 and resume at the following
 * byte.
 */
#include "tev/util/utf8.h"

#include <string>

namespace tev::util {

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3f); };
  // Lead bytes 0xc0 and 0xc1 could only encode ASCII in an overlong form, so they fall through to
  // the error.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    if (!cont(1)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x1f) << 6) | at(1), 2};
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    const char32_t r = (static_cast<char32_t>(b0 & 0x0f) << 12) | (at(1) << 6) | at(2);
    // Rejects overlong forms and surrogates: ED A0 80 computes to 0xd800 and is refused.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    const char32_t r = (static_cast<char32_t>(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // Four bytes must encode at least 0x10000 and stay within Unicode's limit.
    if (r < 0x10000 || r > 0x10ffff) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, w] = DecodeRune(s.substr(i));
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == kRuneError && w == 1) {
      // U+FFFD encoded as three bytes, so the result can outgrow the reserved size.
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace tev::util
