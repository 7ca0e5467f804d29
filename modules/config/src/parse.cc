/*
 * Converts text to booleans, integers and floating-point numbers by the rules of Go's strconv,
 * with errors worded the same way, and formats a double as text. Both integer parsers go through
 * ParseUintAs, which handles base prefixes, underscores and range; ParseInt strips the sign first
 * and checks the signed range afterwards. ParseFloat lets FloatLiteral check the grammar and drop
 * underscores before strtod does the conversion.
 */
#include "tev/config/parse.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "tev/util/gotext.h"

namespace tev::config {
namespace {

Err SyntaxError(std::string_view fn, std::string_view text) {
  return Err("strconv." + std::string(fn) + ": parsing " + util::Quote(text) + ": invalid syntax");
}

Err RangeError(std::string_view fn, std::string_view text) {
  return Err("strconv." + std::string(fn) + ": parsing " + util::Quote(text) +
             ": value out of range");
}

Err BaseError(std::string_view fn, std::string_view text, int base) {
  return Err("strconv." + std::string(fn) + ": parsing " + util::Quote(text) + ": invalid base " +
             std::to_string(base));
}

Err BitSizeError(std::string_view fn, std::string_view text, int bits) {
  return Err("strconv." + std::string(fn) + ": parsing " + util::Quote(text) +
             ": invalid bit size " + std::to_string(bits));
}

// Sets bit 0x20, which turns 'A' to 'Z' into lower case. It alters other characters too, so
// compare the result with letters and not with digits or signs.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else. So "0x_1F" and "1_000" pass, while "_1", "1__0" and
  // "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// orig is the text as the caller gave it, for messages and the underscore check; s is the part
// without the sign. With base 0 the prefix picks the base: "0x1F" gives 31 and "010" gives 8.
Result<std::uint64_t> ParseUintAs(std::string_view fn, std::string_view orig, std::string_view s,
                                  int base, int bits) {
  if (s.empty()) return Fail(SyntaxError(fn, orig));
  if (bits < 1 || bits > 64) return Fail(BitSizeError(fn, orig, bits));
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" comes here too: nothing is left for the loop and the result is 0. "0x"
        // without digits also lands here and fails, as 'x' is no octal digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(BaseError(fn, orig, base));
  }
  // Shifting a 64-bit value by 64 is undefined, so that width is handled apart.
  const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                       : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Fail(SyntaxError(fn, orig));
    }
    if (d >= base) return Fail(SyntaxError(fn, orig));
    // Tests before multiplying. With 8 bits and base 10, "256" reaches n = 25 and d = 6: (255 - 6)
    // / 10 is 24, so it is out of range, while "255" gives 25 and passes.
    if (n > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return Fail(RangeError(fn, orig));
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(orig)) return Fail(SyntaxError(fn, orig));
  return n;
}

// Checks the grammar of a Go floating-point literal and returns it without underscores, ready
// for strtod; an empty result means a syntax error.
std::string FloatLiteral(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
  std::string rest;
  for (char c : s.substr(i)) rest += Lower(c);
  // The lower case matters to ParseFloat, which searches the result for "inf".
  if (rest == "inf" || rest == "infinity" || rest == "nan") return out + rest;
  bool hex = false;
  if (s.size() - i >= 2 && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    out += "0x";
    i += 2;
  }
  auto is_digit = [&](char c) {
    return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
      out += c;
    } else if (is_digit(c)) {
      digits = true;
      out += c;
    } else {
      break;
    }
  }
  if (!digits) return {};
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    out += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) out += s[i++];
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else if (s[i] >= '0' && s[i] <= '9') {
        exp_digits = true;
        out += s[i];
      } else {
        break;
      }
    }
    if (!exp_digits) return {};
  } else if (hex) {
    return {};  // a hexadecimal mantissa needs its 'p' exponent
  }
  // Whatever stopped the loops above, such as the second dot in "1.2.3" or a trailing space, is a
  // syntax error.
  if (i != s.size()) return {};
  if (underscores && !UnderscoreOK(s)) return {};
  return out;
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(SyntaxError("ParseBool", text));
}

Result<std::uint64_t> ParseUint(std::string_view text, int base, int bits) {
  return ParseUintAs("ParseUint", text, text, base, bits);
}

Result<std::int64_t> ParseInt(std::string_view text, int base, int bits) {
  if (text.empty()) return Fail(SyntaxError("ParseInt", text));
  std::string_view digits = text;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto un = ParseUintAs("ParseInt", text, digits, base, bits);
  if (!un) return Fail(un.error());
  // ParseUintAs has rejected widths outside 1 to 64, so the shift is in range. For 8 bits the
  // cutoff is 128: "-128" passes and "128" does not.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return Fail(RangeError("ParseInt", text));
  if (neg && *un > cutoff) return Fail(RangeError("ParseInt", text));
  // Negating while unsigned also covers the lowest value, whose magnitude does not fit the signed
  // type.
  return neg ? static_cast<std::int64_t>(0 - *un) : static_cast<std::int64_t>(*un);
}

Result<double> ParseFloat(std::string_view text, int bits) {
  if (bits != 32 && bits != 64) return Fail(BitSizeError("ParseFloat", text, bits));
  const std::string literal = FloatLiteral(text);
  if (literal.empty()) return Fail(SyntaxError("ParseFloat", text));
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(literal.c_str(), &end);
  if (end != literal.c_str() + literal.size()) return Fail(SyntaxError("ParseFloat", text));
  const bool literal_inf = literal.find("inf") != std::string::npos;
  // Infinity from a literal that did not spell it means overflow, as with "1e400".
  if (!literal_inf && std::isinf(d)) return Fail(RangeError("ParseFloat", text));
  if (bits == 32) {
    // The value is rounded to float and widened again; "1e39" fits a double but not a float.
    const float f = static_cast<float>(d);
    if (!literal_inf && std::isinf(f)) return Fail(RangeError("ParseFloat", text));
    d = f;
  }
  return d;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  // Fixed notation needs fewer than 400 characters even for the smallest and largest finite
  // values.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace tev::config
