// tevsnd in cluster mode against the test controller: registration, the command words, the retry
// budget, the session's end, and the mutual TLS both ways. The daemon runs in the sandbox as on a
// server, with test certificates made for each test.
#include "cluster_fixture.h"

using namespace tev_cluster_test;

namespace {

TEST_F(ClusterDaemonTest, RegistersBecomesReadyAndCarriesOutEveryCommandWord) {
  StartController(Registration::Answer(Response("n-7", {Svc("example", true, false, true), Svc("gone", true, false, true)})));
  WriteClusterConf(3, 1, 5,
                   "  network: net-a\n  parent: p-1\n  type: gateway\n"
                   "  interfaces:\n    - name: lo\n      ip: 127.0.0.1\n      tags: [data, control]\n"
                   "  ipmi: {ip: 10.0.0.9, username: admin, key: k}\n"
                   "  management: {hostname: mgmt-1, ip: 10.0.0.8}\n"
                   "  info: {vendor: acme, model: m1, sn: s-1}\n");
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");

  // What the node registered with.
  const Record first = controller_->Snapshot();
  ASSERT_EQ(first.registrations.size(), 1u);
  const auto& reg = first.registrations[0];
  EXPECT_EQ(reg.version(), "v26.9.143");
  EXPECT_EQ(reg.node_name(), "edge-1");
  EXPECT_EQ(reg.network(), "net-a");
  EXPECT_EQ(reg.parent(), "p-1");
  EXPECT_EQ(reg.type(), "gateway");
  ASSERT_EQ(reg.services_size(), 2);
  for (const char* svc : {"example", "probe"}) {
    ASSERT_TRUE(reg.services().contains(svc)) << svc;
    EXPECT_TRUE(reg.services().at(svc).starts_with("v")) << reg.services().at(svc);
  }
  ASSERT_EQ(reg.info().interfaces_size(), 1);
  EXPECT_EQ(reg.info().interfaces(0).name(), "lo");
  EXPECT_EQ(reg.info().interfaces(0).ip(), "127.0.0.1");
  EXPECT_EQ(std::vector<std::string>(reg.info().interfaces(0).tags().begin(), reg.info().interfaces(0).tags().end()),
            (std::vector<std::string>{"data", "control"}));
  EXPECT_EQ(reg.info().ipmi().username(), "admin");
  EXPECT_EQ(reg.info().management().hostname(), "mgmt-1");
  EXPECT_EQ(reg.info().info().serial_number(), "s-1");
  EXPECT_GT(reg.info().param().cpu(), 0);
  EXPECT_GT(reg.info().param().memory(), 0);
  EXPECT_GT(reg.info().param().disk(), 0);

  // After registration every service reports its state; a listed service that is not loaded is
  // ignored. Reports carry the node ID of the registration.
  ASSERT_TRUE(WaitStates("example", 0, {2}));
  ASSERT_TRUE(WaitStates("probe", 0, {2}));
  for (const auto& s : controller_->Snapshot().states) EXPECT_EQ(s.id(), "n-7");

  std::size_t mark = StateCount();
  controller_->Push(Note("START", "example", "cfg-1"));
  ASSERT_TRUE(WaitStates("example", mark, {3, 4}));
  EXPECT_EQ(ReadFile(root_ / "etc/tev/servicenode/config/example.conf"), "cfg-1");

  struct ReplyCase {
    const char* name;
    tev::Notification note;
    std::string response, frameworkErr, serviceErr;  // "" for the errors: must be empty
  };
  const ReplyCase replies[] = {
      {"operation", Note("OPERATIONS", "example", "hi", "say"), "hi", "", ""},
      {"operation failing in the service", Note("OPERATIONS", "example", "x", "bogus"), "", "", "unknown command"},
      {"operation on a service not loaded", Note("OPERATIONS", "nosuch", "x", "say"), "", "shared.service.unavailable", ""},
      {"operation on a stopped service", Note("OPERATIONS", "probe", "x", "echo"), "", "shared.service.state_not_allowed", ""},
      {"add ops", Note("ADD_OPS", "example", "", "", {{"op-1", "a"}}), "added 1", "", ""},
      {"delete ops", Note("DELETE_OPS", "example", "", "", {{"op-1", "a"}}), "deleted 1", "", ""},
  };
  for (const auto& c : replies) {
    SCOPED_TRACE(c.name);
    auto got = Call(c.note);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].node_id(), "n-7");
    EXPECT_EQ(got[0].service_response(), c.response);
    if (c.frameworkErr.empty()) EXPECT_EQ(got[0].framework_err(), "");
    else EXPECT_NE(got[0].framework_err().find(c.frameworkErr), std::string::npos) << got[0].framework_err();
    if (c.serviceErr.empty()) EXPECT_EQ(got[0].service_error(), "");
    else EXPECT_NE(got[0].service_error().find(c.serviceErr), std::string::npos) << got[0].service_error();
  }

  // One reply per op, all with the same request ID.
  auto updated = Call(Note("UPDATE_OP", "example", "", "", {{"op-2", "b"}, {"op-3", "c"}}), 2);
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_NE(ReadFile(root_ / "etc/tev/servicenode/config/example.ops").find("op-3"), std::string::npos);

  // A service message reaches the controller while connected.
  auto told = Call(Note("OPERATIONS", "example", "hello", "tell"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].service_response(), "told");
  const auto messages = controller_->Snapshot().messages;
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id(), "n-7");
  EXPECT_EQ(messages[0].service_name(), "example");
  EXPECT_EQ(messages[0].message_type(), "example");
  EXPECT_EQ(messages[0].message(), "hello");

  // Words without a reply: SYNC_OPS, CHECK and unknown ones. An operation pushed after them is
  // answered, and nothing else arrived in between.
  const auto before = controller_->Snapshot();
  const std::string sync = controller_->Push(Note("SYNC_OPS", "example", "", "", {{"op-9", "z"}}));
  controller_->Push(Note("CHECK", ""));
  controller_->Push(Note("FLY", "example"));
  ASSERT_EQ(Call(Note("OPERATIONS", "example", "after", "say")).size(), 1u);
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "tevc ping received"));
  const auto after = controller_->Snapshot();
  EXPECT_EQ(after.replies.size(), before.replies.size() + 1);
  EXPECT_EQ(after.states.size(), before.states.size());
  EXPECT_TRUE(controller_->RepliesTo(sync).empty());
  const std::string log = RuntimeLog();
  EXPECT_EQ(log.find("received command CHECK"), std::string::npos);
  EXPECT_NE(log.find("received command FLY for service example"), std::string::npos);
  ASSERT_TRUE(WaitForText(root_ / "etc/tev/servicenode/config/example.ops", "op-9"));
  const std::string synced = ReadFile(root_ / "etc/tev/servicenode/config/example.ops");
  EXPECT_NE(synced.find("op-9"), std::string::npos) << synced;
  EXPECT_EQ(synced.find("op-3"), std::string::npos) << synced;

  mark = StateCount();
  controller_->Push(Note("UPDATE", "example", "cfg-2"));
  ASSERT_TRUE(WaitStates("example", mark, {3, 4}));
  EXPECT_EQ(ReadFile(root_ / "etc/tev/servicenode/config/example.conf"), "cfg-2");

  mark = StateCount();
  controller_->Push(Note("STOP", "example"));
  ASSERT_TRUE(WaitStates("example", mark, {2}));

  // UNLOAD reports nothing and forgets the stored configuration; LOAD brings the service back
  // (initialised: state 2), and with auto-start and a stored configuration starts it.
  controller_->Push(Note("UNLOAD", "example"));
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "received command UNLOAD for service example"));
  // Bounded generously: the unload runs the plugin's Stop and Finish first.
  for (int i = 0; i < 600 && fs::exists(root_ / "etc/tev/servicenode/config/example.conf"); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(root_ / "etc/tev/servicenode/config/example.conf"));
  mark = StateCount();
  controller_->Push(Note("LOAD", "example", "not json"));
  ASSERT_TRUE(WaitStates("example", mark, {2}));
  mark = StateCount();
  controller_->Push(Note("START", "probe", "p-cfg"));
  ASSERT_TRUE(WaitStates("probe", mark, {3, 4}));
  mark = StateCount();
  controller_->Push(Note("RESET", "probe"));  // unload (stopping it) and load again with its flags
  ASSERT_TRUE(WaitStates("probe", mark, {2}));

  // UNREGISTER stops the daemon as SIGINT does.
  controller_->Push(Note("UNREGISTER", ""));
  EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
  EXPECT_EQ(WaitExit(30s), 0);
  const std::string end = RuntimeLog();
  EXPECT_NE(end.find("receive end signal"), std::string::npos);
  EXPECT_NE(end.find("TEV service clean up finished, Bye~"), std::string::npos);
  EXPECT_NE(end.find("controller transport to " + controller_->address() +
                     ": max_recv=1024MB max_send=1024MB window=4MB conn_window=16MB keepalive_time=5s"),
            std::string::npos)
      << end;
}

