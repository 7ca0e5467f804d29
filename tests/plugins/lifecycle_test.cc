// Loading and the service lifecycle, driven through real plugin libraries: every row of the state
// table, time-outs included, for the controller-driven and the local operations.
#include <fmt/format.h>

#include "fixture.h"
#include "tev/controller/reply.h"
#include "tev/errors/codes.h"

namespace tev::node::testing {
namespace {

using tev::controller::ControllerReplyOf;

namespace code = tev::errors::code;
using S = ServiceState;

// The defaults mean "no time-out, no error text". Reports are compared field by field, so a row
// that leaves them out still asserts that the flag was false and the text empty.
Report R(const std::string& name, S state, bool timeout = false, const std::string& err = "") {
  return {name, state, timeout, err};
}

// ---- Loading ----

TEST_F(NodeTest, LoadServicesLoadsOnlySharedObjects) {
  Install("testprobe", "alpha");
  std::ofstream(paths_.services_dir / "notes.txt") << "x";
  std::ofstream(paths_.services_dir / "beta.so.bak") << "x";
  Stored().WriteConfig("alpha", "stored");  // a stored configuration does not make a start-up load start

  ASSERT_TRUE(node_->LoadServices().has_value());
  auto services = node_->GetServiceMap();
  ASSERT_EQ(services.size(), 1u);
  ASSERT_TRUE(services.contains("alpha"));
  EXPECT_EQ(NodeService::ReadView(services["alpha"]).Version().ToString(), "v2.3.4-5");
  EXPECT_EQ(StateOf("alpha"), S::kStopped);
  EXPECT_EQ(Reports(), std::vector<Report>{R("alpha", S::kStopped)});
  EXPECT_TRUE(NodeService::ReadView(services["alpha"]).AutoStop());
  EXPECT_FALSE(NodeService::ReadView(services["alpha"]).AutoStart());
}

TEST_F(NodeTest, LoadServicesDirectoryCases) {
  EXPECT_TRUE(node_->LoadServices().has_value()) << "empty directory";
  EXPECT_TRUE(node_->GetServiceMap().empty());

  // An empty directory is a success with no services, but a missing one is an error that names the
  // path. TearDown still works afterwards because it removes the root with an error_code overload
  // that does not throw.
  fs::remove_all(paths_.services_dir);
  auto missing = node_->LoadServices();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code, code::kSystemInternal);
  EXPECT_NE(missing.error().Reason.find(paths_.services_dir.string()), std::string::npos) << missing.error().Reason;
}

TEST_F(NodeTest, LoadFailuresReportStateZeroAndLeaveNoRecord) {
  Install("testnoentry");
  Install("testbadabi");
  node_->loadService("testnoentry", kShortLimit, false, true);
  node_->loadService("testbadabi", kShortLimit, false, true);
  node_->loadService("absent", kShortLimit, false, true);
  node_->loadService("../testprobe", kShortLimit, false, true);
  node_->loadService("", kShortLimit, false, true);

  auto reports = Reports();
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports[0], R("testnoentry", S::kNotLoaded, false,
                          "plugin: symbol NewTEVService not found in plugin " +
                              (paths_.services_dir / "testnoentry.so").string()));
  EXPECT_EQ(reports[1], R("testbadabi", S::kNotLoaded, false,
                          fmt::format("init TEVService failed: plugin contract 0x00000bad differs from the node's "
                                      "{:#010x} (built against another SDK release or compiler)",
                                      tev::service::kServiceABIVersion)));
  EXPECT_EQ(reports[2].state, S::kNotLoaded);
  EXPECT_NE(reports[2].err.find("absent.so"), std::string::npos) << reports[2].err;
  EXPECT_EQ(reports[3], R("../testprobe", S::kNotLoaded, false, "invalid service name \"../testprobe\""));
  EXPECT_EQ(reports[4], R("", S::kNotLoaded, false, "invalid service name \"\""));
  EXPECT_TRUE(node_->GetServiceMap().empty());
}

TEST_F(NodeTest, SlowInitLeavesLoaded) {
  Load("testslowinit");
  EXPECT_EQ(Reports(), std::vector<Report>{R("testslowinit", S::kLoaded, true)});
  EXPECT_EQ(StateOf("testslowinit"), S::kLoaded);
  auto start = LocalStart("testslowinit", "cfg");
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().Code, code::kServiceStateNotAllowed);
  WaitForAbandonedCalls();
  EXPECT_EQ(StateOf("testslowinit"), S::kLoaded) << "a late Init success changes nothing";
}

TEST_F(NodeTest, AutoStartLoadUsesStoredConfiguration) {
  Stored().WriteConfig("testprobe", "stored-cfg");
  Load("testprobe", kShortLimit, /*autoStart=*/true);
  EXPECT_EQ(Reports(), (std::vector<Report>{R("testprobe", S::kStopped), R("testprobe", S::kStarting),
                                            R("testprobe", S::kRunning)}));
  EXPECT_NE(Calls("testprobe").find("Start(stored-cfg)"), std::string::npos);
}

