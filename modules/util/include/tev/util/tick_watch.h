// TickWatch is a thread that looks after work served on other threads: it calls `tick` every
// kTick while work goes on and sleeps otherwise. Begun (a piece of work began) wakes it; it sleeps
// again after kQuietTicks ticks in a row in which none began and `tick` said none is going on.
// The local stream's and the plugin host link's reading watches are built on it: each tick looks
// at the call being served on a reader and hands reading on from one still served a tick later.
//
// Begun costs two atomic operations while the watch is awake; only a sleeping watch is locked and
// notified. `tick` runs on the watch's thread, with no lock of the watch held.
//
// Thread-safety: Begun and Stop may be called from any thread (Stop not from `tick`); the
// destructor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tev::util {

class TickWatch {
 public:
  static constexpr std::chrono::milliseconds kTick{1};
  static constexpr int kQuietTicks = 200;
  // One look at the work; true while some of it is still going on.
  using Tick = std::function<bool()>;

  // Starts the thread, asleep.
  explicit TickWatch(Tick tick);
  ~TickWatch();

  TickWatch(const TickWatch&) = delete;
  TickWatch& operator=(const TickWatch&) = delete;

  void Begun();
  // Waits for the thread to end; no tick runs afterwards.
  void Stop();

 private:
  void Loop(std::stop_token stop);

  const Tick tick_;
  std::mutex mu_;  // for sleeping and waking only
  std::condition_variable_any cv_;
  std::atomic<std::uint64_t> begun_{0};
  std::atomic<bool> awake_{false};
  std::jthread thread_;  // last: started once the rest is ready
};

}  // namespace tev::util
