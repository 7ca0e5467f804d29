// A quick reader of server answers for the SAX handlers of the providers. A query answer is mostly
// numbers and short plain texts, and nlohmann's lexer (a character and a buffer append at a time,
// strtod for every number) cost more than the request itself. This reader takes the plain subset
// of JSON: printable ASCII texts without escapes and numbers that read exactly. It hands the
// handler the very calls nlohmann::json::sax_parse would, in the same order, except for arrays a
// handler chooses to read itself (ReadsElements below). Anything else
// (escapes, other bytes, numbers out of range, malformed text) is left to nlohmann's parser, which
// words every error.
#pragma once

#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tev::db::tsdb::jsonscan {

enum class Scan {
  kDone,         // the text was read to its end and every call returned true
  kStopped,      // a call returned false: what sax_parse returns then too
  kUnsupported,  // not the plain subset; the handler may have seen some calls
};

namespace detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text from p (just after its opening quote) to its closing quote, p then past it; false for
// anything but printable ASCII without escapes.
inline bool PlainText(std::string_view s, std::size_t& p, std::string_view& out) {
  const std::size_t start = p;
  for (; p < s.size(); ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') {
      out = s.substr(start, p - start);
      ++p;
      return true;
    }
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
  }
  return false;
}

inline bool PlainText(std::string_view s, std::size_t& p, std::string& out) {
  std::string_view text;
  if (!PlainText(s, p, text)) return false;
  out.assign(text);
  return true;
}

}  // namespace detail

