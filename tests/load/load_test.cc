// The real tevsnd under load from the local stream, as a busy site's tools would put it: 16
// sessions at once for a minute, each sending operations, config ops and service messages one
// after the other, while one plugin answers its shared-data calls later than the node waits (every
// such call is abandoned by the node and ends on its own). Afterwards the daemon still runs, every
// command had its answer, every message arrived, and its threads, open files and resident memory
// are back near where they were before the load.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "stream_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tev::nodeapi::testing::Command;
using tev::nodeapi::testing::Operation;
using tev::nodeapi::testing::StreamClient;

constexpr int kSessions = 16;
constexpr auto kLoadTime = 60s;
constexpr int kRunning = 4;
// Each session asks the late plugin once in this many rounds.
constexpr int kLateEvery = 10;

// What /proc tells of a process.
struct ProcessFigures {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
};

std::optional<ProcessFigures> Figures(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  if (!status) return std::nullopt;
  ProcessFigures f;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

std::string Text(const ProcessFigures& f) {
  return "rss " + std::to_string(f.rssKiB) + " KiB, " + std::to_string(f.threads) + " threads, " +
         std::to_string(f.fds) + " fds";
}

// Every service message seen on any session: the newest session is the one they are sent to.
struct Messages {
  std::mutex mu;
  std::multiset<std::string> seen;
  void Add(const tev_local::MessageFromSlave& frame) {
    if (!frame.has_message()) return;
    std::lock_guard lock(mu);
    seen.insert(frame.message().message());
  }
};

// A connection of its own, as each tool process has (channels of one process otherwise share one).
std::shared_ptr<grpc::Channel> OwnConnection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// One tool session: commands go one at a time; frames read while waiting for a reply that are
// service messages are handed to `messages`.
class Session {
 public:
  Session(int port, Messages& messages, std::chrono::seconds deadline = std::chrono::seconds(600))
      : client_(OwnConnection(port), deadline), messages_(messages) {}

  bool Open(std::size_t services) { return client_.Open(services).node_name().size() > 0; }

  std::optional<tev_local::ReplyNotificationRequest> Reply(const tev_local::MessageFromMaster& cmd) {
    if (!client_.Send(cmd)) return std::nullopt;
    for (auto f = client_.Next(); f; f = client_.Next()) {
      messages_.Add(*f);
      if (f->has_reply() && f->reply().request_id() == cmd.id()) return f->reply();
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> State(const tev_local::MessageFromMaster& cmd) {
    if (!client_.Send(cmd)) return std::nullopt;
    for (auto f = client_.Next(); f; f = client_.Next()) {
      messages_.Add(*f);
      if (f->has_service_state() && f->service_state().service_name() == cmd.service_name()) {
        return f->service_state().state();
      }
    }
    return std::nullopt;
  }

  // Reads until the message `text` arrives (the messages sent before it come first).
  bool WaitForMessage(const std::string& text) {
    for (auto f = client_.Next(); f; f = client_.Next()) {
      messages_.Add(*f);
      if (f->has_message() && f->message().message() == text) return true;
    }
    return false;
  }

  grpc::Status Close() {
    return client_.Close([this](const tev_local::MessageFromSlave& f) { messages_.Add(f); });
  }

 private:
  StreamClient client_;
  Messages& messages_;
};

tev_local::MessageFromMaster ConfigOps(const std::string& word, const std::string& param, const std::string& id) {
  auto cmd = Command(word, "example", "", id);
  auto* op = cmd.add_config_ops();
  op->set_id(id);
  op->set_param(param);
  return cmd;
}

// What one session did, and what went wrong (empty when nothing).
struct Tally {
  long commands = 0, replies = 0, late = 0, told = 0;
  std::vector<std::string> faults;
};

// One round of a session's work; `late` adds a shared-data call the node gives up on.
void Round(Session& s, const std::string& tag, bool late, Tally& t) {
  auto expect = [&](const tev_local::MessageFromMaster& cmd, const std::string& response) {
    ++t.commands;
    auto r = s.Reply(cmd);
    if (!r) return t.faults.push_back(cmd.id() + ": no reply");
    ++t.replies;
    if (!r->framework_err().empty() || !r->service_error().empty()) {
      t.faults.push_back(cmd.id() + ": " + r->framework_err() + r->service_error());
    } else if (response != "*" && r->service_response() != response) {
      t.faults.push_back(cmd.id() + ": answered " + r->service_response());
    }
  };
  expect(Operation("example", "say", tag, tag + "/say"), tag);
  expect(ConfigOps("ADD_OPS", tag, tag + "/add"), "*");
  expect(Operation("example", "tell", tag, tag + "/tell"), "told");
  ++t.told;
  expect(ConfigOps("DELETE_OPS", tag, tag + "/delete"), "*");
  expect(Operation("probe", "echo", tag, tag + "/echo"), tag);
  if (late) {
    // The late plugin's answer comes after the node stopped waiting: the query answers empty.
    expect(Operation("probe", "query", "late", tag + "/late"), "");
    ++t.late;
  }
}

class LoadTest : public tev_daemon_test::DaemonTest {
 protected:
  void InstallPlugins() {
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "example.so");
    fs::copy_file(PROBE_PLUGIN_PATH, dir / "probe.so");
    fs::copy_file(LATESHARE_PLUGIN_PATH, dir / "late.so");
    fs::create_directories(root_ / "etc/tev/servicenode/config");
  }

  // Runs `rounds` rounds (or until `until`) on each of `sessions` sessions at once.
  std::vector<Tally> Run(std::vector<std::unique_ptr<Session>>& sessions, std::chrono::steady_clock::time_point until,
                         int rounds, const std::string& phase) {
    std::vector<Tally> tallies(sessions.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      workers.emplace_back([&, i] {
        for (int k = 0; (rounds == 0 || k < rounds) && std::chrono::steady_clock::now() < until; ++k) {
          const std::string tag = phase + "-" + std::to_string(i) + "-" + std::to_string(k);
          Round(*sessions[i], tag, k % kLateEvery == static_cast<int>(i) % kLateEvery, tallies[i]);
          if (tallies[i].faults.size() > 10) return;  // enough said
        }
      });
    }
    for (auto& w : workers) w.join();
    return tallies;
  }

  std::vector<std::unique_ptr<Session>> OpenSessions(Messages& messages) {
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(std::make_unique<Session>(port_, messages));
      if (!sessions.back()->Open(3)) ADD_FAILURE() << "session " << i << " did not open";
    }
    return sessions;
  }

  // The figures once the abandoned calls have ended and idle threads have gone: at most those of
  // `before`, or what they are after 30 s.
  ProcessFigures Settled(const ProcessFigures& before) {
    ProcessFigures now{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
      std::this_thread::sleep_for(1s);
      now = Figures(pid_).value_or(ProcessFigures{});
    } while ((now.threads > before.threads || now.fds > before.fds) && std::chrono::steady_clock::now() < deadline);
    return now;
  }
};

TEST_F(LoadTest, SixteenSessionsForAMinute) {
  WriteConf(StandaloneConf() + "service:\n  timeout: 1\n");
  InstallPlugins();
  Start();
  ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  ASSERT_EQ(notify_.Receive(60s), "READY=1\nSTATUS=TEV Service Node ready\n");

  Messages messages;
  {
    Session first(port_, messages);
    ASSERT_TRUE(first.Open(3));
    for (const char* name : {"example", "probe", "late"}) {
      EXPECT_EQ(first.State(Command("START", name, "{}")), kRunning) << name;
    }
    first.Close();
  }

  // A short round first: the thread pools and allocator arenas the load needs exist before the
  // baseline is taken, so what is compared afterwards is what the load left behind.
  {
    auto warm = OpenSessions(messages);
    for (const auto& t : Run(warm, std::chrono::steady_clock::now() + 60s, kLateEvery, "warm")) {
      EXPECT_TRUE(t.faults.empty()) << t.faults.front();
    }
    for (auto& s : warm) s->Close();
  }
  std::this_thread::sleep_for(5s);  // the warm-up's abandoned calls end
  const ProcessFigures before = Figures(pid_).value_or(ProcessFigures{});
  ASSERT_GT(before.threads, 0);

  auto sessions = OpenSessions(messages);
  const auto started = std::chrono::steady_clock::now();
  auto tallies = Run(sessions, started + kLoadTime, 0, "load");
  const auto during = Figures(pid_);
  Tally total;
  for (const auto& t : tallies) {
    total.commands += t.commands;
    total.replies += t.replies;
    total.late += t.late;
    total.told += t.told;
    for (const auto& f : t.faults) ADD_FAILURE() << f;
  }
  // Closing reads what was still on its way; a new session then takes the messages not yet
  // delivered, and one more told after the load arrives after all of them.
  for (auto& s : sessions) s->Close();
  sessions.clear();
  {
    Session last(port_, messages, 120s);
    ASSERT_TRUE(last.Open(3));
    const auto r = last.Reply(Operation("example", "tell", "final", "final"));
    ASSERT_TRUE(r && r->service_response() == "told");
    EXPECT_TRUE(last.WaitForMessage("final"));
    last.Close();
  }

  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "tevsnd is gone";
  const ProcessFigures after = Settled(before);

  long loadMessages = 0;
  {
    std::lock_guard lock(messages.mu);
    for (const auto& m : messages.seen) loadMessages += m.starts_with("load-") ? 1 : 0;
  }
  const std::string report = "load: " + std::to_string(kSessions) + " sessions, " +
                             std::to_string(total.commands) + " commands, " + std::to_string(total.replies) +
                             " replies, " + std::to_string(total.late) + " abandoned shared-data calls, " +
                             std::to_string(total.told) + " messages told, " + std::to_string(loadMessages) +
                             " received\n  before: " + Text(before) + "\n  during: " +
                             (during ? Text(*during) : "?") + "\n  after:  " + Text(after) + "\n";
  std::cout << report;
  RecordProperty("commands", static_cast<int>(total.commands));
  RecordProperty("rss_before_kib", static_cast<int>(before.rssKiB));
  RecordProperty("rss_after_kib", static_cast<int>(after.rssKiB));

  EXPECT_GT(total.commands, kSessions * 10) << report;
  EXPECT_EQ(total.replies, total.commands) << report;
  EXPECT_GT(total.late, 0) << report;
  EXPECT_EQ(loadMessages, total.told) << report;
  // Each told text is unique: none may arrive twice.
  {
    std::lock_guard lock(messages.mu);
    const std::set<std::string> distinct(messages.seen.begin(), messages.seen.end());
    EXPECT_EQ(distinct.size(), messages.seen.size()) << "messages delivered twice";
  }
  // Threads and files come back; memory may keep what the allocator holds, not what the load made.
  EXPECT_LE(after.threads, before.threads) << report;
  EXPECT_LE(after.fds, before.fds) << report;
  EXPECT_LE(after.rssKiB, before.rssKiB + 32 * 1024) << report;

  const std::string log = tev_daemon_test::ReadFile(LogFile("tev_runtime.log"));
  EXPECT_NE(log.find("late get shared data timeout"), std::string::npos) << "no call was abandoned";

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(60s), 0);
}

}  // namespace