// The auto-start flag alone is not enough: with no stored text the service stays where the load
// left it, and neither kStarting nor an error is reported.
TEST_F(NodeTest, AutoStartLoadWithoutStoredConfigurationStaysStopped) {
  Load("testprobe", kShortLimit, /*autoStart=*/true);
  EXPECT_EQ(Reports(), std::vector<Report>{R("testprobe", S::kStopped)});
}

TEST_F(NodeTest, UnloadStopsFinishesAndRemoves) {
  auto svc = Load("testprobe");
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  ClearReports();
  node_->unloadServiceAndConfig("testprobe");
  node_->unloadServiceAndConfig("unknown");
  EXPECT_EQ(node_->FindService("testprobe"), nullptr);
  EXPECT_TRUE(Reports().empty()) << "an unload reports nothing";
  // The record we still hold saw the stop and (on its own thread) the finish.
  auto calls = [&] { return svc->API->ApplyServiceOps("calls", "").response; };
  EXPECT_NE(calls().find("Stop\n"), std::string::npos);
  for (int i = 0; i < 3000 && calls().find("Finish") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(calls().find("Finish"), std::string::npos);
}

TEST_F(NodeTest, ResetLoadsAFreshObjectWithTheSameSettings) {
  Stored().WriteConfig("testprobe", "cfg");
  Load("testprobe", kShortLimit, /*autoStart=*/true);
  ClearReports();
  node_->resetService("testprobe", Reporter());
  EXPECT_EQ(Reports(), (std::vector<Report>{R("testprobe", S::kStopped), R("testprobe", S::kStarting),
                                            R("testprobe", S::kRunning)}));
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(cfg)\n") << "a new object";
  auto svc = node_->FindService("testprobe");
  EXPECT_TRUE(NodeService::ReadView(svc).AutoStart());
  EXPECT_EQ(svc->Timeout.load(), kShortLimit);
}

// ---- Local operations ----

TEST_F(NodeTest, LocalOperationsFollowTheStateTable) {
  Load("testprobe");
  auto expectRefused = [&](const tev::errors::Result<void>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error().Code, code::kServiceStateNotAllowed) << what;
    EXPECT_EQ(r.error().Meta.at("service"), "testprobe") << what;
  };
  expectRefused(LocalStop("testprobe"), "stop while stopped");
  expectRefused(LocalRestart("testprobe", "cfg"), "restart while stopped");

  ASSERT_TRUE(LocalStart("testprobe", "one").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kRunning);
  expectRefused(LocalStart("testprobe", "two"), "start while running");

  ASSERT_TRUE(LocalRestart("testprobe", "three").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kRunning);
  ASSERT_TRUE(LocalStop("testprobe").has_value());
  EXPECT_EQ(StateOf("testprobe"), S::kStopped);

  EXPECT_EQ(Calls("testprobe"), "Init\nStart(one)\nStop\nStart(three)\nStop\n");
  EXPECT_EQ(Reports().size(), 1u) << "only the load reported; local operations report nothing themselves";
  EXPECT_EQ(ReadFile(paths_.config_dir / "testprobe.conf"), "three") << "the last text given is stored";

  auto unknown = LocalStart("nosuch", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Code, code::kServiceNotFound);
  EXPECT_EQ(unknown.error().Meta.at("service"), "nosuch");
}

TEST_F(NodeTest, LocalStartFailures) {
  struct Case {
    const char* lib;
    std::string wantCode;
    std::string wantReason;
  };
  const Case cases[] = {
      {"testfailstart", std::string(code::kSystemInternal), "failed to start service: start refused"},
      {"testslowstart", std::string(code::kServiceTimeout), ""},
  };
  for (const auto& c : cases) {
    Load(c.lib);
    auto r = LocalStart(c.lib, "cfg");
    ASSERT_FALSE(r.has_value()) << c.lib;
    EXPECT_EQ(r.error().Code, c.wantCode) << c.lib;
    EXPECT_EQ(r.error().Reason, c.wantReason) << c.lib;
    EXPECT_EQ(StateOf(c.lib), S::kError) << c.lib;
  }
  WaitForAbandonedCalls();
  EXPECT_EQ(StateOf("testslowstart"), S::kError) << "the late success of Start changes nothing";
  // State 5 allows another start.
  auto again = LocalStart("testfailstart", "cfg");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Reason, "failed to start service: start refused");
}

