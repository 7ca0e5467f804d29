#include "tev/util/tick_watch.h"

#include <utility>

namespace tev::util {

TickWatch::TickWatch(Tick tick) : tick_(std::move(tick)) {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

TickWatch::~TickWatch() { Stop(); }

void TickWatch::Begun() {
  // Counted first: a watch going to sleep looks at the count after it cleared awake_, so one of
  // the two sees the other.
  begun_.fetch_add(1);
  if (awake_.load()) return;
  {
    std::lock_guard lock(mu_);
    awake_ = true;
  }
  cv_.notify_one();
}

void TickWatch::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void TickWatch::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  std::uint64_t lastBegun = begun_.load();
  int quiet = 0;
  while (!stop.stop_requested()) {
    if (!awake_.load()) {
      cv_.wait(lock, stop, [&] { return awake_.load(); });
      quiet = 0;
      continue;
    }
    cv_.wait_for(lock, stop, kTick, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    const bool going = tick_();
    lock.lock();
    const std::uint64_t begun = begun_.load();
    if (begun != lastBegun || going) {
      lastBegun = begun;
      quiet = 0;
    } else if (++quiet >= kQuietTicks) {
      awake_ = false;
      if (begun_.load() != lastBegun) awake_ = true;  // one began meanwhile and saw the watch awake
    }
  }
}

}  // namespace tev::util