// Refusals with the five non-retryable codes, a stream closed cleanly before its first frame and
// a first frame that is no registration response all count: max_retry of them end the daemon,
// which never became ready.
TEST_F(ClusterDaemonTest, CountedFailuresSpendTheBudgetAndEndTheDaemon) {
  struct Case {
    const char* name;
    Registration answer;
    std::string logged;
  };
  const Case cases[] = {
      {"permission denied", Registration::Refuse(grpc::StatusCode::PERMISSION_DENIED),
       "Register to controller failed, err = rpc error: code = PermissionDenied desc = refused by the test controller"},
      {"invalid argument", Registration::Refuse(grpc::StatusCode::INVALID_ARGUMENT),
       "Register to controller failed, err = rpc error: code = InvalidArgument"},
      {"internal", Registration::Refuse(grpc::StatusCode::INTERNAL), "code = Internal"},
      {"clean close before any frame", Registration::Close(), "Registration failed, err = EOF"},
      {"notification first", Registration::WrongFirst(), "controller did not send a registration response first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartController(c.answer);
    WriteClusterConf(3, 0);
    Start();
    EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    EXPECT_EQ(WaitExit(60s), 0);
    EXPECT_EQ(notify_.Receive(200ms), std::nullopt);  // neither ready nor stopping
    EXPECT_EQ(controller_->Attempts(), 3);
    const std::string log = RuntimeLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("TEV service clean up finished, Bye~"), std::string::npos);
    fs::remove(LogFile("tev_runtime.log"));
  }
}

