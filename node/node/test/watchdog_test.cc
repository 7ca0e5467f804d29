// The watchdog thread against a node that answers or not and a service manager that records what
// it is sent.
#include "tev/daemon/watchdog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// The service manager's side: every notification, in order.
class Manager {
 public:
  // The returned function points back at this object and runs on the watchdog's thread. Tests
  // therefore declare the Manager before the Watchdog, so that the thread has been joined before
  // the Manager is destroyed.
  Watchdog::SendFn Sender() {
    return [this](std::string_view message) -> Result<void> {
      std::lock_guard lock(mu_);
      // The message is only a view, so its text is copied to outlive the call.
      sent_.emplace_back(message);
      return {};
    };
  }
  // Returns a copy, so callers can go through it while further notifications arrive.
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
    // 2000 tries 10ms apart give up after about 20 seconds, which leaves room for a slow machine;
    // a condition that holds returns early.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

// A node whose answer the test changes: responsive or not, and how many services run.
struct FakeNode {
  // Atomic because the test changes these while the watchdog's thread reads them.
  std::atomic<bool> responsive{true};
  std::atomic<int> running{0};
  Watchdog::ReadFn Reader() {
    // Ignores the bound: an unresponsive node is shown by an immediate empty answer, not by a real
    // wait.
    return [this](std::chrono::nanoseconds) -> std::optional<node::NodeStats> {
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

TEST(Watchdog, NodeNotAnsweringGetsNoPing) {
  Manager manager;
  FakeNode node;
  node.responsive = false;
  Watchdog dog(node.Reader(), 200ms, manager.Sender());
  // Long enough for several pings to fall due, at 0, 100, 200ms and so on, and be skipped.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(manager.Sent(), std::vector<std::string>{}) << "neither pings nor a status";

  node.responsive = true;
  // The same thread must recover by itself once the node answers again.
  EXPECT_TRUE(manager.Until([&] { return manager.Count(kPing) >= 2 && manager.Count(Status("none")) == 1; }));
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
