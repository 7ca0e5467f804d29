// Isolated services with the real tevsnd: a plugin that crashes, aborts, exits, hangs or runs out
// of memory in a plugin host of its own costs only its service. Beside it an in-process service
// ("other") keeps answering; the faulty service ends in state 5 with the host's end as its
// reason, its stored configuration stays, and a second START starts a new host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "metrics_scrape.h"
#include "stream_client.h"

using namespace tev_daemon_test;
using tev::nodeapi::testing::Command;
using tev::nodeapi::testing::Operation;
using tev::nodeapi::testing::OpsCommand;
using tev::nodeapi::testing::StreamClient;

namespace {

// A sanitizer's runtime in the host catches SIGSEGV itself, reports it and exits (ASan with
// status 1, TSan with 66); it also reserves more address space than any limit of a test allows.
#if defined(__SANITIZE_ADDRESS__)
#define TEV_TEST_SANITIZER 1
#elif defined(__SANITIZE_THREAD__)
#define TEV_TEST_SANITIZER 2
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEV_TEST_SANITIZER 1
#elif __has_feature(thread_sanitizer)
#define TEV_TEST_SANITIZER 2
#endif
#endif
#ifndef TEV_TEST_SANITIZER
#define TEV_TEST_SANITIZER 0
#endif
constexpr bool kSanitized = TEV_TEST_SANITIZER != 0;
const char* const kSegvEnd = TEV_TEST_SANITIZER == 1   ? "exited with status 1"
                             : TEV_TEST_SANITIZER == 2 ? "exited with status 66"
                                                       : "killed by signal 11 (SIGSEGV)";

// How many of process `pid`'s descriptors are Unix sockets: each isolated service's link to its
// host is one.
int UnixSockets(pid_t pid) {
  std::set<std::string> unix;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && fields >> field; ++i) {
    }
    if (fields >> field) unix.insert(field);  // the seventh column, the inode
  }
  int count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") && unix.contains(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

// How many of process `pid`'s descriptors are open on the plugin file of `service` (the file now
// under its name or one replaced since).
int PluginFiles(pid_t pid, const std::string& service) {
  int count = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    const std::string file = "/services/" + service + ".so";
    if (target.ends_with(file) || target.ends_with(file + " (deleted)")) ++count;
  }
  return count;
}

class IsolationTest : public DaemonTest {
 protected:
  // `bad` runs `plugin` isolated, "other" is the probe in process.
  void StartWith(const fs::path& plugin, const std::string& extra = "") {
    WriteConf(StandaloneConf() + "service:\n  timeout: 2\nisolation:\n  host: " + TEVSNHOST_PATH +
              "\n  services:\n    bad: isolated\n" + extra);
    fs::create_directories(root_ / "etc/tev/servicenode/config");
    InstallPlugin(plugin, "bad");
    InstallPlugin(PROBE_PLUGIN_PATH, "other");
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
    client_.emplace(port_);
    client_->Open(2);
  }

  // Reads frames until `want` matches one (which is returned); the others are kept in `seen_`.
  std::optional<tev_local::MessageFromSlave> Until(const std::function<bool(const tev_local::MessageFromSlave&)>& want) {
    for (int i = 0; i < 50; ++i) {
      auto f = client_->Next();
      if (!f) return std::nullopt;
      if (want(*f)) return f;
      seen_.push_back(*f);
    }
    return std::nullopt;
  }
  std::optional<tev_local::MessageFromSlave> ReplyTo(const std::string& id) {
    return Until([&](const auto& f) { return f.has_reply() && f.reply().request_id() == id; });
  }
  // The state frame of `service` with state `state` (pushed or the answer to a command).
  std::optional<tev_local::MessageFromSlave> StateOf(const std::string& service, int state) {
    for (const auto& f : seen_) {
      if (f.has_service_state() && f.service_state().service_name() == service && f.service_state().state() == state) {
        return f;
      }
    }
    return Until([&](const auto& f) {
      return f.has_service_state() && f.service_state().service_name() == service && f.service_state().state() == state;
    });
  }
  int StartService(const std::string& service) {
    seen_.clear();
    if (!client_->Send(Command("START", service, "conf of " + service))) return -1;
    auto f = Until([&](const auto& f) { return f.has_service_state() && f.service_state().service_name() == service &&
                                               f.service_state().state() != 3; });
    return f ? static_cast<int>(f->service_state().state()) : -1;
  }
  std::string Op(const std::string& service, const std::string& op, const std::string& params, const std::string& id) {
    if (!client_->Send(Operation(service, op, params, id))) return "send failed";
    auto r = ReplyTo(id);
    if (!r) return "no reply";
    return r->reply().service_response() + "|" + r->reply().service_error();
  }
  // The other service answers, whatever happened to bad.
  void OtherStillAnswers(const std::string& id) { EXPECT_EQ(Op("other", "echo", "still here", id), "still here|"); }
  std::string ConfFile(const std::string& service) const {
    return ReadFile(root_ / "etc/tev/servicenode/config" / (service + ".conf"));
  }

