// The watchdog thread against a node that answers or not and a service manager that records what
// it is sent.
#include "tev/daemon/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tev/log/log.h"
#include "tev/util/paths.h"

namespace tev::daemon {
namespace {

using namespace std::chrono_literals;

// The warnings go to a temporary log root, never under /var/log.
const bool kLogsMoved = [] {
  // mkdtemp writes the final name over the X's, so this must be a writable array. As a
  // namespace-scope initialiser it runs before the tests start a watchdog that could log.
  char tmpl[] = "/tmp/tev-watchdog-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  tev::log::SetPaths(Paths::UnderRoot(tmpl));
  return true;
}();

using TimePoint = WatchdogClock::TimePoint;

// A clock that moves only when the test moves it. The watchdog's thread sleeps in it between its
// rounds; the test waits for that sleep before it looks at what was sent, so what the test sees
// depends on neither thread's speed.
class FakeClock {
 public:
  WatchdogClock Clock() {
    return {
        .now = [this] { return Now(); },
        .sleepUntil =
            [this](std::stop_token stop, TimePoint at) {
              std::unique_lock lock(mu_);
              ++sleeps_;
              asleepUntil_ = at;
              cv_.notify_all();
              cv_.wait(lock, stop, [&] { return now_ >= at; });
              asleepUntil_.reset();
            },
    };
  }
  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Waits until the thread has finished a round since the last call and sleeps; returns until
  // when. The wait is bounded only against a hang.
  TimePoint NextSleep() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return sleeps_ > seen_ && asleepUntil_; })) {
      ADD_FAILURE() << "the watchdog's thread never went to sleep";
      return now_;
    }
    seen_ = sleeps_;
    return *asleepUntil_;
  }
  // Moves the time on to `at` (and so wakes the thread when it sleeps until then or before).
  void Set(TimePoint at) {
    {
      std::lock_guard lock(mu_);
      now_ = at;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ = TimePoint{} + 1h;
  std::optional<TimePoint> asleepUntil_;
  std::uint64_t sleeps_ = 0;
  std::uint64_t seen_ = 0;
};

// The service manager's side: every notification, in order, with the clock's time when a clock
// is given.
class Manager {
 public:
  explicit Manager(FakeClock* clock = nullptr) : clock_(clock) {}
  Watchdog::SendFn Sender() {
    return [this](std::string_view message) -> Result<void> {
      const TimePoint at = clock_ ? clock_->Now() : TimePoint{};
      std::lock_guard lock(mu_);
      sent_.emplace_back(message);
      at_.push_back(at);
      return {};
    };
  }
  // When each `message` was sent.
  std::vector<TimePoint> Times(const std::string& message) {
    std::lock_guard lock(mu_);
    std::vector<TimePoint> out;
    for (std::size_t i = 0; i < sent_.size(); ++i) {
      if (sent_[i] == message) out.push_back(at_[i]);
    }
    return out;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t Count(const std::string& message) {
    std::size_t n = 0;
    for (const auto& m : Sent()) n += m == message ? 1 : 0;
    return n;
  }
  // Waits (bounded, generously) until `done` holds.
  bool Until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  FakeClock* const clock_;
  std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
  std::vector<TimePoint> at_;      // guarded by mu_
};

// A node whose answer the test changes: responsive or not, and how many services run.
struct FakeNode {
  std::atomic<bool> responsive{true};
  std::atomic<int> running{0};
  std::atomic<std::chrono::nanoseconds> lastBound{};
  Watchdog::ReadFn Reader() {
    return [this](std::chrono::nanoseconds bound) -> std::optional<node::NodeStats> {
      lastBound = bound;
      if (!responsive) return std::nullopt;
      node::NodeStats stats;
      for (int i = 0; i < running; ++i) stats.services.push_back({"s" + std::to_string(i), tev::service::ServiceState::kRunning});
      return stats;
    };
  }
};

const std::string kPing = "WATCHDOG=1\n";
// The whole expected line, with only the services part varying; the rest matches the fields
// FakeNode leaves at their defaults.
std::string Status(const std::string& services) {
  return "STATUS=services: " + services + "; controller: none; slaves up: 0; abandoned calls: 0\n";
}

TEST(Watchdog, PingsAndSendsTheStatusOnlyWhenItChanges) {
  Manager manager;
  FakeNode node;
  Watchdog dog(node.Reader(), 200ms, manager.Sender());  // a ping every 100ms
  ASSERT_TRUE(manager.Until([&] { return manager.Count(kPing) >= 5; }));
  // The first ping is due at once, so five pings span about 400ms and several passes that see the
  // same summary.
  EXPECT_EQ(manager.Count(Status("none")), 1u) << "an unchanged summary is sent once";

  node.running = 2;
  ASSERT_TRUE(manager.Until([&] { return manager.Count(Status("2 running")) == 1; }));
  node.running = 0;
  // Only the last status sent is remembered, so going back to an earlier summary counts as a
  // change and "none" arrives a second time.
  ASSERT_TRUE(manager.Until([&] { return manager.Count(Status("none")) == 2; }));
}

// The schedule on a clock that the test moves: WATCHDOG_USEC 3s asks for a ping every 1.5s. The
// thread sleeps until the time `until`; Advance wakes it there (or later) and waits for its round.
TEST(Watchdog, PingsEveryHalfIntervalOfItsClock) {
  FakeClock clock;
  Manager manager(&clock);
  FakeNode node;
  const TimePoint start = clock.Now();
  Watchdog dog(node.Reader(), 3s, manager.Sender(), clock.Clock());
  auto advance = [&](TimePoint to) {
    clock.Set(to);
    return clock.NextSleep();
  };

  TimePoint until = clock.NextSleep();  // the first round pings at once
  while (clock.Now() < start + 6s) until = advance(until);
  EXPECT_EQ(manager.Times(kPing),
            (std::vector<TimePoint>{start, start + 1500ms, start + 3s, start + 4500ms, start + 6s}));
  EXPECT_EQ(node.lastBound.load(), 750ms) << "the node is read within a quarter of WATCHDOG_USEC";

  // Woken late, by less or by more than a whole interval: one ping, and the next one due no later
  // than an interval after it. Each pass starts just after a round that pinged.
  for (const auto late : {1400ms, 3200ms}) {
    SCOPED_TRACE(late.count());
    const std::size_t before = manager.Times(kPing).size();
    const TimePoint at = manager.Times(kPing).back() + 1500ms + late;
    until = advance(at);
    auto pings = manager.Times(kPing);
    ASSERT_EQ(pings.size(), before + 1) << "a late wake pings once";
    EXPECT_EQ(pings.back(), at);
    while (manager.Times(kPing).size() == before + 1) until = advance(until);
    pings = manager.Times(kPing);
    EXPECT_GT(pings.back(), at);
    EXPECT_LE(pings.back(), at + 1500ms);
  }
}

TEST(Watchdog, NodeNotAnsweringGetsNoPing) {
  FakeClock clock;
  Manager manager(&clock);
  FakeNode node;
  node.responsive = false;
  const TimePoint start = clock.Now();
  Watchdog dog(node.Reader(), 3s, manager.Sender(), clock.Clock());
  auto advance = [&](TimePoint to) {
    clock.Set(to);
    return clock.NextSleep();
  };
  TimePoint until = clock.NextSleep();
  while (clock.Now() < start + 4s) until = advance(until);  // past three pings' times
  EXPECT_EQ(manager.Sent(), std::vector<std::string>{}) << "neither pings nor a status";

  node.responsive = true;
  const TimePoint answering = until;  // the next round's
  while (manager.Times(kPing).empty()) until = advance(until);
  EXPECT_LE(manager.Times(kPing).front(), answering + 1500ms) << "pings again within an interval";
  EXPECT_EQ(manager.Count(Status("none")), 1u);
}

TEST(Watchdog, NoStatusAfterEndStatusButPingsGoOn) {
  Manager manager;
  FakeNode node;
  Watchdog dog(node.Reader(), 200ms, manager.Sender());
  ASSERT_TRUE(manager.Until([&] { return manager.Count(Status("none")) == 1; }));
  dog.EndStatus();
  // Changed only after EndStatus, so a status line still being sent would have to say "1 running".
  node.running = 1;
  const std::size_t pings = manager.Count(kPing);
  // Three more pings prove that the loop made full passes over the changed node, so the zero count
  // below is not just a matter of checking too early.
  ASSERT_TRUE(manager.Until([&] { return manager.Count(kPing) >= pings + 3; }));
  EXPECT_EQ(manager.Count(Status("1 running")), 0u);
}

TEST(Watchdog, IntervalFromEnvironment) {
  // A null `socket` or `usec` leaves that variable unset, which differs from setting it to an
  // empty text.
  struct Case {
    const char* name;
    const char* socket;
    const char* usec;
    std::string pid;  // "" unset; "self": this process
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"asked", "@sock", "3000000", "", 3s},
      {"asked of this process", "@sock", "3000000", "self", 3s},
      {"asked of another process", "@sock", "3000000", "1", std::nullopt},
      {"no socket to answer on", nullptr, "3000000", "", std::nullopt},
      {"not asked", "@sock", nullptr, "", std::nullopt},
      {"zero", "@sock", "0", "", std::nullopt},
      {"not a number", "@sock", "3s", "", std::nullopt},
      {"negative", "@sock", "-5", "", std::nullopt},
      {"beyond a day pings daily", "@sock", "99999999999999999", "", std::chrono::microseconds(86'400'000'000LL)},
  };
  // Each round sets or unsets all three variables, so no case inherits a value from the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("NOTIFY_SOCKET", c.socket);
    set("WATCHDOG_USEC", c.usec);
    // This process's id is known only at run time, hence the "self" marker in the table.
    const std::string pid = c.pid == "self" ? std::to_string(::getpid()) : c.pid;
    set("WATCHDOG_PID", pid.empty() ? nullptr : pid.c_str());
    EXPECT_EQ(Watchdog::IntervalFromEnv(), c.want);
  }
  // The environment belongs to the whole process, so it is cleared for whatever test runs next.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
}

}  // namespace
}  // namespace tev::daemon
