/*
 * Converts between nanosecond time points, civil dates in a zone and their text forms. ToCivil is
 * the common step behind the formatters: it asks the zone for its offset at that instant, shifts
 * the seconds and splits them into date and time of day. The parsers go the other way, checking
 * digits and ranges before doing arithmetic, and they report bad text and unrepresentable times as
 * separate failures. Data file names hold minutes and no offset, so reading one back needs the
 * zone it was written in.
 */
#include "tev/db/tsdb/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>

#include "tev/util/gotext.h"

namespace tev::db::tsdb {
namespace {

using namespace std::chrono;

// Rounds toward minus infinity where plain division rounds toward zero: FloorDiv(-1, 86400) is -1,
// so one second before the epoch falls on the previous day. The divisor must not be 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t DaysFromCivil(int y, int m, int d) {
  return sys_days(year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))))
      .time_since_epoch()
      .count();
}

// The sign is split off first so that hours and minutes come from a positive number: -12600 gives
// "-0330", or "-03:30" with the colon. Seconds of an offset are not shown.
std::string OffsetText(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int a = offset < 0 ? -offset : offset;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60)
               : fmt::format("{}{:02d}{:02d}", sign, a / 3600, a / 60 % 60);
}

class RealClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(time_point_cast<Nanos>(system_clock::now()), Zone::Local()); }
  Zone LocalZone() const override { return Zone::Local(); }
};

}  // namespace

Zone::Info Zone::At(std::int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUTC:
      return {0, "UTC"};
    case Kind::kFixed:
      return {offset_, name_.empty() ? OffsetText(offset_, false) : name_};
    case Kind::kLocal: {
      std::time_t t = static_cast<std::time_t>(unix_seconds);
      std::tm tm{};
      // A time the C library can't convert is treated as UTC.
      if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
      return {static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
    }
  }
  return {0, "UTC"};
}

std::int64_t Zone::FromCivil(int y, int mo, int d, int h, int mi, int s) const {
  if (kind_ == Kind::kLocal) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative tm_isdst leaves it to mktime to work out whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
  }
  std::int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // Local time is ahead of UTC by the offset, so the offset is taken away: 02:00 at +7200 is 00:00
  // UTC.
  return kind_ == Kind::kFixed ? local - offset_ : local;
}

TimePoint TimePoint::FromUnixMilli(std::int64_t ms, Zone zone) {
  return TimePoint(SysNanos(milliseconds(ms)), std::move(zone));
}

TimePoint TimePoint::FromUnixNano(std::int64_t ns, Zone zone) { return TimePoint(SysNanos(Nanos(ns)), std::move(zone)); }

std::int64_t TimePoint::UnixMilli() const { return FloorDiv(UnixNano(), 1'000'000); }

Civil TimePoint::ToCivil() const {
  const std::int64_t ns = UnixNano();
  // Floored so that the remainder put in nanos is never negative; Fraction prints it as nine
  // unsigned digits.
  const std::int64_t secs = FloorDiv(ns, 1'000'000'000);
  Zone::Info info = zone_.At(secs);
  const std::int64_t local = secs + info.offset;
  const std::int64_t day_count = FloorDiv(local, 86400);
  // Because day_count is floored, sod lies in 0 to 86399 even before 1970: local -1 gives day -1
  // and sod 86399, which is 23:59:59.
  const std::int64_t sod = local - day_count * 86400;
  year_month_day ymd{sys_days(std::chrono::days(day_count))};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(sod / 3600),
               static_cast<int>(sod / 60 % 60),
               static_cast<int>(sod % 60),
               ns - secs * 1'000'000'000,
               info.offset,
               std::move(info.abbrev)};
}

namespace {

// ".5", ".000123" or "" for a whole second.
std::string Fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  // Padding to nine digits comes before trimming: 123000 becomes ".000123000" and then ".000123".
  // A whole second has returned already, so a nonzero digit stops the loop.
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

}  // namespace

std::string TimePoint::String() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(c.nanos), OffsetText(c.offset, false), c.abbrev);
}

std::string TimePoint::RFC3339Nano() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, Fraction(c.nanos), c.offset == 0 ? std::string("Z") : OffsetText(c.offset, true));
}

std::string TimePoint::DataFileName() const {
  Civil c = ToCivil();
  return fmt::format("{:04d}_{:02d}{:02d}_{:02d}{:02d}.db", c.year, c.month, c.day, c.hour, c.minute);
}

namespace {

// Reads exactly n digits at pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  // pos and out change only on success, so a failed read leaves both as they were.
  pos += n;
  out = v;
  return true;
}

