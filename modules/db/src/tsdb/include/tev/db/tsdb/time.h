// Time points as the time-series layer carries them: an instant with nanosecond precision plus the
// zone it is shown in, because data file names and texts are formed in the zone a time carries.
// A default-constructed TimePoint is the zero time ("not set"). The clock is an interface so that
// tests drive "now" (retention, query windows, future checks) without sleeping.
//
// TimePoint and Zone are plain values, safe to copy between threads. SystemClock is stateless and
// safe from any thread; test clocks document their own contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tev/util/err.h"

namespace tev::db::tsdb {

using Nanos = std::chrono::nanoseconds;
using SysNanos = std::chrono::sys_time<Nanos>;

// Where a time is shown: UTC, the process's local zone, or a fixed offset (as parsed from RFC 3339).
class Zone {
 public:
  static Zone UTC() { return Zone(Kind::kUTC, 0, "UTC"); }
  static Zone Local() { return Zone(Kind::kLocal, 0, ""); }
  // An empty name prints as the numeric offset, as an unnamed zone does.
  static Zone Fixed(int offset_seconds, std::string name = "") { return Zone(Kind::kFixed, offset_seconds, std::move(name)); }

  struct Info {
    int offset = 0;  // seconds east of UTC
    std::string abbrev;
  };
  Info At(std::int64_t unix_seconds) const;
  // The instant of a wall-clock second in this zone (mktime rules for the local zone).
  std::int64_t FromCivil(int year, int month, int day, int hour, int minute, int second) const;

  bool operator==(const Zone&) const = default;

 private:
  enum class Kind { kUTC, kLocal, kFixed };
  Zone(Kind kind, int offset, std::string name) : kind_(kind), offset_(offset), name_(std::move(name)) {}
  Kind kind_ = Kind::kUTC;
  int offset_ = 0;
  std::string name_;
};

// Broken-down wall-clock fields of a TimePoint in its zone.
struct Civil {
  int year, month, day, hour, minute, second;
  std::int64_t nanos;
  int offset;
  std::string abbrev;
};

class TimePoint {
 public:
  TimePoint() = default;  // the zero time
  TimePoint(SysNanos t, Zone zone) : t_(t), zone_(std::move(zone)), set_(true) {}
  static TimePoint FromUnixMilli(std::int64_t ms, Zone zone = Zone::Local());
  static TimePoint FromUnixNano(std::int64_t ns, Zone zone = Zone::Local());

  bool IsZero() const { return !set_; }
  SysNanos Sys() const { return t_; }
  std::int64_t UnixNano() const { return t_.time_since_epoch().count(); }
  std::int64_t UnixMilli() const;
  const Zone& zone() const { return zone_; }
  TimePoint In(Zone zone) const { return TimePoint(t_, std::move(zone)); }
  TimePoint Add(Nanos d) const { return TimePoint(t_ + d, zone_); }
  Civil ToCivil() const;

  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset.
  std::string RFC3339Nano() const;
  // Data file name of the minute: "2006_0102_1504.db".
  std::string DataFileName() const;

  // Instants compare; zones do not take part.
  bool Before(const TimePoint& o) const { return t_ < o.t_; }
  bool After(const TimePoint& o) const { return t_ > o.t_; }
  bool Equal(const TimePoint& o) const { return t_ == o.t_; }

 private:
  SysNanos t_{};
  Zone zone_ = Zone::UTC();
  bool set_ = false;
};

// "2006-01-02T15:04:05[.frac](Z|±07:00)". "Z" gives UTC; an offset equal to the local zone's gives
// the local zone, any other a fixed zone.
Result<TimePoint> ParseRFC3339(std::string_view text);

// Parses a data file name stem ("2006_0102_1504") as a wall-clock minute in `zone`.
Result<TimePoint> ParseDataFileName(std::string_view stem, const Zone& zone);

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in the clock's local zone.
  virtual TimePoint Now() const = 0;
  // The zone called "local" (file names of the epoch, retention parsing).
  virtual Zone LocalZone() const = 0;
};
using ClockPtr = std::shared_ptr<const Clock>;

// The system's real-time clock in the process's local zone.
ClockPtr SystemClock();

}  // namespace tev::db::tsdb