  static std::string LineWith(const fs::path& file, const std::string& text) {
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  std::optional<StreamClient> client_;
  std::vector<tev_local::MessageFromSlave> seen_;
};

struct OpFault {
  const char* name;
  const char* plugin;
  const char* end;  // how the host ends
};

TEST_F(IsolationTest, AHostThatDiesInAnOperationCostsOnlyItsService) {
  const OpFault cases[] = {
      {"segfault", SEGVOP_PLUGIN_PATH, kSegvEnd},
      {"abort", ABORTOP_PLUGIN_PATH, "killed by signal 6 (SIGABRT)"},
      {"exit(3)", EXITOP_PLUGIN_PATH, "exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    seen_.clear();
    const int metricsPort = FreePort();
    const std::string metrics = "http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";
    StartWith(c.plugin, "metrics:\n  listen: 127.0.0.1:" + std::to_string(metricsPort) + "\n");
    ASSERT_EQ(StartService("other"), 4);
    ASSERT_EQ(StartService("bad"), 4);
    // A config op, stored and given to the plugin again after the host's end.
    ASSERT_TRUE(client_->Send(OpsCommand("ADD_OPS", "bad", {"p1"}, "add")));
    auto added = ReplyTo("add");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->reply().service_error(), "");
    ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "metrics served at http://127.0.0.1:" + std::to_string(metricsPort)));
    const std::string before = tev::testing::HttpGet(metrics);
    EXPECT_EQ(tev::testing::Sample(before, "tev_isolated_services"), 1);
    EXPECT_EQ(tev::testing::Sample(before, "tev_plugin_host_restarts_total"), 0);
    const std::string firstPid = Op("bad", "pid", "", "pid1");
    ASSERT_NE(firstPid.find('|'), std::string::npos);
    const int socketsWithOneHost = UnixSockets(pid_);
    EXPECT_NE(firstPid, std::to_string(pid_) + "|") << "the plugin runs in a process of its own";

    const std::string reason = std::string("plugin host of bad ended: ") + c.end;
    const std::string answer = Op("bad", "boom", "", "boom");
    EXPECT_NE(answer.find(reason), std::string::npos) << answer;
    auto state = StateOf("bad", 5);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->service_state().err(), reason);
    OtherStillAnswers("other1");

    EXPECT_EQ(ConfFile("bad"), "conf of bad");
    ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), reason));
    EXPECT_NE(LineWith(LogFile("tev_runtime.log"), reason).find("ERROR"), std::string::npos)
        << LineWith(LogFile("tev_runtime.log"), reason);

    EXPECT_NE(ReadFile(root_ / "etc/tev/servicenode/config/bad.ops").find("p1"), std::string::npos);

    // A second START starts a new host: Init, then Start with the stored configuration and ops.
    ASSERT_EQ(StartService("bad"), 4);
    const std::string secondPid = Op("bad", "pid", "", "pid2");
    EXPECT_NE(secondPid, firstPid);
    const std::string calls = Op("bad", "calls", "", "calls");
    EXPECT_EQ(calls, "Init\nStart(conf of bad)\nAddConfigOps[p1]\n|");
    const std::string after = tev::testing::HttpGet(metrics);
    EXPECT_EQ(tev::testing::Sample(after, "tev_isolated_services"), 1);
    EXPECT_EQ(tev::testing::Sample(after, "tev_plugin_host_restarts_total"), 1);
    OtherStillAnswers("other2");
    // The ended host's link is closed once its end is handled: a host restart costs no descriptor.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (UnixSockets(pid_) != socketsWithOneHost && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(UnixSockets(pid_), socketsWithOneHost);
  }
}

