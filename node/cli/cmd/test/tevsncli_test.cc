#include "tev/tevsncli/tevsncli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "fake_node.h"

namespace tev::tevsncli {
namespace {

namespace fs = std::filesystem;
using cli::fake::FakeNode;

using cli::fake::Outcome;

class TevsncliTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("tevsncli_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "config");
    paths_ = Paths::UnderRoot(root_);
    node_.services["svc"] = {"v1.2.3", 2};
    node_.services["running"] = {"v2.0", 4};
  }

  // Starts the stand-in node and points the tool's "tev.conf" at it.
  void StartNode() { WriteConf(node_.Start()); }
  void WriteConf(const std::string& url, const std::string& extra = "") {
    std::ofstream(root_ / "config" / "tev.conf") << "general:\n  mode: standalone\ncli:\n  grpc: \"" << url
                                                 << "\"\n  session_timeout: 20\n" << extra;
  }

  Outcome Run(std::vector<std::string> args) {
    auto argv = cli::fake::Argv(args, "tevsncli");
    std::ostringstream out, err;
    int status = tev::tevsncli::Run(static_cast<int>(argv.size()), argv.data(), out, err, paths_);
    return {status, out.str(), err.str()};
  }

  fs::path root_;
  Paths paths_;
  FakeNode node_;
};

TEST_F(TevsncliTest, SettingsAreReadBeforeEverything) {
  for (auto args : {std::vector<std::string>{"--help"}, {"service", "list"}, {"--version"}}) {
    auto got = Run(args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err.rfind("fatal error config file: ", 0), 0u) << got.err;
  }
  WriteConf(":1", "grpc:\n  cli:\n    max_recv_msg_size: 4096\n");
  auto bad = Run({"service", "list"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("grpc.cli.max_recv_msg_size must be between 1 and 2047 MB, got 4096"), std::string::npos)
      << bad.err;
}

TEST_F(TevsncliTest, VersionHelpAndParserErrors) {
  WriteConf(":1");
  auto version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tevsncli version v26.9.143\n");

  auto help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Command tevsncli is used to operate the service node in local mode\n\nUsage:\n", 0), 0u)
      << help.out;
  EXPECT_NE(help.out.find("  service     General Service Control\n"), std::string::npos);
  EXPECT_EQ(help.out.find("no-help"), std::string::npos);
  auto start_help = Run({"service", "start", "--help"});
  EXPECT_NE(start_help.out.find("  -i, --conf-path string      read config from file\n"), std::string::npos)
      << start_help.out;
  EXPECT_NE(start_help.out.find("tevsncli service start --name myservice --conf-path ./myservice.conf"),
            std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"service", "list", "--bogus"}, "unknown flag: --bogus"},
      {{"service", "list", "extra"}, "unknown command \"extra\" for \"tevsncli service list\""},
      {{"service", "nothing"}, "unknown command \"nothing\" for \"tevsncli service\""},
      {{"help"}, "unknown command \"help\" for \"tevsncli\""},
      {{"service", "stop", "-i", "x"}, "unknown shorthand flag: 'i' in -i"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 1) << c.error;
    EXPECT_EQ(got.out, c.error + "\n");
    EXPECT_EQ(got.err.rfind("Error: " + c.error + "\nUsage:\n", 0), 0u) << got.err;
  }
  EXPECT_EQ(Run({"no-help"}).status, 0);
}

TEST_F(TevsncliTest, ListShowsHandshakeServices) {
  StartNode();
  auto got = Run({"service", "list"});
  EXPECT_EQ(got.status, 0);
  std::vector<std::string> lines;
  std::istringstream in(got.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Service: running              Version: v2.0",
                                             "Service: svc                  Version: v1.2.3"}));

  FakeNode empty;
  WriteConf(empty.Start());
  EXPECT_EQ(Run({"service", "list"}).out, "no services loaded\n");
}

TEST_F(TevsncliTest, ChecksComeBeforeTheStream) {
  StartNode();
  fs::path missing = root_ / "missing.conf";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"service", "start", "-n", "svc"}, "one of --conf-path or --conf-content must be provided"},
      {{"service", "start", "-n", "svc", "-i", "a", "-c", "b"}, "--conf-path and --conf-content are mutually exclusive"},
      {{"service", "restart", "-i", missing.string()},
       "fail to read config file [" + missing.string() + "]: open " + missing.string() + ": no such file or directory"},
      {{"service", "start", "-c", "x"}, "service name cannot be empty"},
      {{"service", "stop"}, "service name cannot be empty"},
      {{"service", "applyOps", "-n", "svc"}, "--cmd cannot be empty"},
      {{"service", "applyOps", "--cmd", "say"}, "service name cannot be empty"},
      {{"service", "addConfigOps", "-n", "svc"}, "at least one --param must be provided"},
      {{"service", "deleteConfigOps", "-n", "svc"}, "at least one --param must be provided"},
      {{"service", "updateConfigOp", "-n", "svc", "--old-param", "a"}, "--old-param and --new-param must both be provided"},
      {{"service", "updateConfigOp", "--old-param", "a", "--new-param", "b"}, "service name cannot be empty"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.line + "\n");
  }
  EXPECT_EQ(node_.Streams(), 0);
}