bool Lit(std::string_view s, std::size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

bool ValidDate(int y, int mo, int d) {
  // ok() knows month lengths and leap years, so 2023-02-29 fails and 2024-02-29 passes.
  return mo >= 1 && mo <= 12 && d >= 1 &&
         year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok();
}

}  // namespace

// Time points count nanoseconds in 64 bits: about 1678 to 2262. Whole seconds within this bound
// plus a fraction always fit.
constexpr std::int64_t kMaxNanosSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

Result<TimePoint> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Fail(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", util::Quote(text)));
  };
  auto outOfRange = [&] {
    return Fail(fmt::format("parsing time {}: out of the range 1678-2262 time points can hold", util::Quote(text)));
  };
  std::size_t p = 0;
  int y, mo, d, h, mi, s;
  if (!Digits(text, p, 4, y) || !Lit(text, p, '-') || !Digits(text, p, 2, mo) || !Lit(text, p, '-') ||
      !Digits(text, p, 2, d) || !Lit(text, p, 'T') || !Digits(text, p, 2, h) || !Lit(text, p, ':') ||
      !Digits(text, p, 2, mi) || !Lit(text, p, ':') || !Digits(text, p, 2, s)) {
    return bad();
  }
  if (!ValidDate(y, mo, d) || h > 23 || mi > 59 || s > 59) return bad();
  std::int64_t nanos = 0;
  if (p < text.size() && text[p] == '.') {
    ++p;
    std::size_t n = 0;
    std::int64_t scale = 100'000'000;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
      // Digits past the ninth are read but dropped, not rounded: ".5" adds 5 * 100000000, and a
      // tenth digit changes nothing.
      if (n < 9) {
        nanos += (text[p] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++p;
    }
    if (n == 0) return bad();
  }
  const std::int64_t wall = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  if (p < text.size() && text[p] == 'Z' && p + 1 == text.size()) {
    // Checked in seconds before the conversion to nanoseconds, which would overflow 64 bits for a
    // year such as 9999.
    if (wall < -kMaxNanosSeconds || wall > kMaxNanosSeconds) return outOfRange();
    return TimePoint(SysNanos(seconds(wall) + Nanos(nanos)), Zone::UTC());
  }
  if (p >= text.size() || (text[p] != '+' && text[p] != '-')) return bad();
  const int sign = text[p] == '-' ? -1 : 1;
  ++p;
  int oh, om;
  if (!Digits(text, p, 2, oh) || !Lit(text, p, ':') || !Digits(text, p, 2, om) || p != text.size() || oh > 23 ||
      om > 59) {
    return bad();
  }
  const int offset = sign * (oh * 3600 + om * 60);
  // The bound is applied to the instant, not to the wall time, as the offset can move a time
  // across it.
  const std::int64_t instant = wall - offset;
  if (instant < -kMaxNanosSeconds || instant > kMaxNanosSeconds) return outOfRange();
  // A time whose offset matches the local one at that instant takes the local zone and its
  // abbreviation; others keep a fixed offset.
  Zone zone = Zone::Local().At(instant).offset == offset ? Zone::Local() : Zone::Fixed(offset);
  return TimePoint(SysNanos(seconds(instant) + Nanos(nanos)), std::move(zone));
}

Result<TimePoint> ParseDataFileName(std::string_view stem, const Zone& zone) {
  std::size_t p = 0;
  int y, mo, d, h, mi;
  // The check against stem.size() refuses trailing text, so the caller must strip ".db" first.
  if (!Digits(stem, p, 4, y) || !Lit(stem, p, '_') || !Digits(stem, p, 2, mo) || !Digits(stem, p, 2, d) ||
      !Lit(stem, p, '_') || !Digits(stem, p, 2, h) || !Digits(stem, p, 2, mi) || p != stem.size() ||
      !ValidDate(y, mo, d) || h > 23 || mi > 59) {
    return Fail(fmt::format("parsing time {} as \"2006_0102_1504\": cannot parse", util::Quote(stem)));
  }
  const std::int64_t instant = zone.FromCivil(y, mo, d, h, mi, 0);
  if (instant < -kMaxNanosSeconds || instant > kMaxNanosSeconds) {
    return Fail(fmt::format("parsing time {}: out of the range 1678-2262 time points can hold", util::Quote(stem)));
  }
  return TimePoint(SysNanos(seconds(instant)), zone);
}

ClockPtr SystemClock() {
  // The static is built once, on first use, even when several threads call at the same moment.
  static const ClockPtr clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace tev::db::tsdb
