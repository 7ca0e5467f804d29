// A master and its slave as two real tevsnd processes, each in a sandbox of its own: the master in
// cluster mode against the test controller, the slave in standalone mode. The controller drives
// the master's probe, which drives its counterpart on the slave (the probe's "slave" operation)
// and records the slave's link changes, states and messages it is told about.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "tev/testcontroller/controller.h"

using namespace tev_daemon_test;
using tev::testcontroller::Record;
using tev::testcontroller::Registration;
using tev::testcontroller::TestController;

namespace {

// The second daemon: the fixture's own process helpers over a root of its own.
class Slave : public DaemonTest {
 public:
  void TestBody() override {}
  void Up() { SetUp(); }
  void Down() { TearDown(); }
  // node_name `name`, the local stream at a loopback port, the probe and the example.
  void Prepare(const std::string& name) {
    WriteConf("general:\n  mode: standalone\n  node_name: " + name + "\ncli:\n  grpc: " + address() +
              "\nlog:\n  runtime_log:\n    level: debug\n");
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    fs::create_directories(root_ / "etc/tev/servicenode/config");
    fs::copy_file(PROBE_PLUGIN_PATH, dir / "probe.so");
    fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "example.so");
  }
  void Run() {
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    WaitExit(30s);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const fs::path& root() const { return root_; }
  // Waits until the slave's runtime log (at debug) holds `text`.
  bool Logged(const std::string& text) { return WaitForText(LogFile("tev_runtime.log"), text, 60s); }
};

tev::SnRegistrationResponse::Service Registered(const std::string& name) {
  tev::SnRegistrationResponse::Service s;
  s.set_name(name);
  s.set_registered(true);
  s.set_auto_start(true);  // the master's services run, so the controller can operate them
  s.set_auto_stop(false);
  s.set_config("master-config");
  return s;
}

tev::Notification Operation(const std::string& service, const std::string& command, const std::string& params) {
  tev::Notification n;
  n.set_tev_command("OPERATIONS");
  n.set_service_name(service);
  n.set_service_command(command);
  n.set_service_params(params);
  return n;
}

class MasterSlaveTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    slave_.Up();
    auto pki = tev::testcontroller::MakeTestPki(root_ / "pki");
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    const fs::path cert = root_ / "etc/tev/servicenode/cert";
    fs::create_directories(cert);
    fs::copy_file(pki->ca, cert / "controller-ca.crt");
    fs::copy_file(pki->nodeCert, cert / "node.pem");
    fs::copy_file(pki->nodeKey, cert / "node.key");
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    fs::create_directories(root_ / "etc/tev/servicenode/config");
    fs::copy_file(PROBE_PLUGIN_PATH, dir / "probe.so");
    fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "example.so");
    // The probe once more under a name no slave carries.
    fs::copy_file(PROBE_PLUGIN_PATH, dir / "lonely.so");

    tev::SnRegistrationResponse resp;
    resp.set_node_id("master-1");
    for (const char* name : {"probe", "example", "lonely"}) *resp.add_services() = Registered(name);
    TestController::Options opts;
    opts.fallback = Registration::Answer(resp);
    auto c = TestController::Start(*pki, std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    controller_ = std::move(*c);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    slave_.Down();
    controller_.reset();
  }

  // The master's tev.conf: its slaves section is `slaves`.
  void WriteMasterConf(const std::string& slaves, int serviceTimeout = 10) {
    WriteConf("general:\n  mode: cluster\n  node_name: master\ncontroller:\n  address: " + controller_->address() +
              "\n  retry_interval: 1\n  registration_timeout: 5\nservice:\n  timeout: " +
              std::to_string(serviceTimeout) + "\nlog:\n  runtime_log:\n    level: debug\nslaves:\n" + slaves);
  }
  std::string OneSlave(const std::string& name, const std::string& services) {
    return "  - name: " + name + "\n    grpc_url: " + slave_.address() + "\n    services: [" + services + "]\n";
  }
  void RunMaster() {
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
    // The services start right after the registration.
    for (const char* svc : {"probe", "lonely"}) {
      for (int i = 0; i < 300 && !Call(svc, "calls", "").service_error().empty(); ++i) std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 300 && !Call("example", "slaves", "").service_error().empty(); ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }

  // Pushes an operation to the master and waits for its reply.
  tev::ReplyNotificationRequest Call(const std::string& service, const std::string& command,
                                     const std::string& params) {
    const std::string id = controller_->Push(Operation(service, command, params));
    controller_->WaitFor(
        [&](const Record& r) {
          return std::any_of(r.replies.begin(), r.replies.end(), [&](const auto& rep) { return rep.request_id() == id; });
        },
        60s);
    auto replies = controller_->RepliesTo(id);
    return replies.empty() ? tev::ReplyNotificationRequest() : replies[0];
  }
  // The master probe's record of calls, polled until it contains `text` `times` times.
  bool MasterHeard(const std::string& text, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Occurrences(Call("probe", "calls", "").service_response(), text) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static std::size_t Occurrences(const std::string& in, const std::string& text) {
    std::size_t n = 0;
    for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  }
  // Slave s1 carrying the probe, linked to the master, its probe started by the master's.
  void LinkProbes(int serviceTimeout) {
    slave_.Prepare("s1");
    slave_.Run();
    WriteMasterConf(OneSlave("s1", "probe"), serviceTimeout);
    RunMaster();
    ASSERT_TRUE(MasterHeard("OnSlaveStateChange(s1,true)"));
    ASSERT_EQ(Call("probe", "slave", "s1|start|c").service_error(), "");
    ASSERT_TRUE(MasterHeard("OnSlaveServiceState(s1,4,false,)"));
  }
  std::string MasterLog() { return ReadFile(LogFile("tev_runtime.log")); }
  std::size_t Count(const std::string& text) { return Occurrences(MasterLog(), text); }

  Slave slave_;
  std::unique_ptr<TestController> controller_;
};

TEST_F(MasterSlaveTest, MasterServicesDriveTheirCounterpartsThroughEveryCommand) {
  slave_.Prepare("s1");
  slave_.Run();
  WriteMasterConf(OneSlave("s1", "probe, example"));
  RunMaster();
  ASSERT_TRUE(MasterHeard("OnSlaveStateChange(s1,true)"));
  // The snapshot after the handshake: the slave's probe is stopped.
  ASSERT_TRUE(MasterHeard("OnSlaveServiceState(s1,2,false,)"));
  const std::string log = MasterLog();
  EXPECT_NE(log.find("slave s1 transport to " + slave_.address() +
                     ": max_recv=1024MB max_send=1024MB window=4MB conn_window=16MB keepalive_time=5s"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("slave s1 connected: version=v26.9.143 type=server services=map[example:v1.0.0 probe:v2.3.4-5]"),
            std::string::npos)
      << log;

  EXPECT_EQ(Call("probe", "slave", "s1|nodes").service_response(), "s1 " + slave_.address() + " connected\n");
  EXPECT_EQ(Call("lonely", "slave", "s1|nodes").service_response(), "");  // no slave carries it

  // State commands: answered at once, the slave's resulting state arrives as a callback.
  auto started = Call("probe", "slave", "s1|start|cfg-from-master");
  EXPECT_EQ(started.service_error(), "");
  ASSERT_TRUE(MasterHeard("OnSlaveServiceState(s1,4,false,)"));
  EXPECT_EQ(ReadFile(slave_.root() / "etc/tev/servicenode/config/probe.conf"), "cfg-from-master");

  struct Case {
    const char* name;
    std::string service, params, response, error;  // error: a part of the text, "" for none
  };
  const Case cases[] = {
      {"operation", "probe", "s1|op|echo|hi", "hi", ""},
      {"operation failing on the slave", "probe", "s1|op|fail|x", "", "failed to operate service: operation refused"},
      {"add ops", "probe", "s1|addops|a,b", "added", ""},
      {"update op", "probe", "s1|updateop|a|c", "updated", ""},
      {"delete ops", "probe", "s1|deleteops|c", "deleted", ""},
      {"unknown slave", "probe", "s9|op|echo|x", "", "slave is not connected"},
      {"service the slave does not carry", "lonely", "s1|op|echo|x", "", "service not found on slave"},
      {"state command for a service the slave does not carry", "lonely", "s1|start|x", "", "service not found on slave"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = Call(c.service, "slave", c.params);
    EXPECT_EQ(reply.framework_err(), "");
    EXPECT_EQ(reply.service_response(), c.response);
    if (c.error.empty()) {
      EXPECT_EQ(reply.service_error(), "");
    } else {
      EXPECT_NE(reply.service_error().find(c.error), std::string::npos) << reply.service_error();
    }
  }
  // The example plugin's own way: "say" run by its counterpart on the slave, once started there.
  EXPECT_EQ(Call("example", "start-slave", "s1 example-config").service_error(), "");
  ASSERT_TRUE(WaitForText(LogFile("example_runtime.log"), "example on slave s1: state 4"));
  const auto asked = Call("example", "ask", "s1 hello there");
  EXPECT_EQ(asked.service_response(), "hello there");
  EXPECT_EQ(asked.service_error(), "");

  // What reached the slave's probe, and what it stored.
  const std::string slaveCalls = Call("probe", "slave", "s1|op|calls|").service_response();
  for (const char* want : {"Start(cfg-from-master)", "ApplyServiceOps(echo,hi)", "AddConfigOps[a,b]",
                           "UpdateConfigOp(a,c)", "DeleteConfigOps[c]"}) {
    EXPECT_NE(slaveCalls.find(want), std::string::npos) << want << " in\n" << slaveCalls;
  }
  const std::string ops = ReadFile(slave_.root() / "etc/tev/servicenode/config/probe.ops");
  EXPECT_NE(ops.find("\"b\""), std::string::npos) << ops;
  EXPECT_EQ(ops.find("\"c\""), std::string::npos) << ops;

  // A message of the slave's probe reaches the master's probe; one that makes the callback throw
  // ends neither the link nor the daemon.
  EXPECT_EQ(Call("probe", "slave", "s1|op|tell|throw").service_response(), "told");
  EXPECT_EQ(Call("probe", "slave", "s1|op|tell|hello master").service_response(), "told");
  ASSERT_TRUE(MasterHeard("OnSlaveMessage(s1,probe,hello master)"));
  EXPECT_NE(MasterLog().find("OnSlaveMessage threw: probe callback refused"), std::string::npos);

  // Stop (a second stopped state after the snapshot's), then a stop the slave refuses: its state
  // comes back with the refusal.
  EXPECT_EQ(Call("probe", "slave", "s1|stop").service_error(), "");
  ASSERT_TRUE(MasterHeard("OnSlaveServiceState(s1,2,false,)", 2));
  EXPECT_EQ(Call("probe", "slave", "s1|stop").service_error(), "");
  ASSERT_TRUE(MasterHeard("state_not_allowed"));

  // The master stops within its bounds, its link ending with it.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(60s), 0);
  EXPECT_NE(MasterLog().find("slave s1 disconnected"), std::string::npos);
  EXPECT_NE(MasterLog().find("TEV service clean up finished, Bye~"), std::string::npos);
}

// Operators run one-shot tools on the slave while its services send messages: the master still
// hears every message (the tools' streams decline them instead of taking them over).
TEST_F(MasterSlaveTest, ToolsRunOnTheSlaveLeaveItsMessagesToTheMaster) {
  LinkProbes(10);
  const std::string tool = "TEVSNCTL_ENDPOINT_FILE=" + (root_ / "tevsnctl.endpoint").string() +
                           " TEVSNCTL_CONFIG_FILE=" + (root_ / "none.conf").string() + " " + TEVSNCTL_PATH +
                           " --endpoint " + slave_.address() + " ";
  constexpr int kMessages = 5;
  for (int i = 0; i < kMessages; ++i) {
    for (const char* command : {"service list", "service status probe", "service op probe --command calls"}) {
      ASSERT_EQ(std::system((tool + command + " >/dev/null").c_str()), 0) << command;
    }
    ASSERT_EQ(Call("probe", "slave", "s1|op|tell|note " + std::to_string(i)).service_response(), "told");
  }
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_TRUE(MasterHeard("OnSlaveMessage(s1,probe,note " + std::to_string(i) + ")")) << i;
  }
}

// A slave that answers under another name, or lacks a service the master expects, is tried again
// and again and never counts as connected.
TEST_F(MasterSlaveTest, WrongSlavesAreRetriedAndNeverConnected) {
  slave_.Prepare("s1");
  slave_.Run();
  WriteMasterConf(OneSlave("s-other", "probe") + OneSlave("s1", "probe, nosuch, example"));
  RunMaster();
  const std::string wrongName =
      R"(slave s-other: stream ended: handshake validation: name mismatch: expected "s-other", got "s1")";
  const std::string missing = R"(slave s1: stream ended: handshake validation: missing required service "nosuch")";
  for (int i = 0; i < 600 && (Count(wrongName) < 3 || Count(missing) < 3); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(Count(wrongName), 3u) << MasterLog();
  EXPECT_GE(Count(missing), 3u) << MasterLog();
  EXPECT_EQ(Count(" connected: version="), 0u);
  const std::string calls = Call("probe", "calls", "").service_response();
  EXPECT_EQ(calls.find("OnSlave"), std::string::npos) << calls;
  EXPECT_EQ(Call("probe", "slave", "s1|nodes").service_response(),
            "s-other " + slave_.address() + " disconnected\ns1 " + slave_.address() + " disconnected\n");
  EXPECT_EQ(Call("probe", "slave", "s1|op|echo|x").service_error(), "slave is not connected");
}

// A slave that dies ends the requests waiting on it at once, well before their time limit, and the
// link comes back when the slave does.
TEST_F(MasterSlaveTest, AKilledSlaveEndsWaitingRequestsAtOnceAndIsReconnected) {
  ASSERT_NO_FATAL_FAILURE(LinkProbes(600));

  const std::string id = controller_->Push(Operation("probe", "slave", "s1|op|nap|600000"));
  // The request has reached the slave's probe, which naps.
  ASSERT_TRUE(slave_.Logged("applying service probe operation"));
  slave_.Kill();
  ASSERT_TRUE(controller_->WaitFor([&](const Record& r) {
    return std::any_of(r.replies.begin(), r.replies.end(), [&](const auto& rep) { return rep.request_id() == id; });
  }, 60s));
  const auto reply = controller_->RepliesTo(id).at(0);
  EXPECT_EQ(reply.service_error(), "slave s1: disconnected while waiting for reply");
  ASSERT_TRUE(MasterHeard("OnSlaveStateChange(s1,false)"));

  slave_.Run();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Count("slave s1 connected") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Count("slave s1 connected"), 2u);
  // Commands flow again: the new slave process has its probe stopped.
  EXPECT_NE(Call("probe", "slave", "s1|op|echo|x").service_error().find("state_not_allowed"), std::string::npos);
}

// A reply that comes after the request's time limit is dropped: the waiter has its time-out, and
// the next request gets its own reply, not the late one.
TEST_F(MasterSlaveTest, AReplyAfterTheTimeLimitIsDropped) {
  ASSERT_NO_FATAL_FAILURE(LinkProbes(1));

  // The slave's operation waits at the gate until the master has given up on it.
  ProbeGate gate(slave_.root() / "gate");
  const auto late = Call("probe", "slave", "s1|op|gate|" + gate.path().string());
  const std::string err = late.service_error();
  const std::string prefix = "slave s1: request ", suffix = " timed out";
  ASSERT_TRUE(err.starts_with(prefix) && err.ends_with(suffix) && err.size() > prefix.size() + suffix.size()) << err;
  const std::string request = err.substr(prefix.size(), err.size() - prefix.size() - suffix.size());
  ASSERT_TRUE(gate.Reached());
  ASSERT_TRUE(gate.Release());
  // The late reply reaches the master, which has no one waiting for it.
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"),
                          "slave s1: reply to request " + request + " dropped: no request waits for it", 60s));
  EXPECT_EQ(Call("probe", "slave", "s1|op|echo|fresh").service_response(), "fresh");
  EXPECT_EQ(Call("probe", "slave", "s1|nodes").service_response(), "s1 " + slave_.address() + " connected\n");
}

}  // namespace
