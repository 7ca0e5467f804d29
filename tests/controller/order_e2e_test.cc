// tevsnd in cluster mode under command streams a controller may push without waiting: the order
// of one service's commands, a flood of operations held back by flow control, a LOAD of a loaded
// service, and replies too large to send.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "cluster_fixture.h"

using namespace tev_cluster_test;

namespace {

// The daemon's /proc status line `key` (a number), or -1.
long ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

class OrderDaemonTest : public ClusterDaemonTest {
 protected:
  // The states reported for `svc`, in arrival order.
  std::vector<int> StatesOf(const std::string& svc) {
    std::vector<int> out;
    for (const auto& s : controller_->Snapshot().states) {
      if (s.service_name() == svc) out.push_back(static_cast<int>(s.state()));
    }
    return out;
  }

  // Waits until `count` replies arrived in all (each notification is answered once).
  bool WaitReplies(std::size_t count, std::chrono::milliseconds timeout = 120s) {
    return controller_->WaitFor([&](const Record& r) { return r.replies.size() >= count; }, timeout);
  }

  // The reply to each id, by id.
  std::map<std::string, tev::ReplyNotificationRequest> RepliesById() {
    std::map<std::string, tev::ReplyNotificationRequest> out;
    for (const auto& r : controller_->Snapshot().replies) out[r.request_id()] = r;
    return out;
  }

