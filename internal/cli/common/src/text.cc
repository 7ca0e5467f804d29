/*
 * Parses Go duration text into nanoseconds, measures and pads UTF-8 text, and forwards whole-file
 * reads to the util library. ParseGoDuration walks a string_view from the front: LeadingInt and
 * LeadingFraction consume digits, UnitNanos scales them, and the number-unit pairs are summed.
 * Magnitudes are unsigned with a limit of 2^63, one above the largest signed value, so that the
 * most negative duration can be expressed.
 */
#include "tev/cli/text.h"

#include <cstdint>
#include <utility>

#include "tev/util/atomic_file.h"
#include "tev/util/gotext.h"

namespace tev::cli {
namespace {

// Reads a run of decimal digits; false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so the product cannot wrap around 64 bits. On failure s is left
    // unconsumed.
    if (value > (std::uint64_t{1} << 63) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (value > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits after the decimal point: value and its scale, digits past precision dropped.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Surplus digits are still skipped over, so that the unit is found after them.
    if (overflow) continue;
    if (value > (std::uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t next = value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (next > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    value = next;
    // "1.25h" ends with value 25 and scale 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitNanos(std::string_view unit, std::uint64_t& nanos) {
  // The two non-ASCII spellings are the micro sign and the Greek letter mu, which look alike but
  // are different code points.
  static const std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\u00b5s", 1000},
      {"\u03bcs", 1000},
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == unit) {
      nanos = value;
      return true;
    }
  }
  return false;
}

}  // namespace

const Err& ErrNotExist() { return tev::util::ErrFileNotExist(); }

Result<std::string> ReadFile(const std::filesystem::path& path) { return tev::util::ReadWholeFile(path); }

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text) {
  const std::string orig = util::Quote(text);
  auto invalid = [&] { return Fail("time: invalid duration " + orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return invalid();
    // Comparing sizes shows whether digits were consumed, which a value of 0 could not. ".5s" and
    // "1.s" are valid, ".s" is not.
    bool pre = before != s.size();
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      LeadingFraction(s, frac, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    // The unit runs to the next digit or dot, so "1m30s" is read as "m" and then "s": 60 s + 30 s
    // = 90 s.
    if (i == 0) return Fail("time: missing unit in duration " + orig);
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitNanos(unit_text, unit)) {
      return Fail("time: unknown unit " + util::Quote(unit_text) + " in duration " + orig);
    }
    // Dividing the limit avoids overflow in the multiplication below.
    if (whole > (std::uint64_t{1} << 63) / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // For "1.5h" this adds 5 * (3600e9 / 10) = 1800e9 ns to the 3600e9 of the whole part.
      whole += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > (std::uint64_t{1} << 63)) return invalid();
    }
    total += whole;
    if (total > (std::uint64_t{1} << 63)) return invalid();
  }
  // Subtracting 1 before the cast lets 2^63 become the smallest int64 without overflow; a total of
  // 0 still gives 0.
  if (neg) return std::chrono::nanoseconds(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > (std::uint64_t{1} << 63) - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::size_t TextWidth(std::string_view text) {
  std::size_t runes = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted, so a three-byte "µs"
    // has width 2.
    if ((c & 0xC0) != 0x80) ++runes;
  }
  return runes;
}

std::string PadRight(std::string_view text, std::size_t width) {
  const std::size_t runes = TextWidth(text);
  std::string out(text);
  // Text already at or beyond the width is returned uncut.
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

}  // namespace tev::cli