// Unavailable controllers and silent ones are retried without end, with a fixed pause, and the
// node is never ready; SIGTERM then stops it without a stopping notification.
TEST_F(ClusterDaemonTest, RetryableFailuresRepeatWithoutReadiness) {
  struct Case {
    const char* name;
    Registration answer;
    std::string logged;
  };
  const Case cases[] = {
      {"unavailable", Registration::Refuse(grpc::StatusCode::UNAVAILABLE), "code = Unavailable"},
      {"silence", Registration::Silence(), "timed out waiting for registration response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartController(c.answer);
    WriteClusterConf(1, 1, 1);
    Start();
    EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    // max_retry is 1: a counted failure would have ended the daemon after the first attempt.
    for (int i = 0; i < 600 && controller_->Attempts() < 4; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GE(controller_->Attempts(), 4);
    EXPECT_EQ(WaitExit(10ms), std::nullopt);
    EXPECT_EQ(notify_.Receive(100ms), std::nullopt);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitExit(30s), 0);
    EXPECT_EQ(notify_.Receive(200ms), std::nullopt);
    const std::string log = RuntimeLog();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_NE(log.find("Will try to re-register with the controller in 1.000000 seconds"), std::string::npos);
    fs::remove(LogFile("tev_runtime.log"));
  }
}

// A registration restarts the budget; a dropped session stops the auto-stop services; replies to
// notifications finished after the drop are not sent.
TEST_F(ClusterDaemonTest, SessionEndsStopAutoStopServicesAndRegistrationRestoresTheBudget) {
  const auto autoA = Response("n-1", {Svc("example", true, true, true, "cfg-a"), Svc("probe", true, false, false)});
  const auto plainB = Response("n-2", {Svc("example", true, false, true)});
  const auto refuse = Registration::Refuse(grpc::StatusCode::PERMISSION_DENIED);
  // After the first session: refused, then unavailable (retried, spending nothing) until the test
  // lets the node register again, so the node stays unconnected as long as the test needs.
  StartController(Registration::Refuse(grpc::StatusCode::UNAVAILABLE), {Registration::Answer(autoA), refuse});
  WriteClusterConf(2, 1);
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  // Auto-start with the configuration of the response.
  ASSERT_TRUE(WaitStates("example", 0, {3, 4}));
  EXPECT_EQ(ReadFile(root_ / "etc/tev/servicenode/config/example.conf"), "cfg-a");
  // probe is auto-stop off: started now, it must survive the drop.
  ASSERT_TRUE(WaitStates("probe", 0, {2}));
  std::size_t mark = StateCount();
  controller_->Push(Note("START", "probe", "p"));
  ASSERT_TRUE(WaitStates("probe", mark, {3, 4}));

  // An operation still running when the stream drops, ending only once the node has seen the
  // drop: its reply is not sent.
  ProbeGate gate(root_ / "gate");
  const std::string late = controller_->Push(Note("OPERATIONS", "probe", gate.path().string(), "gate"));
  ASSERT_TRUE(gate.Reached());
  const std::string retrying = "Will try to re-register with the controller";
  ASSERT_EQ(RuntimeLog().find(retrying), std::string::npos) << "no attempt failed before the drop";
  controller_->Drop();
  // Logged after the session's end marked the node unconnected.
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), retrying, 30s));
  ASSERT_TRUE(gate.Release());
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"),
                          "not connected to the controller: reply to notification " + late + " dropped", 30s));

  // refused, answered (budget back to 2), dropped, refused, answered: a budget that was not
  // restarted would have ended the daemon at the second refusal.
  controller_->Script(Registration::Answer(plainB));
  controller_->Script(refuse);
  controller_->SetFallback(Registration::Answer(plainB));
  ASSERT_TRUE(controller_->WaitConnected(30s));
  // The new session reports example stopped (it was auto-stopped) and probe still running.
  ASSERT_TRUE(controller_->WaitFor(
      [](const Record& r) {
        bool example = false, probe = false;
        for (const auto& s : r.states) {
          if (s.id() != "n-2") continue;
          example |= s.service_name() == "example" && s.state() == 2;
          probe |= s.service_name() == "probe" && s.state() == 4;
        }
        return example && probe;
      },
      30s));
  const std::size_t attempts = controller_->Snapshot().registrations.size();
  controller_->Drop();
  ASSERT_TRUE(controller_->WaitFor([&](const Record& r) { return r.registrations.size() >= attempts + 2; }, 30s));
  ASSERT_TRUE(controller_->WaitConnected(30s));
  EXPECT_EQ(WaitExit(500ms), std::nullopt) << "the daemon should still run";
  EXPECT_TRUE(controller_->RepliesTo(late).empty());

  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
  EXPECT_EQ(WaitExit(30s), 0);
  EXPECT_NE(RuntimeLog().find("Notification channel disconnected, err = rpc error: code = Unavailable"),
            std::string::npos);
}