TEST_F(IsolationTest, AStartPastItsTimeLimitHasTheHostKilled) {
  StartWith(HANGSTART_PLUGIN_PATH);
  ASSERT_EQ(StartService("other"), 4);
  seen_.clear();
  ASSERT_TRUE(client_->Send(Command("START", "bad", "c")));
  auto timedOut = Until([](const auto& f) { return f.has_service_state() && f.service_state().state() == 5; });
  ASSERT_TRUE(timedOut);
  EXPECT_NE(timedOut->service_state().err().find("shared.service.timeout"), std::string::npos)
      << timedOut->service_state().err();
  // Past the limit and the grace, nothing of the call keeps running.
  EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"), "plugin host of bad ended: killed by signal 9 (SIGKILL)"));
  OtherStillAnswers("other1");
  // The next START gets a new host (which hangs again, and times out the same way).
  seen_.clear();
  ASSERT_TRUE(client_->Send(Command("START", "bad", "c")));
  ASSERT_TRUE(Until([](const auto& f) { return f.has_service_state() && f.service_state().state() == 5; }));
  OtherStillAnswers("other2");
  EXPECT_EQ(ConfFile("bad"), "c");
}

TEST_F(IsolationTest, AnOperationWaitingOnAHostThatIsKilledIsAnsweredAtOnce) {
  StartWith(HANGOP_PLUGIN_PATH, "log:\n  runtime_log:\n    level: debug\n");
  ASSERT_EQ(StartService("bad"), 4);
  ASSERT_EQ(StartService("other"), 4);
  const std::string pid = Op("bad", "pid", "", "pid");
  const auto bar = pid.find('|');
  ASSERT_NE(bar, std::string::npos);
  ASSERT_TRUE(client_->Send(Operation("bad", "echo", "never answered", "stuck")));
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "applying service bad operation ..."));
  OtherStillAnswers("other1");
  ASSERT_EQ(::kill(std::stoi(pid.substr(0, bar)), SIGKILL), 0);
  auto stuck = ReplyTo("stuck");
  ASSERT_TRUE(stuck);
  EXPECT_NE(stuck->reply().service_error().find("plugin host of bad ended: killed by signal 9 (SIGKILL)"),
            std::string::npos)
      << stuck->reply().service_error();
  auto state = StateOf("bad", 5);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->service_state().err(), "plugin host of bad ended: killed by signal 9 (SIGKILL)");
  ASSERT_EQ(StartService("bad"), 4);
  EXPECT_EQ(Op("bad", "calls", "", "calls"), "Init\nStart(conf of bad)\n|");
}

TEST_F(IsolationTest, SharedDataCrossesTheHostBothWays) {
  StartWith(PROBE_PLUGIN_PATH);
  ASSERT_EQ(StartService("bad"), 4);
  ASSERT_EQ(StartService("other"), 4);
  // Each probe reads the other's shared data through the node: query and subscription, into the
  // host and out of it.
  EXPECT_EQ(Op("other", "query", "bad", "q1"), "k=value of k|");
  EXPECT_EQ(Op("other", "subscribe", "bad", "s1"), "k=first of k|");
  EXPECT_EQ(Op("bad", "query", "other", "q2"), "k=value of k|");
  EXPECT_EQ(Op("bad", "subscribe", "other", "s2"), "k=first of k|");
}

