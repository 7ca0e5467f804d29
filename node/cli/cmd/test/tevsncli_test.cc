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

// GoogleTest builds a new fixture object for each test, so a service state or recorded command in
// node_ does not carry over from one test to the next.
class TevsncliTest : public testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the trees apart, for example "tevsncli_PortOutOfRangeIsRefused", so
    // tests run in parallel processes do not overwrite each other's tev.conf.
    root_ = fs::path(testing::TempDir()) / ("tevsncli_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an earlier run left behind; tests that expect no tev.conf at the start would
    // otherwise find an old one. A missing directory is not an error here.
    fs::remove_all(root_);
    // An ofstream does not create directories, so without this WriteConf would write nothing and
    // raise no error.
    fs::create_directories(root_ / "config");
    paths_ = Paths::UnderRoot(root_);
    // The state tests start and stop "svc", while the reply tests send operations to "running".
    // The list test expects both names and versions, so a change here changes its expected lines.
    node_.services["svc"] = {"v1.2.3", 2};
    node_.services["running"] = {"v2.0", 4};
  }

  // Starts the stand-in node and points the tool's "tev.conf" at it.
  void StartNode() { WriteConf(node_.Start()); }
  // Each call truncates the file, so a test can switch to another endpoint by calling it again.
  // `extra` lands after the cli section and must therefore begin with a top-level key. The
  // temporary stream closes at the end of the statement, which puts the text on disk before Run
  // reads it.
  void WriteConf(const std::string& url, const std::string& extra = "") {
    std::ofstream(root_ / "config" / "tev.conf") << "general:\n  mode: standalone\ncli:\n  grpc: \"" << url
                                                 << "\"\n  session_timeout: 20\n" << extra;
  }

  Outcome Run(std::vector<std::string> args) {
    auto argv = cli::fake::Argv(args, "tevsncli");
    std::ostringstream out, err;
    // The full qualification is needed: inside the class a plain Run would find this member and
    // not the tool's entry point.
    int status = tev::tevsncli::Run(static_cast<int>(argv.size()), argv.data(), out, err, paths_);
    return {status, out.str(), err.str()};
  }

  fs::path root_;
  Paths paths_;
  // Listens only once a test starts it; tests of settings and parsing leave it stopped.
  FakeNode node_;
};

