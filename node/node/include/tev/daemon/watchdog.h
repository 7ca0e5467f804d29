// Watchdog feeds the service manager's watchdog and keeps its status line current, once the
// daemon is ready and only when the manager asked for it (WATCHDOG_USEC, and NOTIFY_SOCKET to
// answer on).
//
// Its thread sends "WATCHDOG=1" every half of WATCHDOG_USEC, but only after it could read the node
// (the service table's lock had within a quarter of that interval); otherwise it logs a warning
// and skips the ping, so a node that stops answering is restarted by the manager. Between pings
// it reads the node twice a second and sends "STATUS=<summary>" (StatusSummary) whenever the
// summary changed.
//
// Thread-safety: EndStatus and the destructor may be called from any thread; the destructor
// stops the thread and waits for it, which takes at most one bounded read of the node. A
// WatchdogClock's functions are called on the watchdog's thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "tev/server/stats.h"
#include "tev/util/err.h"

namespace tev::daemon {

// The time the watchdog keeps: steady_clock unless a test drives its own.
struct WatchdogClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  // Returns at `at` or once `stop` is requested, whichever comes first.
  std::function<void(std::stop_token stop, TimePoint at)> sleepUntil;

  static WatchdogClock Steady();
};

class Watchdog {
 public:
  using SendFn = std::function<Result<void>(std::string_view message)>;
  // Reads the node within a bound, or nothing when it does not answer (TEVNode::Stats).
  using ReadFn = std::function<std::optional<node::NodeStats>(std::chrono::nanoseconds bound)>;

  // WATCHDOG_USEC when the manager asked this process for pings: NOTIFY_SOCKET set, WATCHDOG_USEC
  // a positive number and WATCHDOG_PID, when set, this process's id. Otherwise nothing.
  static std::optional<std::chrono::microseconds> IntervalFromEnv();

  // Starts the thread. `read` reads the node; `send` delivers one notification (the daemon's:
  // SendSystemdNotification).
  Watchdog(ReadFn read, std::chrono::microseconds watchdogUsec, SendFn send);
  Watchdog(ReadFn read, std::chrono::microseconds watchdogUsec, SendFn send, WatchdogClock clock);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // No status line after this returns: the shutdown's own status text stays. Pings go on.
  void EndStatus();

 private:
  void run(std::stop_token stop);
  void sendStatus(const std::string& summary);

  const ReadFn read_;
  const std::chrono::microseconds ping_;
  const SendFn send_;
  const WatchdogClock clock_;

  std::mutex statusMu_;  // orders a status line against EndStatus
  bool statusOn_ = true;  // guarded by statusMu_
  std::string lastStatus_;  // guarded by statusMu_

  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace tev::daemon