TEST_F(NodeTest, LocalStartWithFailingStoredOps) {
  Stored().WriteOps("testprobe", {{"id1", "fail"}});
  Load("testprobe");
  auto r = LocalStart("testprobe", "cfg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, code::kSystemInternal);
  EXPECT_EQ(r.error().Reason, "config ops failed: add refused");
  EXPECT_EQ(StateOf("testprobe"), S::kError);
}

TEST_F(NodeTest, LocalStopFailures) {
  struct Case {
    const char* lib;
    std::string wantCode;
    std::string wantReason;
  };
  const Case cases[] = {
      {"testfailstop", std::string(code::kSystemInternal), "failed to stop service: stop refused"},
      {"testslowstop", std::string(code::kServiceTimeout), ""},
  };
  for (const auto& c : cases) {
    Load(c.lib);
    ASSERT_TRUE(LocalStart(c.lib, "cfg").has_value());
    auto r = LocalStop(c.lib);
    ASSERT_FALSE(r.has_value()) << c.lib;
    EXPECT_EQ(r.error().Code, c.wantCode) << c.lib;
    EXPECT_EQ(r.error().Reason, c.wantReason) << c.lib;
    EXPECT_EQ(StateOf(c.lib), S::kError) << c.lib;
  }
  WaitForAbandonedCalls();
  // Restart from state 5: the failing stop fails the restart before any start.
  auto r = LocalRestart("testfailstop", "cfg2");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Reason, "failed to stop service: stop refused");
}

TEST_F(NodeTest, LocalStopOfStartingServiceIsRefusedButControllerStopStops) {
  auto svc = Load("testprobe");
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  NodeService::WriteView(svc).SetState(S::kStarting);  // as during a configuration update
  auto r = LocalStop("testprobe");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code, code::kServiceStateNotAllowed);

  ClearReports();
  node_->stopService("testprobe", Reporter());
  EXPECT_EQ(Reports(), std::vector<Report>{R("testprobe", S::kStopped)});
}

TEST_F(NodeTest, LocalOperate) {
  Load("testprobe");
  auto notRunning = LocalOperate("testprobe", "echo", "x");
  ASSERT_FALSE(notRunning.has_value());
  EXPECT_EQ(notRunning.error().Code, code::kServiceStateNotAllowed);

  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());
  auto echo = LocalOperate("testprobe", "echo", "hello");
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(*echo, "hello");
  auto failed = LocalOperate("testprobe", "fail", "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Reason, "failed to operate service: operation refused");
  EXPECT_EQ(StateOf("testprobe"), S::kRunning) << "a failed operation changes no state";
}

// ---- Controller-driven operations ----

TEST_F(NodeTest, ControllerStartStopReports) {
  struct Case {
    const char* lib;
    std::vector<Report> wantStart;  // after the load report
  };
  const Case cases[] = {
      {"testprobe", {R("testprobe", S::kStarting), R("testprobe", S::kRunning)}},
      {"testfailstart", {R("testfailstart", S::kStarting), R("testfailstart", S::kError, false, "start refused")}},
      {"testslowstart", {R("testslowstart", S::kStarting), R("testslowstart", S::kError, true, "")}},
  };
  for (const auto& c : cases) {
    Load(c.lib);
    ClearReports();
    node_->startService(c.lib, "cfg", Reporter());
    EXPECT_EQ(Reports(), c.wantStart) << c.lib;
  }

  ClearReports();
  node_->startService("testprobe", "again", Reporter());  // running: nothing happens, nothing is reported
  node_->startService("nosuch", "x", Reporter());
  EXPECT_TRUE(Reports().empty());

  node_->stopService("testprobe", Reporter());
  node_->stopService("testprobe", Reporter());  // stopped: ignored
  EXPECT_EQ(Reports(), std::vector<Report>{R("testprobe", S::kStopped)});
}

TEST_F(NodeTest, ControllerStopFailures) {
  for (const char* lib : {"testfailstop", "testslowstop"}) {
    Load(lib);
    node_->startService(lib, "cfg", Reporter());
  }
  ClearReports();
  node_->stopService("testfailstop", Reporter());
  node_->stopService("testslowstop", Reporter());
  EXPECT_EQ(Reports(), (std::vector<Report>{R("testfailstop", S::kError, false, "stop refused"),
                                            R("testslowstop", S::kError, true, "")}));
  // Controller STOP is allowed from state 5.
  ClearReports();
  node_->stopService("testfailstop", Reporter());
  EXPECT_EQ(Reports(), std::vector<Report>{R("testfailstop", S::kError, false, "stop refused")});
}

TEST_F(NodeTest, UpdateRestartsWhenThePluginAsks) {
  Load("testrestart");
  node_->startService("testrestart", "v1", Reporter());
  ClearReports();
  node_->updateService("testrestart", "v2", Reporter());
  EXPECT_EQ(Reports(), (std::vector<Report>{R("testrestart", S::kStarting), R("testrestart", S::kRunning)}));
  EXPECT_EQ(Calls("testrestart"), "Init\nStart(v1)\nStart(v2)\nStop\nStart(v2)\n");
}

