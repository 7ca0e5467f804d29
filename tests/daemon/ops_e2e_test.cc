// tevsnd under a service manager that watches it: watchdog pings and status lines on the
// notification socket, and the metrics endpoint, against the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "metrics_scrape.h"
#include "stream_client.h"

using namespace tev_daemon_test;
using tev::nodeapi::testing::Command;
using tev::nodeapi::testing::StreamClient;

namespace {

// Arrival times are the kernel's (the socket's receive stamps): a test busy elsewhere reads
// several datagrams at once, and their times still are when the daemon sent them.
using Clock = std::chrono::system_clock;

// Everything the daemon sends once it is ready, with the time of arrival.
class Notifications {
 public:
  // Keeps a reference, so the socket must outlive this object. Datagrams read straight from the
  // socket are missing from the log kept here.
  explicit Notifications(NotifySocket& socket) : socket_(socket) {}

  // Reads until the datagram `want` arrives (true) or `timeout` passes.
  bool WaitFor(const std::string& want, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto got = socket_.ReceiveStamped(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + 1ms);
      if (!got) continue;
      log_.push_back({got->at, got->text});
      if (got->text == want) return true;
    }
    return false;
  }
  bool WaitForStatus(const std::string& summary) { return WaitFor("STATUS=" + summary + "\n"); }
  // Takes what is still queued on the socket.
  void Drain() {
    while (auto got = socket_.ReceiveStamped(200ms)) log_.push_back({got->at, got->text});
  }

  std::vector<Clock::time_point> Pings() const {
    std::vector<Clock::time_point> out;
    for (const auto& [at, text] : log_) {
      if (text == "WATCHDOG=1\n") out.push_back(at);
    }
    return out;
  }
  // Datagrams after the first `text`, other than pings.
  std::vector<std::string> OthersAfter(const std::string& text) const {
    std::vector<std::string> out;
    bool seen = false;
    for (const auto& [at, t] : log_) {
      if (seen && t != "WATCHDOG=1\n") out.push_back(t);
      // Set after the check above, so the first occurrence of the text is left out of the result,
      // while a repeat of it would be included.
      seen = seen || t == text;
    }
    return out;
  }
  std::string All() const {
    std::string out;
    for (const auto& [at, t] : log_) out += t;
    return out;
  }

 private:
  NotifySocket& socket_;
  std::vector<std::pair<Clock::time_point, std::string>> log_;
};

// Builds the status expected from a standalone node. Summary("1 running, 1 stopped", 0) gives
// "services: 1 running, 1 stopped; controller: none; slaves up: 0; abandoned calls: 0". The match
// is exact, so wording and order count.
std::string Summary(const std::string& services, int abandoned) {
  return "services: " + services + "; controller: none; slaves up: 0; abandoned calls: " + std::to_string(abandoned);
}

TEST_F(DaemonTest, WatchdogPingsAndStatusFollowTheServices) {
  // Pings every 1.5s; the service manager would give up after 3s without one.
  env_ = {{"WATCHDOG_USEC", "3000000"}};
  WriteConf(StandaloneConf() + "service:\n  timeout: 1\n");
  InstallPlugin(PROBE_PLUGIN_PATH, "probe");
  InstallPlugin(HANGSTART_PLUGIN_PATH, "hang");
  Start();
  ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  auto readiness = notify_.ReceiveStamped(30s);
  ASSERT_TRUE(readiness.has_value());
  ASSERT_EQ(readiness->text, "READY=1\nSTATUS=TEV Service Node ready\n");
  const auto ready = readiness->at;
  Notifications seen(notify_);
  ASSERT_TRUE(seen.WaitForStatus(Summary("2 stopped", 0))) << seen.All();

  StreamClient client(port_);
  client.Open(2);
  auto started = client.Call(Command("START", "probe", "c"));
  ASSERT_TRUE(started && started->has_service_state());
  ASSERT_EQ(started->service_state().state(), 4);
  EXPECT_TRUE(seen.WaitForStatus(Summary("1 running, 1 stopped", 0))) << seen.All();

  // Pings go on whatever the services do: one more after each step (the wait only bounds a hang).
  auto nextPing = [&] {
    const std::size_t before = seen.Pings().size();
    while (seen.Pings().size() == before) ASSERT_TRUE(seen.WaitFor("WATCHDOG=1\n")) << seen.All();
  };
  nextPing();

  // Start never returns: each attempt times out after a second and its thread stays behind.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto hung = client.Call(Command("START", "hang", "c"));
    ASSERT_TRUE(hung && hung->has_service_state());
    EXPECT_EQ(hung->service_state().state(), 5);
    EXPECT_TRUE(seen.WaitForStatus(Summary("1 running, 1 error", attempt))) << seen.All();
    EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"),
                            "service hang has " + std::to_string(attempt) + " abandoned plugin calls still running"));
    nextPing();
  }

  auto stopped = client.Call(Command("STOP", "probe"));
  ASSERT_TRUE(stopped && stopped->has_service_state());
  EXPECT_TRUE(seen.WaitForStatus(Summary("1 error, 1 stopped", 2))) << seen.All();
  nextPing();

  // The shutdown's own status stays: pings may follow it, status lines may not.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_TRUE(seen.WaitFor("STOPPING=1\nSTATUS=Shutting down...\n")) << seen.All();
  EXPECT_EQ(WaitExit(60s), 0);
  seen.Drain();
  EXPECT_EQ(seen.OthersAfter("STOPPING=1\nSTATUS=Shutting down...\n"), std::vector<std::string>{});

  // How far apart the pings are on a busy machine says nothing; the schedule itself is the
  // watchdog's unit test, on a clock of its own. What cannot depend on load: the watchdog starts
  // after readiness and sends its k-th ping no sooner than k half intervals after it starts, so
  // pings come at most one per 1.5s since readiness (plus the first, plus one spare for an
  // adjustment of the wall clock that stamps them). Pinging at a wrong unit breaks this at once.
  const auto pings = seen.Pings();
  ASSERT_GE(pings.size(), 4u) << seen.All();
  const double ranFor = std::chrono::duration<double>(pings.back() - ready).count();
  EXPECT_LE(static_cast<double>(pings.size()), ranFor / 1.5 + 2) << "pings sooner than asked: " << seen.All();
}

