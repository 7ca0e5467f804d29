// RELOAD against the real tevsnd: a service's plugin file replaced on disk and read again while the
// node runs, with a good new version, a refused file, a new version whose Init fails, new
// versions whose Start fails or never returns, and an old version whose Stop never returns. The
// isolated run has "svc" in a plugin host, where the same holds but for what only loading a file
// shows (its contract): a host finds that after the old plugin went, which then comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon_fixture.h"
#include "isolation_env.h"
#include "stream_client.h"

using namespace tev_daemon_test;
using tev::nodeapi::testing::Command;
using tev::nodeapi::testing::Operation;
using tev::nodeapi::testing::OpsCommand;
using tev::nodeapi::testing::StreamClient;

namespace {

class ReloadTest : public DaemonTest {
 protected:
  // The reply frame answering the command with `id` (other frames passed over).
  std::optional<tev_local::ReplyNotificationRequest> Reply(StreamClient& client, const tev_local::MessageFromMaster& cmd) {
    if (!client.Send(cmd)) return std::nullopt;
    while (auto frame = client.Next()) {
      if (frame->has_reply() && frame->reply().request_id() == cmd.id()) return frame->reply();
    }
    return std::nullopt;
  }
  // The state frame answering a state command for `service`.
  std::optional<tev_local::UpdateServiceStateRequest> State(StreamClient& client,
                                                            const tev_local::MessageFromMaster& cmd) {
    if (!client.Send(cmd)) return std::nullopt;
    while (auto frame = client.Next()) {
      if (frame->has_service_state() && frame->service_state().service_name() == cmd.service_name()) {
        return frame->service_state();
      }
    }
    return std::nullopt;
  }

  // Starts the daemon with `lib` as service "svc", running with configuration "c" and the op "op1".
  StreamClient& StartRunning(const fs::path& lib) {
    client_.reset();
    StartDaemon(lib);
    if (!client_) client_ = std::make_unique<StreamClient>(port_);
    return *client_;
  }
  void StartDaemon(const fs::path& lib) {
    WriteConf(StandaloneConf() + "service:\n  timeout: 1\n");
    InstallPlugin(lib, "svc");
    fs::create_directories(root_ / "etc/tev/servicenode/config");  // where the configuration is stored
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
    client_ = std::make_unique<StreamClient>(port_);
    StreamClient& client = *client_;
    client.Open(1);
    auto started = State(client, Command("START", "svc", "c"));
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(started->state(), 4) << started->err();
    auto added = Reply(client, OpsCommand("ADD_OPS", "svc", {"op1"}, "add-1"));
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(added->service_error(), "");
  }

  // What the running plugin object recorded, one call per line.
  std::string Calls(StreamClient& client) {
    auto reply = Reply(client, Operation("svc", "calls", "", "calls-" + std::to_string(++n_)));
    if (!reply) return "<no reply>";
    if (!reply->service_error().empty()) return "<" + reply->service_error() + ">";
    return reply->service_response();
  }

  // The process the plugin runs in.
  std::string Pid(StreamClient& client) {
    auto reply = Reply(client, Operation("svc", "pid", "", "pid-" + std::to_string(++n_)));
    return reply ? reply->service_response() + "|" + reply->service_error() : "<no reply>";
  }

  std::string VersionInHandshake() {
    StreamClient other(port_);
    auto info = other.Open(1);
    return info.services().contains("svc") ? info.services().at("svc") : "<none>";
  }

  std::unique_ptr<StreamClient> client_;
  int n_ = 0;
};

const char* const kFreshStart = "Init\nStart(c)\nAddConfigOps[op1]\n";

TEST_F(ReloadTest, NewVersionTakesOverWithTheStoredConfigurationAndOps) {
  StreamClient& client = StartRunning(PROBE_PLUGIN_PATH);
  ASSERT_FALSE(HasFatalFailure());
  Replace(V2_PLUGIN_PATH, "svc");

  auto reloaded = Reply(client, Command("RELOAD", "svc", "", "reload-1"));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->service_error(), "");
  EXPECT_EQ(reloaded->framework_err(), "");
  EXPECT_EQ(reloaded->service_response(), "v2.4 running");
  EXPECT_EQ(Calls(client), kFreshStart);
  EXPECT_EQ(VersionInHandshake(), "v2.4");
  EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"), "service svc reloaded, v2.4 running"));

  // The reloaded library is the service's from now on: a stop and start keep it.
  auto stopped = State(client, Command("STOP", "svc"));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state(), 2);
  EXPECT_EQ(VersionInHandshake(), "v2.4");
}