TEST_F(IsolationTest, AHostUnderAnotherUserWritesItsOwnLogs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
  StartWith(LOGGER_PLUGIN_PATH, "  user: nobody\n");
  ASSERT_EQ(StartService("bad"), 4);
  ASSERT_EQ(StartService("other"), 4);
  const std::string pid = Op("bad", "pid", "", "pid");
  const auto bar = pid.find('|');
  ASSERT_NE(bar, std::string::npos) << pid;
  // The host runs as nobody, without a way back (no_new_privs).
  const std::string status = ReadFile("/proc/" + pid.substr(0, bar) + "/status");
  EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  // Its log, made in Init, is the service's usual file, and the daemon's own stay root's.
  const fs::path log = LogFile("bad_runtime.log");
  ASSERT_TRUE(WaitForText(log, "probe initialised"));
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(LogFile("tev_runtime.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Op("bad", "calls", "", "calls"), "Init\nStart(conf of bad)\n|");
  OtherStillAnswers("other1");
}

TEST_F(IsolationTest, AHostUnderAnotherUserGetsItsFileStoreDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a host as another user";
  // The store root is the daemon's; nobody must only be able to pass through to it.
  fs::permissions(root_, fs::perms(0755));
  const fs::path store = root_ / "stores" / "doc";
  const fs::path tsStore = root_ / "stores" / "ts";
  StartWith(PROBE_PLUGIN_PATH, "  user: nobody\ndbs:\n  doc:\n    enabled: true\n    provider: filedb\n    url: " +
                                   store.string() + "\n  ts:\n    enabled: true\n    provider: tsfiledb\n    url: " +
                                   tsStore.string() + "\n");
  ASSERT_EQ(StartService("bad"), 4);
  EXPECT_EQ(Op("bad", "docdb", "cache", "doc1"), "v|");
  // The database's directory and what the store wrote in it are nobody's; the root stays root's.
  struct stat st{};
  ASSERT_EQ(::stat((store / "bad_cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((store / "bad_cache" / "c.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0002, 0u);
  EXPECT_EQ(ReadFile(store / "bad_cache" / "c.db"), R"(["{\"k\":\"v\"}"])");
  // A name that would leave the root is refused by the daemon, and nothing is made for it.
  const std::string escape = Op("bad", "docdb", "../../escape", "doc2");
  EXPECT_NE(escape.find("invalid store name"), std::string::npos) << escape;
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(store.parent_path() / "escape"));
  // The service's own database under its plain name works too.
  EXPECT_EQ(Op("bad", "docdb", "", "doc3"), "v|");
  ASSERT_EQ(::stat((store / "bad").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The time-series file store likewise.
  EXPECT_EQ(Op("bad", "tsdb", "series", "ts1"), "1|");
  ASSERT_EQ(::stat((tsStore / "bad_series" / "c" / "lastwrite.cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(tsStore.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string tsEscape = Op("bad", "tsdb", "a/../../../escape", "ts2");
  EXPECT_NE(tsEscape.find("invalid store name"), std::string::npos) << tsEscape;
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(IsolationTest, AllocationWithoutBoundUnderAnAddressSpaceLimit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  StartWith(HOGOP_PLUGIN_PATH, "  address_space_mb: 512\n");
  ASSERT_EQ(StartService("bad"), 4);
  ASSERT_EQ(StartService("other"), 4);
  // The host runs out of its own address space: the plugin's allocation fails there (or the host
  // is killed for it), never the daemon's.
  const std::string answer = Op("bad", "hog", "", "hog");
  EXPECT_TRUE(answer.find("ApplyServiceOps threw: std::bad_alloc") != std::string::npos ||
              answer.find("plugin host of bad ended") != std::string::npos)
      << answer;
  OtherStillAnswers("other1");
}

TEST_F(IsolationTest, AFailedReloadBringsThePreviousFileBackForEveryLaterHost) {
  StartWith(PROBE_PLUGIN_PATH);
  ASSERT_EQ(StartService("other"), 4);
  ASSERT_EQ(StartService("bad"), 4);
  ASSERT_TRUE(client_->Send(OpsCommand("ADD_OPS", "bad", {"p1"}, "add")));
  auto added = ReplyTo("add");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->reply().service_error(), "");
  const std::string fresh = "Init\nStart(conf of bad)\nAddConfigOps[p1]\n|";
  auto reload = [&](const std::string& id) {
    if (!client_->Send(Command("RELOAD", "bad", "", id))) return std::string("send failed");
    auto r = ReplyTo(id);
    return r ? r->reply().service_response() + "|" + r->reply().service_error() : std::string("no reply");
  };
  // Ends the current host; the next START starts a new one, from the file the service runs.
  auto crashAndStart = [&](const std::string& id) {
    const std::string pid = Op("bad", "pid", "", "pid-" + id);
    const auto bar = pid.find('|');
    if (bar == std::string::npos || bar == 0) return -1;
    seen_.clear();
    if (::kill(std::stoi(pid.substr(0, bar)), SIGKILL) != 0) return -1;
    if (!StateOf("bad", 5)) return -1;
    return StartService("bad");
  };

  // The new file's Init fails: a host of the previous file takes over, started as the old one was.
  const std::string firstPid = Op("bad", "pid", "", "pid1");
  Replace(FAILINIT_PLUGIN_PATH, "bad");
  const std::string failed = reload("reload1");
  EXPECT_NE(failed.find("reload failed: the new plugin was not taken (init failed: init refused); the previous "
                        "plugin is restored, v2.3.4-5 running"),
            std::string::npos)
      << failed;
  EXPECT_NE(Op("bad", "pid", "", "pid2"), firstPid);
  EXPECT_EQ(Op("bad", "calls", "", "calls1"), fresh);
  EXPECT_EQ(Op("bad", "echo", "restored", "echo1"), "restored|");
  EXPECT_EQ(ConfFile("bad"), "conf of bad");
  EXPECT_NE(ReadFile(root_ / "etc/tev/servicenode/config/bad.ops").find("p1"), std::string::npos);
  OtherStillAnswers("other1");
  // The file under the name still fails its Init; a host started after a crash runs the restored one.
  ASSERT_EQ(crashAndStart("a"), 4);
  EXPECT_EQ(Op("bad", "calls", "", "calls2"), fresh);

  // A good file takes over, and stays the service's for later hosts whatever is put under its name.
  Replace(V2_PLUGIN_PATH, "bad");
  EXPECT_EQ(reload("reload2"), "v2.4 running|");
  EXPECT_EQ(Op("bad", "calls", "", "calls3"), fresh);
  Replace(FAILINIT_PLUGIN_PATH, "bad");
  ASSERT_EQ(crashAndStart("b"), 4);
  EXPECT_EQ(Op("bad", "calls", "", "calls4"), fresh);
  OtherStillAnswers("other2");

  // The daemon holds the running plugin's file open, and none of the files before it: each went
  // with the plugin that ran it, once that was finished (on a thread of its own).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (PluginFiles(pid_, "bad") != 1 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(PluginFiles(pid_, "bad"), 1);
  EXPECT_EQ(PluginFiles(pid_, "other"), 0);
}

TEST_F(IsolationTest, ACrashInFinishCostsNothingButTheOldHost) {
  StartWith(CRASHFINISH_PLUGIN_PATH);
  ASSERT_EQ(StartService("bad"), 4);
  ASSERT_EQ(StartService("other"), 4);
  const std::string firstPid = Op("bad", "pid", "", "pid1");
  // A reload stops and finishes the old plugin (whose Finish crashes its host) and starts a new host.
  ASSERT_TRUE(client_->Send(Command("RELOAD", "bad", "", "reload")));
  auto reloaded = ReplyTo("reload");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->reply().service_error(), "");
  EXPECT_NE(reloaded->reply().service_response().find("running"), std::string::npos)
      << reloaded->reply().service_response();
  EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"), std::string("plugin host of bad ended: ") + kSegvEnd));
  OtherStillAnswers("other1");
  EXPECT_NE(Op("bad", "pid", "", "pid2"), firstPid);
  EXPECT_EQ(Op("bad", "calls", "", "calls"), "Init\nStart(conf of bad)\n|");
  EXPECT_EQ(ConfFile("bad"), "conf of bad");
  // The crash of the old host changed nothing of the new one's state.
  client_.reset();
  StreamClient fresh(port_);
  std::vector<tev_local::UpdateServiceStateRequest> snapshot;
  fresh.Open(2, &snapshot);
  ASSERT_EQ(snapshot.size(), 2u);
  for (const auto& s : snapshot) EXPECT_EQ(s.state(), 4) << s.service_name();
  // And the shutdown finishes the new host's plugin as cleanly.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(60s), 0);
  EXPECT_NE(ReadFile(LogFile("tev_runtime.log")).find("TEV service clean up finished, Bye~"), std::string::npos);
}

}  // namespace