TEST_F(TevsncliTest, SettingsAreReadBeforeCommandsThatTalkToTheNode) {
  // Help, the version and the generated documents never need them.
  for (auto args : {std::vector<std::string>{"--help"}, {"service", "start", "-h"}, {"--version"},
                    {"completion", "bash"}, {"completion", "zsh"}, {"man"}}) {
    auto got = Run(args);
    EXPECT_EQ(got.status, 0) << args[0];
    EXPECT_NE(got.out, "") << args[0];
    EXPECT_EQ(got.err, "") << args[0];
  }
  for (auto args : {std::vector<std::string>{"service", "list"}, {"service", "list", "--bogus"}}) {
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

// "config check" needs no settings of its own: it works where the tool finds no tev.conf, and reports
// a file's problems with the messages the daemon stops with.
TEST_F(TevsncliTest, ConfigCheckGivesTheDaemonsMessages) {
  // Never created, so the cluster case gets the "no such file" error for ca.crt.
  const fs::path certs = root_ / "cert";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> problems;  // empty: the file would start a daemon
  };
  // The mode defaults to cluster, which makes the check read certificate files. Cases about other
  // sections start with this text to keep that step out of their results.
  const std::string sa = "general:\n  mode: standalone\n";
  // Validation failures add up, and their order matters because the whole output is compared: one
  // case expects four lines. A value that cannot be parsed, such as max_retry "many", ends the
  // check with a single problem. Mode "664" is refused because octal 664 has the group write bit
  // 020 set.
  const Case cases[] = {
      {"sample standalone file", sa, {}},
      {"capitalised mode", "general:\n  mode: Standalone\n", {"Failed to get config due to: invalid mode Standalone"}},
      {"every failing step, in the daemon's order",
       sa + "slaves:\n  - name: a\n    services: [s]\ncontroller:\n  rpc_timeout: 0\n"
            "service:\n  config_file_mode: \"664\"\ncli:\n  session_timeout: 0\n",
       {"Failed to get config due to: slaves not supported in standalone mode",
        "Failed to get config due to: controller.rpc_timeout must be greater than 0",
        "Failed to get config due to: service.config_file_mode \"664\" must not be group- or world-writable",
        "Failed to get config due to: cli.session_timeout must be greater than 0"}},
      {"loader failure ends the check", sa + "controller:\n  max_retry: many\n",
       {"Failed to get config due to: cannot parse 'controller.max_retry' as int: strconv.ParseInt: parsing "
        "\"many\": invalid syntax"}},
      {"not YAML", "general: [\n", {}},
      {"cluster mode reads the certificates",
       "mtls:\n  server_ca: " + (certs / "ca.crt").string() + "\n",
       {"Failed to get config due to: open " + (certs / "ca.crt").string() + ": no such file or directory"}},
      {"log levels as the log set-up parses them", sa + "log:\n  runtime_log: {level: chatty}\n",
       {"Failed to init log due to: not a valid log level: \"chatty\""}},
  };
  for (const auto& c : cases) {
    // One path serves all the cases; opening the stream truncates it, so a case sees only its own
    // text.
    const fs::path file = root_ / "check" / "node.yaml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << c.yaml;
    auto got = Run({"config", "check", "--file", file.string()});
    // Problems are the result of this command and go to standard output, so the error stream stays
    // empty whether the file is valid or not.
    EXPECT_EQ(got.err, "") << c.name;
    // This case needs its own branch: its empty problem list would otherwise mean "valid" below.
    // Only the prefix is compared, leaving the parser's own wording open.
    if (std::string(c.name) == "not YAML") {
      EXPECT_EQ(got.status, 1) << c.name;
      EXPECT_EQ(got.out.rfind("Failed to get config due to: config file format invalid: ", 0), 0u) << got.out;
      continue;
    }
    std::string want;
    for (const auto& p : c.problems) want += p + "\n";
    if (c.problems.empty()) {
      want = "config file " + file.string() + " is valid\n";
    } else {
      want += "config file " + file.string() + " is not valid (" + std::to_string(c.problems.size()) +
              " problem(s))\n";
    }
    EXPECT_EQ(got.out, want) << c.name;
    EXPECT_EQ(got.status, c.problems.empty() ? 0 : 1) << c.name;
  }

  // The node object's host check: the structured error the daemon logs as "Init failed: %v".
  struct InterfaceCase {
    const char* name;
    std::string interfaces;
    std::string reason;
  };
  // The host running the test must have an interface called "lo". A repeated tag and an unknown
  // tag give the same reason, so the case name in the failure text tells them apart.
  const InterfaceCase interface_cases[] = {
      {"tag repeated", "[{name: lo, tags: [data, data]}]", "interface tags not valid"},
      {"unknown tag", "[{name: lo, tags: [storage]}]", "interface tags not valid"},
      {"not an interface of this host", "[{name: no-such-if0, tags: [data]}]", "interface not found in device"},
  };
  for (const auto& c : interface_cases) {
    const fs::path file = root_ / "check" / "interfaces.yaml";
    // The "check" directory already exists because the loop above created it.
    std::ofstream(file) << "general:\n  mode: standalone\n  interfaces: " << c.interfaces << "\n";
    auto got = Run({"config", "check", "--file", file.string()});
    EXPECT_EQ(got.status, 1) << c.name;
    // The reason is inserted into the pattern unescaped, which works while it holds only letters
    // and spaces. As `.` does not match a newline and regex_match covers the whole output, exactly
    // two lines are accepted.
    const std::regex want("Init failed: shared\\.request\\.param_invalid \\{interface=[a-z0-9-]+\\} .*: " + c.reason +
                          "\nconfig file .* is not valid \\(1 problem\\(s\\)\\)\n");
    EXPECT_TRUE(std::regex_match(got.out, want)) << c.name << ": " << got.out;
  }
  // The accepted counterpart: two different known tags on an interface that exists.
  std::ofstream(root_ / "check" / "interfaces.yaml") << "general:\n  mode: standalone\n  interfaces: [{name: lo, tags: [data, management]}]\n";
  EXPECT_EQ(Run({"config", "check", "--file", (root_ / "check" / "interfaces.yaml").string()}).status, 0);

  // Without --file the daemon's own search order: the system directory before ./config.
  auto none = Run({"config", "check"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Failed to get config due to: config file not found\nconfig file tev.conf is not valid (1 problem(s))\n");
  // Now both places hold a file, a valid one in ./config and one with mode "x" in the system
  // directory. The "invalid mode x" error and the printed path show that the system file was
  // chosen.
  WriteConf(":1");
  fs::create_directories(paths_.config_dir);
  std::ofstream(paths_.config_dir / "tev.conf") << "general:\n  mode: x\n";
  auto daemons = Run({"config", "check"});
  EXPECT_EQ(daemons.status, 1);
  EXPECT_EQ(daemons.out.rfind("Failed to get config due to: invalid mode x\nconfig file " +
                                  (paths_.config_dir / "tev.conf").string(), 0),
            0u)
      << daemons.out;
  // Other commands still need the tool's own settings first.
  fs::remove(root_ / "config" / "tev.conf");
  fs::remove(paths_.config_dir / "tev.conf");
  EXPECT_EQ(Run({"service", "list"}).status, 2);
}

TEST_F(TevsncliTest, VersionHelpAndParserErrors) {
  // A file that loads is enough here, since the fake node is never started.
  WriteConf(":1");
  auto version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tevsncli version v26.9.143\n");

  auto help = Run({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Command tevsncli is used to operate the service node in local mode\n\nUsage:\n", 0), 0u)
      << help.out;
  EXPECT_NE(help.out.find("  service     General Service Control\n"), std::string::npos);
  // The command is left out of the help text but still accepted, as the last check of this test
  // shows.
  EXPECT_EQ(help.out.find("no-help"), std::string::npos);
  auto start_help = Run({"service", "start", "--help"});
  EXPECT_NE(start_help.out.find("  -i, --conf-path string      read config from file\n"), std::string::npos)
      << start_help.out;
  EXPECT_NE(start_help.out.find("tevsncli service start --name myservice --conf-path ./myservice.conf"),
            std::string::npos);

  // Shorthand flags belong to single commands: -i works for start and restart but is unknown to
  // stop. Likewise "help" is not a command although -h is a flag.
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
    // A parser error is printed twice: bare on standard output, and with "Error: " and the usage
    // text on the error stream.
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
  // Sorting makes the comparison independent of the order in which services are listed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Service: running              Version: v2.0",
                                             "Service: svc                  Version: v1.2.3"}));

  // A second node without services; rewriting tev.conf redirects the tool to it while node_ keeps
  // running.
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
    EXPECT_EQ(got.status, 1) << c.line;
    EXPECT_EQ(got.out, c.line + "\n");
  }
  EXPECT_EQ(node_.Streams(), 0);
}

// Status 0 only when the command did what was asked; every printed line stays as it was.
TEST_F(TevsncliTest, StateAndReplyCommandsPrintTheirOwnOutcome) {
  StartNode();
  fs::path conf = root_ / "svc.conf";
  std::ofstream(conf) << "key: value\nline two\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  } cases[] = {
      {{"service", "start", "--name", "svc", "--conf-path", conf.string()}, 0, "start service [svc] successfully"},
      {{"service", "start", "-n", "svc", "-c", "again"}, 1, "fail to start service [svc]: state not allowed"},
      {{"service", "restart", "-n", "svc", "-c", "broken"}, 1,
       "fail to restart service [svc]: failed to start service: broken config"},
      {{"service", "restart", "-n", "svc", "-c", "fixed"}, 0, "restart service [svc] successfully"},
      {{"service", "stop", "-n", "svc"}, 0, "stop service [svc] successfully"},
      {{"service", "stop", "-n", "ghost"}, 1, "fail to stop service [ghost]: service ghost not found"},
      {{"service", "applyOps", "-n", "running", "--cmd", "say", "--params", "hello"}, 0,
       "apply operation [say] to service [running] successfully, response: [say:hello]"},
      {{"service", "applyOps", "-n", "running", "--cmd", "fail"}, 1,
       "apply operation [fail] to service [running] returned error: operation failed"},
      {{"service", "addConfigOps", "-n", "running", "-p", "a,b", "--param", "c"}, 0,
       "add config ops to service [running] successfully, response: [ADD_OPS[a,b][c]]"},
      {{"service", "addConfigOps", "-n", "ghost", "-p", "a"}, 1,
       "fail to add config ops to service [ghost]: service ghost not found"},
      {{"service", "deleteConfigOps", "-n", "running", "-p", "a,b"}, 0,
       "delete config ops from service [running] successfully, response: [DELETE_OPS[a,b]]"},
      {{"service", "deleteConfigOps", "-n", "ghost", "-p", "a"}, 1,
       "fail to delete config ops from service [ghost]: service ghost not found"},
      {{"service", "updateConfigOp", "-n", "running", "--old-param", "a,b", "--new-param", "x"}, 0,
       "update config op on service [running] successfully, response: [UPDATE_OP[a,b][x]]"},
      {{"service", "reload", "-n", "running"}, 0, "reload service [running] successfully, response: [reloaded running]"},
      {{"service", "reload", "--name", "ghost"}, 1, "fail to reload service [ghost]: service ghost not found"},
  };
  for (const auto& c : cases) {
    auto got = Run(c.args);
    EXPECT_EQ(got.status, c.status) << c.line;
    EXPECT_EQ(got.out, c.line + "\n");
  }
  auto commands = node_.Commands();
  ASSERT_EQ(commands.size(), 15u);
  EXPECT_EQ(commands[0].tev_command(), "START");
  EXPECT_EQ(commands[0].service_params(), "key: value\nline two\n");
  EXPECT_EQ(commands[0].id(), "");
  EXPECT_EQ(commands[2].tev_command(), "RESET");
  EXPECT_EQ(commands[4].tev_command(), "STOP");
  EXPECT_EQ(commands[4].service_params(), "");
  EXPECT_EQ(commands[6].tev_command(), "OPERATIONS");
  EXPECT_EQ(commands[6].service_command(), "say");
  EXPECT_EQ(commands[6].id().size(), 36u);
  ASSERT_EQ(commands[8].config_ops_size(), 2);
  EXPECT_EQ(commands[8].config_ops(0).id().size(), 36u);
  EXPECT_NE(commands[8].config_ops(0).id(), commands[8].config_ops(1).id());
  EXPECT_EQ(commands[12].service_params(), "a,b");
  EXPECT_EQ(commands[13].tev_command(), "RELOAD");
  EXPECT_EQ(commands[13].service_name(), "running");
  EXPECT_EQ(commands[13].id().size(), 36u);
  // One-shot commands decline the node's messages, so they never take them from a follower.
  EXPECT_EQ(node_.MessagesMetadata(), std::vector<std::string>(15, "off"));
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
  // The follower is the one stream that asks for messages.
  EXPECT_EQ(node_.MessagesMetadata(), std::vector<std::string>{""});

  // The session deadline is the subscription's normal end; a node that goes away is not.
  FakeNode quiet;
  quiet.silent = true;
  std::ofstream(root_ / "config" / "tev.conf") << "general:\n  mode: standalone\ncli:\n  grpc: \"" << quiet.Start()
                                               << "\"\n  session_timeout: 1\n";
  auto deadline = Run({"service", "subscribeMessages"});
  EXPECT_EQ(deadline.status, 0);
  EXPECT_EQ(deadline.out, "stream error: rpc error: code = DeadlineExceeded desc = context deadline exceeded\n");
}