// Every end of an attempt, failed ones too, stops the auto-stop services that are started or in
// error: a service whose Stop fails stays in error and is stopped again after each failed attempt.
TEST_F(ClusterDaemonTest, FailedAttemptsAlsoStopAutoStopServices) {
  fs::copy_file(FAILSTOP_PLUGIN_PATH, root_ / "usr/local/tev/servicenode/services/failstop.so");
  const auto unavailable = Registration::Refuse(grpc::StatusCode::UNAVAILABLE);
  StartController(Registration::Answer(Response("n-2")),
                  {Registration::Answer(Response("n-1", {Svc("failstop", true, false, true)})), unavailable,
                   unavailable});
  WriteClusterConf(1, 1);
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  ASSERT_TRUE(WaitStates("failstop", 0, {2}));
  const std::size_t mark = StateCount();
  controller_->Push(Note("START", "failstop", "c"));
  ASSERT_TRUE(WaitStates("failstop", mark, {3, 4}));
  controller_->Drop();
  ASSERT_TRUE(controller_->WaitFor([](const Record& r) { return r.registrations.size() >= 4; }, 30s));
  ASSERT_TRUE(controller_->WaitConnected(30s));
  // The drop and the two refused attempts: three stops, the service reported in error afterwards.
  ASSERT_TRUE(controller_->WaitFor(
      [](const Record& r) {
        for (const auto& s : r.states) {
          if (s.id() == "n-2" && s.service_name() == "failstop" && s.state() == 5) return true;
        }
        return false;
      },
      30s));
  const std::string log = RuntimeLog();
  std::size_t stops = 0;
  for (auto at = log.find("stopping service failstop ..."); at != std::string::npos;
       at = log.find("stopping service failstop ...", at + 1)) {
    ++stops;
  }
  EXPECT_GE(stops, 3u) << log;
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

// The node talks only to a controller whose certificate names the configured address and is
// signed by mtls.server_ca.
TEST_F(ClusterDaemonTest, ControllerWithAnotherCertificateIsRefused) {
  struct Case {
    const char* name;
    std::string altNames;
    bool sameCA;
  };
  const Case cases[] = {
      {"signed by another CA", "IP:127.0.0.1,DNS:localhost", false},
      {"issued for another name", "DNS:controller.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = tev::testcontroller::MakeTestPki(root_ / ("other-" + std::string(c.sameCA ? "name" : "ca")),
                                                  c.altNames);
    ASSERT_TRUE(other.has_value());
    tev::testcontroller::TestPki served = *other;
    if (c.sameCA) {
      // The node trusts the CA that signed the controller's certificate: only the name is wrong.
      InstallNodeCerts(other->ca, other->nodeCert, other->nodeKey);
    } else {
      InstallNodeCerts(pki_.ca, pki_.nodeCert, pki_.nodeKey);
      served.ca = pki_.ca;  // the controller still accepts our node
    }
    StartController(Registration::Answer(Response("n-x")), {}, &served);
    WriteClusterConf(1, 1, 2);
    Start();
    EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "Will try to re-register with the controller"));
    EXPECT_EQ(controller_->Attempts(), 0);
    EXPECT_EQ(notify_.Receive(200ms), std::nullopt);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitExit(30s), 0);
    EXPECT_NE(RuntimeLog().find("Register to controller failed, err = rpc error: code = Unavailable"), std::string::npos);
    fs::remove(LogFile("tev_runtime.log"));
  }
}

