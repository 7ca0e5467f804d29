#include "tev/daemon/watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::daemon {
namespace {

using namespace std::chrono_literals;

// How often the status line is checked for a change.
constexpr std::chrono::milliseconds kStatusPoll = 500ms;

// strtoull accepts a minus sign and wraps the value, so "-5" would become a huge number without
// the check on the first character. The end pointer rejects trailing text such as "3s".
std::optional<unsigned long long> PositiveNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  // strtoull sets errno on overflow but does not clear it on success.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || *text == '-') return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::chrono::microseconds> Watchdog::IntervalFromEnv() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  auto usec = PositiveNumber(std::getenv("WATCHDOG_USEC"));
  if (!usec) return std::nullopt;
  // The variables may have been inherited from a parent that the manager watches.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    auto p = PositiveNumber(pid);
    if (!p || *p != static_cast<unsigned long long>(::getpid())) return std::nullopt;
  }
  // Keeps the arithmetic below far from overflow: anything past a day pings daily.
  constexpr unsigned long long kDay = 86'400'000'000ULL;
  return std::chrono::microseconds(static_cast<std::int64_t>(std::min(*usec, kDay)));
}

WatchdogClock WatchdogClock::Steady() {
  return {
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleepUntil =
          [](std::stop_token stop, TimePoint at) {
            std::mutex mu;
            std::condition_variable_any wake;
            std::unique_lock lock(mu);
            wake.wait_until(lock, stop, at, [] { return false; });
          },
  };
}

Watchdog::Watchdog(ReadFn read, std::chrono::microseconds watchdogUsec, SendFn send)
    : Watchdog(std::move(read), watchdogUsec, std::move(send), WatchdogClock::Steady()) {}

Watchdog::Watchdog(ReadFn read, std::chrono::microseconds watchdogUsec, SendFn send, WatchdogClock clock)
    : read_(std::move(read)),
      ping_(std::max<std::chrono::microseconds>(watchdogUsec / 2, std::chrono::microseconds(1))),
      send_(std::move(send)),
      clock_(std::move(clock)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Watchdog::~Watchdog() {
  // The stop request also wakes the timed wait in run, so the join does not sit out the poll
  // interval.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::EndStatus() {
  // sendStatus holds this lock while sending, so a status already under way finishes before
  // EndStatus returns.
  std::lock_guard lock(statusMu_);
  statusOn_ = false;
}

void Watchdog::sendStatus(const std::string& summary) {
  std::lock_guard lock(statusMu_);
  if (!statusOn_ || summary == lastStatus_) return;
  if (auto r = send_("STATUS=" + summary + "\n"); !r) {
    tev::log::R().Warnf("watchdog: status not sent: {}", r.error().message());
    return;
  }
  // Remembered only after a successful send, so a failed one is tried again on the next pass.
  lastStatus_ = summary;
}

void Watchdog::run(std::stop_token stop) {
  // Half the ping interval for the read of the node, so a slow read still leaves the ping in time.
  const auto bound = std::chrono::duration_cast<std::chrono::nanoseconds>(ping_) / 2;
  auto nextPing = clock_.now();
  while (!stop.stop_requested()) {
    const auto now = clock_.now();
    auto stats = read_(bound);
    if (now >= nextPing) {
      if (stats) {
        if (auto r = send_("WATCHDOG=1\n"); !r) {
          tev::log::R().Warnf("watchdog: ping not sent: {}", r.error().message());
        }
      } else {
        tev::log::R().Warnf("watchdog: service table not available within {}, ping skipped",
                            tev::util::FormatDuration(bound));
      }
      nextPing += ping_;
      if (nextPing <= now) nextPing = now + ping_;
    }
    if (stats) sendStatus(node::StatusSummary(*stats));
    clock_.sleepUntil(stop, std::min(nextPing, clock_.now() + kStatusPoll));
  }
}

}  // namespace tev::daemon
