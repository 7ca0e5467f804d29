/*
 * Escapes text for messages, trims it and formats durations. Quote decodes the text rune by rune
 * and lets IsPrintable decide what passes unchanged. HasUnprintable makes the same walk without
 * building output, so EscapeUnprintable can return printable text as it is and run Quote only when
 * something needs escaping. FormatDuration builds its text from the right, least significant digit
 * first, and reverses it once at the end.
 */
#include "tev/util/gotext.h"

#include <cstdint>
#include <cstdio>

#include "tev/util/utf8.h"

namespace tev::util {
namespace {

// Runes Go's strconv.IsPrint rejects beyond the ASCII controls: C1 controls, separators other
// than the ASCII space, format characters, private use and non-characters.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x1680 || r == 0x061c || r == 0x180e) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Matches the last two code points of every plane: 0x1ffff & 0xfffe is 0xfffe. U+FFFD gives
  // 0xfffc, so a genuine replacement character stays printable.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xf0000) return false;
  return true;
}

// `digits` is a minimum width, padded with zeros. A 32-bit value needs at most eight hex digits,
// so buf has room.
void AppendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  out += prefix;
  out += buf;
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto begin = text.find_first_not_of(ws);
  // Empty or all-blank text must leave here, before npos enters the length arithmetic below.
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto [rune, width] = DecodeRune(text.substr(i));
    // Width 1 marks an invalid byte; a U+FFFD really present in the text is three bytes wide and
    // is copied as it stands.
    if (rune == kRuneError && width == 1) {
      // The cast stops sign extension where char is signed: byte 0xff must give \xff, not eight
      // digits.
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
    } else if (IsPrintable(rune)) {
      out.append(text.substr(i, width));
    } else {
      switch (rune) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7f) {
            AppendHex(out, "\\x", rune, 2);
          } else if (rune < 0x10000) {
            AppendHex(out, "\\u", rune, 4);
          } else {
            AppendHex(out, "\\U", rune, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

bool HasUnprintable(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {  // the common case, without decoding
      ++i;
      continue;
    }
    auto [rune, width] = DecodeRune(text.substr(i));
    if ((rune == kRuneError && width == 1) || !IsPrintable(rune)) return true;
    i += width;
  }
  return false;
}

std::string EscapeUnprintable(std::string_view text) {
  if (!HasUnprintable(text)) return std::string(text);
  std::string quoted = Quote(text);
  return quoted.substr(1, quoted.size() - 2);
}

namespace {

// Writes v/10^prec's fraction (trailing zeros dropped) in front of the text built backwards.
std::uint64_t PrependFrac(std::string& rev, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros: v=1500 with prec 3 skips 0 and 0, writes "5." and
  // returns 1 for PrependInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs the digit.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string rev;  // built from the right, reversed at the end
  if (u < 1'000'000'000ULL) {
    int prec;
    rev.push_back('s');
    if (u < 1'000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1'000'000ULL) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed byte-wise
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    // 62.5 s leaves "5." here and u=62, then 2 seconds and 1 minute: "1m2.5s". Exactly an hour
    // gives "1h0m0s".
    u = PrependFrac(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace tev::util