// Certificate files the node cannot use are a configuration error naming the file; the key's
// content never appears.
TEST_F(ClusterDaemonTest, UnusableCertificateFilesAreAConfigurationErrorNamingTheFile) {
  const fs::path dir = root_ / "etc/tev/servicenode/cert";
  const std::string keyText = ReadFile(pki_.nodeKey);
  auto other = tev::testcontroller::MakeTestPki(root_ / "other");
  ASSERT_TRUE(other.has_value());
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string file;
  };
  const Case cases[] = {
      {"missing key", [&] { fs::remove(dir / "node.key"); }, "node.key"},
      {"certificate not PEM", [&] { WriteFile(dir / "node.pem", "not a certificate\n"); }, "node.pem"},
      {"key not PEM", [&] { WriteFile(dir / "node.key", "not a key\n"); }, "node.key"},
      {"key of another certificate", [&] { fs::copy_file(other->nodeKey, dir / "node.key", fs::copy_options::overwrite_existing); }, "node.key"},
      {"CA not PEM", [&] { WriteFile(dir / "controller-ca.crt", "garbage\n"); }, "controller-ca.crt"},
      {"unreadable CA", [&] { fs::remove(dir / "controller-ca.crt"); fs::create_directory(dir / "controller-ca.crt"); }, "controller-ca.crt"},
  };
  StartController(Registration::Answer(Response("n")));
  WriteClusterConf(1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    InstallNodeCerts(pki_.ca, pki_.nodeCert, pki_.nodeKey);
    c.spoil();
    Start();
    EXPECT_EQ(WaitExit(30s), 1);
    const std::string err = ReadFile(root_ / "stderr");
    EXPECT_NE(err.find("Failed to get config due to: "), std::string::npos) << err;
    EXPECT_NE(err.find("/etc/tev/servicenode/cert/" + c.file), std::string::npos) << err;
    EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(err.find(keyText.substr(40, 20)), std::string::npos);
  }
  EXPECT_EQ(controller_->Attempts(), 0);
}

}  // namespace