// A decimal text ("-12.375", "0.1", "7") as from_chars reads it, when it is short enough to be read
// exactly with one division: at most 15 digits and no exponent. False otherwise; then from_chars
// must read it.
inline bool ShortDecimal(std::string_view s, double& out) {
  std::size_t p = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point, once there is one
  for (; p < s.size(); ++p) {
    const char c = s[p];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<unsigned>(c - '0');
      if (++count > 15) return false;
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0 && count > 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (count == 0 || fraction == 0) return false;
  // Powers of ten up to 1e15 are exact doubles, as is any integer below 2^53, so the quotient is
  // the correctly rounded value of the text.
  static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  double v = static_cast<double>(digits) / kTens[fraction < 0 ? 0 : fraction];
  out = negative ? -v : v;
  return true;
}

// A handler that knows the shape of some array may read its elements straight from the text: just
// after start_array, and after each element it was handed through calls, the reader offers it the
// rest of the text through
//   std::size_t elements(std::string_view rest);
// The handler answers how many bytes of whole, valid elements it took (0 for none), stopping right
// after an element, before its "," or the closing "]"; the reader goes on from there with calls.
template <class Sax>
concept ReadsElements = requires(Sax& sax, std::string_view rest) {
  { sax.elements(rest) } -> std::same_as<std::size_t>;
};

// Reads `text` into `sax` as nlohmann::json::sax_parse (strict) does.
template <class Sax>
Scan FastSaxParse(std::string_view s, Sax& sax) {
  using detail::IsSpace;
  std::size_t p = 0;
  std::string buf;          // the current text or number, as nlohmann hands it over
  std::vector<char> stack;  // open containers: true for an array
  auto skip = [&] {
    while (p < s.size() && IsSpace(s[p])) ++p;
  };
  auto at = [&](char c) { return p < s.size() && s[p] == c; };
  auto literal = [&](std::string_view word) {
    if (s.substr(p, word.size()) != word) return false;
    p += word.size();
    return true;
  };
  // A member's key and its colon; the cursor then stands before the value.
  enum { kOk, kStop, kBad };
  auto memberKey = [&]() -> int {
    if (!at('"')) return kBad;
    ++p;
    if (!detail::PlainText(s, p, buf)) return kBad;
    if (!sax.key(buf)) return kStop;
    skip();
    if (!at(':')) return kBad;
    ++p;
    return kOk;
  };
  auto number = [&]() -> int {
    const std::size_t start = p;
    bool integral = true;
    if (at('-')) ++p;
    if (at('0')) {
      ++p;
    } else if (p < s.size() && s[p] >= '1' && s[p] <= '9') {
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    } else {
      return kBad;
    }
    if (at('.')) {
      integral = false;
      const std::size_t digits = ++p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
      if (p == digits) return kBad;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++p;
      if (at('+') || at('-')) ++p;
      const std::size_t digits = p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
      if (p == digits) return kBad;
    }
    const char* first = s.data() + start;
    const char* last = s.data() + p;
    if (integral) {
      // nlohmann reads an integer beyond 64 bits as a float; such are left to it.
      if (*first == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec != std::errc()) return kBad;
        return sax.number_integer(v) ? kOk : kStop;
      }
      std::uint64_t v = 0;
      if (std::from_chars(first, last, v).ec != std::errc()) return kBad;
      return sax.number_unsigned(v) ? kOk : kStop;
    }
    // Correctly rounded, as strtod; overflow and underflow are left to nlohmann.
    double v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return kBad;
    buf.assign(first, last);
    return sax.number_float(v, buf) ? kOk : kStop;
  };

  if (!s.empty() && static_cast<unsigned char>(s[0]) == 0xEF) return Scan::kUnsupported;  // a byte-order mark
  for (;;) {
    // A value.
    skip();
    if (p >= s.size()) return Scan::kUnsupported;
    bool closed = true;  // the value is complete (no container left open)
    switch (s[p]) {
      case '{':
      case '[': {
        const bool array = s[p] == '[';
        ++p;
        constexpr auto kUnknownSize = static_cast<std::size_t>(-1);
        if (!(array ? sax.start_array(kUnknownSize) : sax.start_object(kUnknownSize))) return Scan::kStopped;
        skip();
        if (at(array ? ']' : '}')) {
          ++p;
          if (!(array ? sax.end_array() : sax.end_object())) return Scan::kStopped;
          break;
        }
        if constexpr (ReadsElements<Sax>) {
          if (array) {
            if (const std::size_t taken = sax.elements(s.substr(p)); taken > 0) {
              p += taken;
              stack.push_back(true);
              break;  // as after a value
            }
          }
        }
        if (!array) {
          if (int k = memberKey(); k != kOk) return k == kStop ? Scan::kStopped : Scan::kUnsupported;
        }
        stack.push_back(array);
        closed = false;
        break;
      }
      case '"':
        ++p;
        if (!detail::PlainText(s, p, buf)) return Scan::kUnsupported;
        if (!sax.string(buf)) return Scan::kStopped;
        break;
      case 't':
        if (!literal("true")) return Scan::kUnsupported;
        if (!sax.boolean(true)) return Scan::kStopped;
        break;
      case 'f':
        if (!literal("false")) return Scan::kUnsupported;
        if (!sax.boolean(false)) return Scan::kStopped;
        break;
      case 'n':
        if (!literal("null")) return Scan::kUnsupported;
        if (!sax.null()) return Scan::kStopped;
        break;
      default:
        if (int k = number(); k != kOk) return k == kStop ? Scan::kStopped : Scan::kUnsupported;
        break;
    }
    if (!closed) continue;
    // After a value: the next one of its container, or the container's end.
    for (;;) {
      skip();
      if (stack.empty()) return p == s.size() ? Scan::kDone : Scan::kUnsupported;
      if (at(',')) {
        ++p;
        if (!stack.back()) {
          skip();
          if (int k = memberKey(); k != kOk) return k == kStop ? Scan::kStopped : Scan::kUnsupported;
        } else if constexpr (ReadsElements<Sax>) {
          skip();
          if (const std::size_t taken = sax.elements(s.substr(p)); taken > 0) {
            p += taken;
            continue;
          }
        }
        break;
      }
      if (at(stack.back() ? ']' : '}')) {
        ++p;
        const bool array = stack.back() != 0;
        stack.pop_back();
        if (!(array ? sax.end_array() : sax.end_object())) return Scan::kStopped;
        continue;
      }
      return Scan::kUnsupported;
    }
  }
}

// What nlohmann::json::sax_parse (text, &sax) returns, and the same calls, read quickly where the
// text allows. When it does not, `sax` is put back as it was before and nlohmann reads the text.
template <class Sax>
bool SaxParse(const std::string& text, Sax& sax) {
  const Sax before = sax;
  switch (FastSaxParse(text, sax)) {
    case Scan::kDone: return true;
    case Scan::kStopped: return false;
    case Scan::kUnsupported: break;
  }
  sax = before;
  return nlohmann::json::sax_parse(text, &sax);
}

}  // namespace tev::db::tsdb::jsonscan