  void StartReady(const std::string& top = "", int controllerMaxReceive = 0) {
    TestController::Options opts;
    opts.fallback = Registration::Answer(Response("n-1"));
    opts.maxReceiveBytes = controllerMaxReceive;
    auto c = TestController::Start(pki_, std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    controller_ = std::move(*c);
    WriteClusterConf(3, 1, 5, "", top);
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  }
};

// Interleaved lifecycle, config-op and operation commands for two services, pushed in one go:
// each service's commands take effect in arrival order, so the states reported, the operations'
// answers and the stored files are those the order implies.
TEST_F(OrderDaemonTest, CommandsOfOneServiceRunInArrivalOrder) {
  StartReady();
  ASSERT_TRUE(WaitStates("example", 0, {2}));
  ASSERT_TRUE(WaitStates("probe", 0, {2}));
  const std::size_t mark = StateCount();

  struct Expect {
    std::string response;   // of an operation; empty: not checked
    std::string framework;  // a part of the framework error; empty: none
  };
  std::map<std::string, Expect> expected;
  const std::map<std::string, std::string> opWord = {{"example", "say"}, {"probe", "echo"}};
  std::map<std::string, std::vector<int>> states;
  auto push = [&](tev::Notification n) { return controller_->Push(std::move(n)); };
  auto operate = [&](const std::string& svc, const std::string& text, bool running) {
    const std::string id = push(Note("OPERATIONS", svc, text, opWord.at(svc)));
    expected[id] = running ? Expect{text, ""} : Expect{"", "shared.service.state_not_allowed"};
  };
  constexpr int kRounds = 6;
  for (int r = 0; r < kRounds; ++r) {
    for (const std::string svc : {"example", "probe"}) {
      const std::string tag = svc + "-" + std::to_string(r);
      push(Note("START", svc, "cfg-" + tag));
      states[svc].insert(states[svc].end(), {3, 4});
      operate(svc, "after start " + tag, true);
      const std::string add = push(Note("ADD_OPS", svc, "", "", {{"op-1", "v-" + tag}}));
      expected[add] = {"", ""};
      push(Note("UPDATE", svc, "upd-" + tag));
      states[svc].insert(states[svc].end(), {3, 4});
      operate(svc, "after update " + tag, true);
      push(Note("STOP", svc));
      states[svc].push_back(2);
      operate(svc, "after stop " + tag, false);
      // Stopped: the op is stored for the next start, and the answer says it was not applied.
      const std::string stored = push(Note("ADD_OPS", svc, "", "", {{"op-1", "w-" + tag}}));
      expected[stored] = {"", "shared.service.state_not_allowed"};
    }
  }
  // The last words: example started again, probe left stopped; an operation after each tells
  // when both are done.
  push(Note("START", "example", "final"));
  states["example"].insert(states["example"].end(), {3, 4});
  operate("example", "last", true);
  operate("probe", "last", false);

  ASSERT_TRUE(WaitReplies(expected.size()));
  const auto replies = RepliesById();
  for (const auto& [id, want] : expected) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(replies.contains(id));
    const auto& got = replies.at(id);
    if (want.framework.empty()) {
      EXPECT_EQ(got.framework_err(), "");
    } else {
      EXPECT_NE(got.framework_err().find(want.framework), std::string::npos) << got.framework_err();
    }
    if (!want.response.empty()) {
      EXPECT_EQ(got.service_response(), want.response);
    }
  }
  // Reports are sent before anything queued after them, so they are all in by now.
  for (const std::string svc : {"example", "probe"}) {
    SCOPED_TRACE(svc);
    std::vector<int> seen;
    const auto snapshot = controller_->Snapshot();
    for (std::size_t i = mark; i < snapshot.states.size(); ++i) {
      if (snapshot.states[i].service_name() == svc) seen.push_back(static_cast<int>(snapshot.states[i].state()));
    }
    EXPECT_EQ(seen, states[svc]);
  }
  const fs::path dir = root_ / "etc/tev/servicenode/config";
  EXPECT_EQ(ReadFile(dir / "example.conf"), "final");
  EXPECT_EQ(ReadFile(dir / "probe.conf"), "upd-probe-" + std::to_string(kRounds - 1));
  for (const std::string svc : {"example", "probe"}) {
    const std::string ops = ReadFile(dir / (svc + ".ops"));
    EXPECT_NE(ops.find("w-" + svc + "-" + std::to_string(kRounds - 1)), std::string::npos) << ops;
    EXPECT_EQ(ops.find("v-" + svc), std::string::npos) << ops;
  }
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

// 20,000 operations that each sleep, pushed at once: the node reads them only as fast as its pool
// carries them out (the controller is held back by flow control), so its threads stay bounded;
// every one is answered, and a STOP pushed after them runs after all of them.
TEST_F(OrderDaemonTest, FloodOfOperationsIsHeldBackAndAnsweredInOrder) {
  StartReady();
  ASSERT_TRUE(WaitStates("probe", 0, {2}));
  std::size_t mark = StateCount();
  controller_->Push(Note("START", "probe", "p"));
  ASSERT_TRUE(WaitStates("probe", mark, {3, 4}));
  const long idleThreads = ProcStatus(pid_, "Threads");
  ASSERT_GT(idleThreads, 0);

  constexpr int kFlood = 20000;
  std::vector<std::string> ids;
  ids.reserve(kFlood + 1);
  for (int i = 0; i < kFlood; ++i) ids.push_back(controller_->Push(Note("OPERATIONS", "probe", "1", "nap")));
  mark = StateCount();
  controller_->Push(Note("STOP", "probe"));
  ids.push_back(controller_->Push(Note("OPERATIONS", "probe", "after", "echo")));

  // Sampled while the flood runs: a sample can only miss a peak, never invent one.
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), ProcStatus(pid_, "Threads"));
      std::this_thread::sleep_for(5ms);
    }
  });
  const bool all = WaitReplies(ids.size(), 300s);
  done = true;
  sampler.join();
  ASSERT_TRUE(all);

  const auto replies = RepliesById();
  ASSERT_EQ(replies.size(), ids.size());
  for (int i = 0; i < kFlood; ++i) {
    const auto& got = replies.at(ids[i]);
    ASSERT_EQ(got.framework_err(), "") << ids[i];
    ASSERT_EQ(got.service_response(), "napped 1") << ids[i];
  }
  const auto& after = replies.at(ids.back());
  EXPECT_NE(after.framework_err().find("shared.service.state_not_allowed"), std::string::npos);
  EXPECT_TRUE(WaitStates("probe", mark, {2}));

  // The pool's workers, the gRPC threads and a margin; one thread per notification would be
  // thousands.
  const long bound = idleThreads + 40;
  EXPECT_LT(peak.load(), bound) << "idle " << idleThreads;
  std::printf("flood of %d: threads idle %ld, peak sampled %ld; peak RSS %ld kB\n", kFlood, idleThreads,
              peak.load(), ProcStatus(pid_, "VmHWM"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

// A LOAD of a loaded service takes the old instance out as an UNLOAD does (stopped, finished,
// removed) before the new one comes; an old instance held by an operation that never returns
// stays, and the LOAD is answered with that error.
TEST_F(OrderDaemonTest, LoadOfALoadedServiceReplacesTheOldInstance) {
  InstallPlugin(HANGOP_PLUGIN_PATH, "hang");
  StartReady("service:\n  timeout: 3\n");
  ASSERT_TRUE(WaitStates("probe", 0, {2}));
  ASSERT_TRUE(WaitStates("hang", 0, {2}));

  auto live = [&](const std::string& svc) {
    auto got = Call(Note("OPERATIONS", svc, "", "live"));
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return std::string("no reply");
    EXPECT_EQ(got[0].framework_err(), "");
    return got[0].service_response();
  };

  // A running probe, loaded again: stopped and finished first, then a fresh one (state 2).
  std::size_t mark = StateCount();
  controller_->Push(Note("START", "probe", "p"));
  ASSERT_TRUE(WaitStates("probe", mark, {3, 4}));
  EXPECT_EQ(live("probe"), "1");
  mark = StateCount();
  controller_->Push(Note("LOAD", "probe", R"({"AutoStart":false})"));
  ASSERT_TRUE(WaitStates("probe", mark, {2}));
  mark = StateCount();
  controller_->Push(Note("START", "probe", "p2"));
  ASSERT_TRUE(WaitStates("probe", mark, {3, 4}));
  EXPECT_EQ(live("probe"), "1");
  const std::string log = RuntimeLog();
  const auto stopped = log.find("stopping service probe ...");
  const auto finished = log.find("service probe finished");
  const auto reloaded = log.find("load service probe,", log.find("received command LOAD for service probe"));
  ASSERT_NE(stopped, std::string::npos) << log;
  ASSERT_NE(finished, std::string::npos) << log;
  ASSERT_NE(reloaded, std::string::npos) << log;
  EXPECT_LT(stopped, reloaded);

  // An operation that never returns holds the old instance past its time limit (3 s): the LOAD
  // is answered with the error, the old record stays running, and so does it after an UNLOAD.
  mark = StateCount();
  controller_->Push(Note("START", "hang", "h"));
  ASSERT_TRUE(WaitStates("hang", mark, {3, 4}));
  const std::string stuck = controller_->Push(Note("OPERATIONS", "hang", "", "wait"));
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "applying service hang operation"));
  mark = StateCount();
  controller_->Push(Note("LOAD", "hang", "{}"));
  ASSERT_TRUE(controller_->WaitFor(
      [&](const Record& r) {
        for (std::size_t i = mark; i < r.states.size(); ++i) {
          if (r.states[i].service_name() == "hang") return true;
        }
        return false;
      },
      30s));
  const auto busy = controller_->Snapshot().states.back();
  EXPECT_EQ(busy.service_name(), "hang");
  EXPECT_EQ(busy.state(), 4);
  EXPECT_NE(busy.err().find("service hang still busy in a plugin call after 3s"), std::string::npos) << busy.err();
  EXPECT_EQ(live("hang"), "1");
  controller_->Push(Note("UNLOAD", "hang"));
  EXPECT_EQ(live("hang"), "1");
  EXPECT_TRUE(controller_->RepliesTo(stuck).empty());
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

// A reply larger than the node may send is answered with an error saying so; one the controller
// refuses as too large is answered the same way, and both are logged. (The sizes are kept small:
// what counts is the limit, not the bytes.)
TEST_F(OrderDaemonTest, RepliesTooLargeAreAnsweredWithTheReason) {
  struct Case {
    const char* name;
    std::string top;
    int controllerMaxReceive;
    std::size_t bytes;
    std::string framework;
    std::string logged;
  };
  const Case cases[] = {
      {"over max_send_msg_size", "grpc:\n  controller:\n    max_send_msg_size: 1\n", 0, (1u << 20) + 4096,
       "exceeds grpc.controller.max_send_msg_size (1048576 bytes)", "not sent: reply of"},
      {"refused by the controller", "", 256 << 10, 300u << 10, "refused by the controller", "not delivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartReady(c.top, c.controllerMaxReceive);
    ASSERT_TRUE(WaitStates("probe", 0, {2}));
    const std::size_t mark = StateCount();
    controller_->Push(Note("START", "probe", "p"));
    ASSERT_TRUE(WaitStates("probe", mark, {3, 4}));
    auto got = Call(Note("OPERATIONS", "probe", std::string(c.bytes, 'x'), "echo"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].service_response(), "");
    EXPECT_NE(got[0].framework_err().find(c.framework), std::string::npos) << got[0].framework_err();
    EXPECT_NE(RuntimeLog().find(c.logged), std::string::npos);
    // The node goes on answering.
    auto next = Call(Note("OPERATIONS", "probe", "small", "echo"));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].service_response(), "small");
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
    EXPECT_EQ(WaitExit(30s), 0);
    fs::remove(LogFile("tev_runtime.log"));
    fs::remove_all(root_ / "etc/tev/servicenode/config");
    fs::create_directories(root_ / "etc/tev/servicenode/config");
  }
}

}  // namespace