TEST_F(TevsncliTest, StateCommandsPrintTheirOwnOutcome) {
  StartNode();
  fs::path conf = root_ / "svc.conf";
  std::ofstream(conf) << "key: value\nline two\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"service", "start", "--name", "svc", "--conf-path", conf.string()}, "start service [svc] successfully"},
      {{"service", "start", "-n", "svc", "-c", "again"}, "fail to start service [svc]: state not allowed"},
      {{"service", "restart", "-n", "svc", "-c", "broken"},
       "fail to restart service [svc]: failed to start service: broken config"},
      {{"service", "restart", "-n", "svc", "-c", "fixed"}, "restart service [svc] successfully"},
      {{"service", "stop", "-n", "svc"}, "stop service [svc] successfully"},
      {{"service", "stop", "-n", "ghost"}, "fail to stop service [ghost]: service ghost not found"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.line + "\n");
  }
  auto commands = node_.Commands();
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[0].tev_command(), "START");
  EXPECT_EQ(commands[0].service_params(), "key: value\nline two\n");
  EXPECT_EQ(commands[0].id(), "");
  EXPECT_EQ(commands[2].tev_command(), "RESET");
  EXPECT_EQ(commands[4].tev_command(), "STOP");
  EXPECT_EQ(commands[4].service_params(), "");
}

TEST_F(TevsncliTest, ReplyCommands) {
  StartNode();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"service", "applyOps", "-n", "running", "--cmd", "say", "--params", "hello"},
       "apply operation [say] to service [running] successfully, response: [say:hello]"},
      {{"service", "applyOps", "-n", "running", "--cmd", "fail"},
       "apply operation [fail] to service [running] returned error: operation failed"},
      {{"service", "addConfigOps", "-n", "running", "-p", "a,b", "--param", "c"},
       "add config ops to service [running] successfully, response: [ADD_OPS[a,b][c]]"},
      {{"service", "addConfigOps", "-n", "ghost", "-p", "a"},
       "fail to add config ops to service [ghost]: service ghost not found"},
      {{"service", "deleteConfigOps", "-n", "running", "-p", "a,b"},
       "delete config ops from service [running] successfully, response: [DELETE_OPS[a,b]]"},
      {{"service", "updateConfigOp", "-n", "running", "--old-param", "a,b", "--new-param", "x"},
       "update config op on service [running] successfully, response: [UPDATE_OP[a,b][x]]"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.line + "\n");
  }
  auto commands = node_.Commands();
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[0].tev_command(), "OPERATIONS");
  EXPECT_EQ(commands[0].service_command(), "say");
  EXPECT_EQ(commands[0].id().size(), 36u);
  ASSERT_EQ(commands[2].config_ops_size(), 2);
  EXPECT_EQ(commands[2].config_ops(0).id().size(), 36u);
  EXPECT_NE(commands[2].config_ops(0).id(), commands[2].config_ops(1).id());
  EXPECT_EQ(commands[5].service_params(), "a,b");
}

TEST_F(TevsncliTest, SubscribePrintsMessagesUntilTheNodeEndsTheStream) {
  tev_local::SendMessageRequest message;
  message.set_service_name("svc");
  message.set_message_type("alarm");
  message.set_message("disk full");
  node_.messages = {message};
  node_.end_after_messages = true;
  StartNode();
  auto got = Run({"service", "subscribeMessages"});
  EXPECT_EQ(got.status, 0);
  std::regex expected(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] service=svc                  type=alarm            message=disk full
stream closed by server
)");
  EXPECT_TRUE(std::regex_match(got.out, expected)) << got.out;
}

TEST_F(TevsncliTest, NodeProblemsAreReportedAsResults) {
  FakeNode gone;
  std::string endpoint = gone.Start();
  gone.Stop();
  WriteConf(endpoint);
  auto down = Run({"service", "stop", "-n", "svc"});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out.rfind("cannot open stream: rpc error: code = Unavailable desc = ", 0), 0u) << down.out;

  FakeNode odd;
  odd.send_node_info = false;
  WriteConf(odd.Start());
  auto unexpected = Run({"service", "list"});
  EXPECT_EQ(unexpected.status, 0);
  EXPECT_EQ(unexpected.out, "unexpected handshake message from server\n");

  FakeNode mute;
  mute.end_before_handshake = true;
  WriteConf(mute.Start());
  EXPECT_EQ(Run({"service", "list"}).out, "handshake failed: EOF\n");
}

// A port 65536 above the node's would reach it through the resolver's wrap-around; it is refused.
TEST_F(TevsncliTest, PortOutOfRangeIsRefused) {
  const std::string endpoint = node_.Start();
  const std::string wrapped = std::to_string(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)) + 65536);
  WriteConf("127.0.0.1:" + wrapped);
  auto got = Run({"service", "list"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out.rfind("cannot connect to local server: dial tcp: address " + wrapped + ": invalid port\n", 0), 0u)
      << got.out;
}

}  // namespace
}  // namespace tev::tevsncli