TEST_F(TevsncliTest, NodeProblemsAreReportedAsResults) {
  FakeNode gone;
  std::string endpoint = gone.Start();
  gone.Stop();
  WriteConf(endpoint);
  auto down = Run({"service", "stop", "-n", "svc"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out.rfind("cannot open stream: rpc error: code = Unavailable desc = ", 0), 0u) << down.out;

  FakeNode odd;
  odd.send_node_info = false;
  WriteConf(odd.Start());
  auto unexpected = Run({"service", "list"});
  EXPECT_EQ(unexpected.status, 1);
  EXPECT_EQ(unexpected.out, "unexpected handshake message from server\n");

  FakeNode mute;
  mute.end_before_handshake = true;
  WriteConf(mute.Start());
  auto mute_list = Run({"service", "list"});
  EXPECT_EQ(mute_list.status, 1);
  EXPECT_EQ(mute_list.out, "handshake failed: EOF\n");
}

// A port 65536 above the node's would reach it through the resolver's wrap-around; it is refused.
TEST_F(TevsncliTest, PortOutOfRangeIsRefused) {
  const std::string endpoint = node_.Start();
  const std::string wrapped = std::to_string(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)) + 65536);
  WriteConf("127.0.0.1:" + wrapped);
  auto got = Run({"service", "list"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out.rfind("cannot connect to local server: dial tcp: address " + wrapped + ": invalid port\n", 0), 0u)
      << got.out;
}

}  // namespace
}  // namespace tev::tevsncli