// Without the manager's request (or with one meant for another process) nothing beyond the
// readiness protocol is sent.
TEST_F(DaemonTest, NoWatchdogRequestedSendsNothingExtra) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // The second case has a valid interval, so the foreign process id is what must silence it. The
  // third shows that a value that does not parse counts as no request and does not keep the daemon
  // from starting.
  const Case cases[] = {
      {"WATCHDOG_USEC unset", {}},
      {"WATCHDOG_PID of another process", {{"WATCHDOG_USEC", "1000000"}, {"WATCHDOG_PID", "1"}}},
      {"WATCHDOG_USEC not a number", {{"WATCHDOG_USEC", "soon"}}},
  };
  WriteConf(StandaloneConf());
  InstallPlugin(PROBE_PLUGIN_PATH, "probe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start sets these variables in the child alone, so they do not carry over to the next case.
    env_ = c.env;
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
    {
      StreamClient client(port_);
      client.Open(1);
      auto started = client.Call(Command("START", "probe", "c"));
      ASSERT_TRUE(started && started->has_service_state());
    }
    // With a limit of one second, pings would come about every half second, so this silence would
    // have held several. The probe's start just before would also have brought a new status line.
    EXPECT_EQ(notify_.Receive(2500ms), std::nullopt);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
    EXPECT_EQ(WaitExit(30s), 0);
  }
}

TEST_F(DaemonTest, MetricsServedOnTheConfiguredLoopbackAddress) {
  const int metricsPort = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
  WriteConf(StandaloneConf() + "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
  InstallPlugin(PROBE_PLUGIN_PATH, "probe");
  Start();
  ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"), "metrics served at http://127.0.0.1:" + std::to_string(metricsPort)));

  const std::string before = tev::testing::HttpGet(url);
  EXPECT_EQ(tev::testing::Sample(before, "tev_services{state=\"stopped\"}"), 1) << before;
  EXPECT_EQ(tev::testing::Sample(before, "tev_local_streams_open"), 0);

  StreamClient client(port_);
  client.Open(1);
  auto started = client.Call(Command("START", "probe", "c"));
  ASSERT_TRUE(started && started->has_service_state());
  const std::string after = tev::testing::HttpGet(url);
  EXPECT_EQ(tev::testing::Sample(after, "tev_services{state=\"running\"}"), 1) << after;
  EXPECT_EQ(tev::testing::Sample(after, "tev_services{state=\"stopped\"}"), 0);
  EXPECT_EQ(tev::testing::Sample(after, "tev_local_streams_open"), 1);
  EXPECT_EQ(tev::testing::Sample(after, "tev_plugin_call_duration_seconds_count{call=\"start\"}"), 1);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
  EXPECT_EQ(WaitExit(30s), 0);
  tev::testing::ExpectPromtoolAcceptsLast(root_, {before, after});
}

// A port already taken is no reason to stop the node: the endpoint is logged as not served.
TEST_F(DaemonTest, MetricsPortInUseIsLoggedAndTheNodeRuns) {
  const int metricsPort = FreePort();
  WriteConf(StandaloneConf() + "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } blockerFd{::socket(AF_INET, SOCK_STREAM, 0)};
  const int blocker = blockerFd.fd;
  const int on = 1;  // FreePort still holds the port, with address reuse allowed
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(metricsPort));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  InstallPlugin(PROBE_PLUGIN_PATH, "probe");
  Start();
  ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"), "metrics not served: cannot serve metrics on 127.0.0.1:"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
  EXPECT_EQ(WaitExit(30s), 0);
}

}  // namespace
