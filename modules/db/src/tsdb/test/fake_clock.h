// A settable clock for tests: "now" moves only when the test says so.
#pragma once

#include <mutex>

#include "tev/db/tsdb/time.h"

namespace tev::db::tsdb::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint now, Zone local = Zone::UTC()) : now_(std::move(now)), local_(std::move(local)) {}
  TimePoint Now() const override {
    std::lock_guard l(mu_);
    return now_.In(local_);
  }
  Zone LocalZone() const override { return local_; }
  void Set(TimePoint t) {
    std::lock_guard l(mu_);
    now_ = std::move(t);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  Zone local_;
};

// 2024-03-15T09:07:00Z plus an offset in seconds.
inline TimePoint At(std::int64_t secs_after = 0, Zone zone = Zone::UTC()) {
  return TimePoint::FromUnixMilli((1710493620LL + secs_after) * 1000, std::move(zone));
}

}  // namespace tev::db::tsdb::testing