TEST_F(ReloadTest, RefusedFileLeavesTheServiceAsItWas) {
  StreamClient& client = StartRunning(PROBE_PLUGIN_PATH);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = Calls(client);

  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string reason;
    bool foundByLoading;  // only loading the file shows what is wrong with it
  };
  const Case cases[] = {
      {"another contract", [&] { Replace(BADABI_PLUGIN_PATH, "svc"); },
       "init TEVService failed: plugin contract 0x00000bad differs from the node's", true},
      {"writable by others",
       [&] {
         Replace(V2_PLUGIN_PATH, "svc");
         fs::permissions(ServiceFile("svc"), fs::perms::others_write, fs::perm_options::add);
       },
       "is writable by other users; refusing to load it", false},
      {"missing", [&] { fs::remove(ServiceFile("svc")); }, "No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid = Pid(client);
    c.spoil();
    auto reloaded = Reply(client, Command("RELOAD", "svc", "", std::string("reload-") + c.name));
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->service_response(), "");
    EXPECT_NE(reloaded->service_error().find(c.reason), std::string::npos) << reloaded->service_error();
    if (c.foundByLoading && RunsIsolated()) {
      // The daemon never loads an isolated service's file: the new host refuses it, after the old
      // plugin went, and a host of the previous file takes its place as it was.
      EXPECT_NE(reloaded->service_error().find("reload failed: the new plugin was not taken (" + c.reason),
                std::string::npos)
          << reloaded->service_error();
      EXPECT_NE(reloaded->service_error().find("; the previous plugin is restored, v2.3.4-5 running"),
                std::string::npos)
          << reloaded->service_error();
      EXPECT_EQ(Calls(client), kFreshStart);
      EXPECT_NE(Pid(client), pid);
      continue;
    }
    EXPECT_NE(reloaded->service_error().find("reload refused, the loaded plugin is kept: "), std::string::npos)
        << reloaded->service_error();
    // The same object, still running, called for nothing but the operations that read it.
    EXPECT_EQ(Calls(client), before);
    EXPECT_EQ(Pid(client), pid);
  }
  EXPECT_EQ(VersionInHandshake(), "v2.3.4-5");
}

TEST_F(ReloadTest, FailingInitBringsThePreviousPluginBack) {
  StreamClient& client = StartRunning(PROBE_PLUGIN_PATH);
  ASSERT_FALSE(HasFatalFailure());
  Replace(FAILINIT_PLUGIN_PATH, "svc");

  auto reloaded = Reply(client, Command("RELOAD", "svc", "", "reload-1"));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->service_response(), "");
  EXPECT_NE(reloaded->service_error().find("reload failed: the new plugin was not taken (init failed: init refused); "
                                           "the previous plugin is restored, v2.3.4-5 running"),
            std::string::npos)
      << reloaded->service_error();
  // A new object of the previous library, started as the old one was.
  EXPECT_EQ(Calls(client), kFreshStart);
  EXPECT_EQ(VersionInHandshake(), "v2.3.4-5");

  // The file that failed is read again by the next reload, and a good one then takes over.
  Replace(V2_PLUGIN_PATH, "svc");
  auto again = Reply(client, Command("RELOAD", "svc", "", "reload-2"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->service_error(), "");
  EXPECT_EQ(again->service_response(), "v2.4 running");
}

TEST_F(ReloadTest, StuckStopIsLeftBehindWithinTheTimeLimit) {
  StreamClient& client = StartRunning(HANGSTOP_PLUGIN_PATH);
  ASSERT_FALSE(HasFatalFailure());
  Replace(PROBE_PLUGIN_PATH, "svc");

  auto reloaded = Reply(client, Command("RELOAD", "svc", "", "reload-1"));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->service_error(), "");
  EXPECT_EQ(reloaded->service_response(), "v2.3.4-5 running; the previous plugin's stop timed out after 1s");
  EXPECT_EQ(Calls(client), kFreshStart);
  EXPECT_TRUE(WaitForText(LogFile("tev_runtime.log"), "service svc stop timeout"));
}

TEST_F(ReloadTest, NewPluginWhoseStartFailsOrTimesOutIsKeptInTheErrorState) {
  StreamClient& client = StartRunning(PROBE_PLUGIN_PATH);
  ASSERT_FALSE(HasFatalFailure());
  Replace(FAILSTART_PLUGIN_PATH, "svc");
  auto failed = Reply(client, Command("RELOAD", "svc", "", "reload-failstart"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->service_response(), "");
  EXPECT_NE(failed->service_error().find("reloaded as v2.3.4-5 error, but failed to start service: start refused"),
            std::string::npos)
      << failed->service_error();

  // A service in error is not started by a reload; the local start then brings it back.
  Replace(PROBE_PLUGIN_PATH, "svc");
  auto stopped = Reply(client, Command("RELOAD", "svc", "", "reload-back"));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->service_error(), "");
  EXPECT_EQ(stopped->service_response(), "v2.3.4-5 stopped");
  auto started = State(client, Command("START", "svc", "c"));
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->state(), 4) << started->err();

  Replace(HANGSTART_PLUGIN_PATH, "svc");
  auto timedOut = Reply(client, Command("RELOAD", "svc", "", "reload-hangstart"));
  ASSERT_TRUE(timedOut.has_value());
  EXPECT_EQ(timedOut->service_response(), "");
  EXPECT_NE(timedOut->service_error().find("reloaded as v2.3.4-5 error, but the start timed out after 1s"),
            std::string::npos)
      << timedOut->service_error();
}

TEST_F(ReloadTest, UnknownServiceAndStoppedService) {
  StreamClient& client = StartRunning(PROBE_PLUGIN_PATH);
  ASSERT_FALSE(HasFatalFailure());
  auto unknown = Reply(client, Command("RELOAD", "nosuch", "", "reload-unknown"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->service_error().find("shared.service.not_found"), std::string::npos) << unknown->service_error();

  // A stopped service stays stopped with the new version.
  auto stopped = State(client, Command("STOP", "svc"));
  ASSERT_TRUE(stopped.has_value());
  ASSERT_EQ(stopped->state(), 2);
  Replace(V2_PLUGIN_PATH, "svc");
  auto reloaded = Reply(client, Command("RELOAD", "svc", "", "reload-stopped"));
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->service_error(), "");
  EXPECT_EQ(reloaded->service_response(), "v2.4 stopped");
}

}  // namespace