TEST_F(NodeTest, UpdateCases) {
  Stored().WriteOps("testprobe", {{"id1", "op1"}});
  Load("testprobe");
  ClearReports();
  node_->updateService("testprobe", "v0", Reporter());  // stopped: nothing happens
  EXPECT_TRUE(Reports().empty());

  node_->startService("testprobe", "v1", Reporter());
  ClearReports();
  node_->updateService("testprobe", "v2", Reporter());
  EXPECT_EQ(Reports(), (std::vector<Report>{R("testprobe", S::kStarting), R("testprobe", S::kRunning)}));
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(v1)\nAddConfigOps[op1]\nStart(v2)\n")
      << "a plain update does not re-apply the stored ops";

  Load("testfailstart");
  auto svc = node_->FindService("testfailstart");
  NodeService::WriteView(svc).SetState(S::kError);
  ClearReports();
  node_->updateService("testfailstart", "v2", Reporter());
  EXPECT_EQ(Reports(),
            (std::vector<Report>{R("testfailstart", S::kStarting), R("testfailstart", S::kError, false, "start refused")}));
}

TEST_F(NodeTest, ControllerOperate) {
  Load("testprobe");
  auto stopped = ControllerReplyOf(node_->operateService("testprobe", "echo", "x"));
  EXPECT_NE(stopped.frameworkErr.find("shared.service.state_not_allowed"), std::string::npos) << stopped.frameworkErr;
  auto unknown = ControllerReplyOf(node_->operateService("nosuch", "echo", "x"));
  EXPECT_NE(unknown.frameworkErr.find("shared.service.unavailable"), std::string::npos) << unknown.frameworkErr;

  node_->startService("testprobe", "cfg", Reporter());
  auto echo = ControllerReplyOf(node_->operateService("testprobe", "echo", "hi"));
  EXPECT_EQ(echo.response, "hi");
  EXPECT_EQ(echo.frameworkErr, "");
  EXPECT_EQ(echo.serviceErr, "");
  auto failed = ControllerReplyOf(node_->operateService("testprobe", "fail", "x"));
  EXPECT_EQ(failed.response, "partial") << "response and error pass unchanged";
  EXPECT_EQ(failed.serviceErr, "operation refused");
  EXPECT_EQ(failed.frameworkErr, "");
}

// ---- Runtime errors ----

TEST_F(NodeTest, RuntimeErrorMovesToErrorOnce) {
  Load("testruntimeerr");
  ClearReports();
  ASSERT_TRUE(LocalStart("testruntimeerr", "cfg").has_value());
  auto reports = WaitReports(1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], R("testruntimeerr", S::kError, false, "boom"));
  EXPECT_EQ(StateOf("testruntimeerr"), S::kError);
  // The second error in the stream is never watched: stopping and unloading report nothing more.
  ASSERT_TRUE(LocalStop("testruntimeerr").has_value());
  node_->unloadServiceAndConfig("testruntimeerr");
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(NodeTest, ClosedOrMissingStreamKeepsRunning) {
  for (const char* config : {"closed-stream", "no-stream"}) {
    Load("testprobe");
    ASSERT_TRUE(LocalStart("testprobe", config).has_value());
    // Let a (wrong) watch act, if there were one: an operation takes the record's lock.
    ASSERT_TRUE(LocalOperate("testprobe", "echo", "x").has_value()) << config;
    EXPECT_EQ(StateOf("testprobe"), S::kRunning) << config;
    node_->unloadServiceAndConfig("testprobe");
    fs::remove(paths_.services_dir / "testprobe.so");
  }
}

// ---- Persistence across a restart of the node object ----

TEST_F(NodeTest, StoredConfigurationAndOpsReachThePluginAfterNodeRestart) {
  Load("testprobe");
  ASSERT_TRUE(LocalStart("testprobe", "persisted-cfg").has_value());
  ASSERT_TRUE(LocalAdd("testprobe", {"op-a", "op-b"}).has_value());
  node_->UnloadServices();
  node_.reset();

  node_ = MakeNode();
  ClearReports();
  node_->loadService("testprobe", kShortLimit, /*autoStart=*/true, true);
  EXPECT_EQ(Reports(), (std::vector<Report>{R("testprobe", S::kStopped), R("testprobe", S::kStarting),
                                            R("testprobe", S::kRunning)}));
  EXPECT_EQ(Calls("testprobe"), "Init\nStart(persisted-cfg)\nAddConfigOps[op-a,op-b]\n");
  auto info = LocalOperate("testprobe", "nodeinfo", "");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, "op-a,op-b") << "GetNodeInfo reports the ops in force";
}

}  // namespace
}  // namespace tev::node::testing
