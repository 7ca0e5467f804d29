#include "tev/cli/tevsnctl.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_node.h"
#include "tev/cli/text.h"
#include "tev/util/signals.h"

namespace tev::cli::tevsnctl {
namespace {

namespace fs = std::filesystem;
using cli::fake::FakeNode;

using fake::Outcome;

// A missing file gives an empty string, so a comparison fails instead of throwing. The
// stream-buffer iterators keep whitespace, so the final newline is compared too.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The mask drops the file type bits: a regular file with 0100600 gives 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::string PortOf(const std::string& endpoint) { return endpoint.substr(endpoint.rfind(':')); }

class TevsnctlTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("tevsnctl_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A directory left by an earlier run could hold a remembered endpoint, which the tool would
    // then use.
    fs::remove_all(root_);
    fs::create_directories(root_);
    paths_ = Paths::UnderRoot(root_);
    // SetUp does not create the parent directories, so the tool has to make them when it saves.
    endpoint_file_ = root_ / "run" / "tev" / "tevsnctl.endpoint";
    ::setenv("TEVSNCTL_ENDPOINT_FILE", endpoint_file_.c_str(), 1);
    ::setenv("TEVSNCTL_CONFIG_FILE", (root_ / "no-such.conf").c_str(), 1);
    ::unsetenv("TEVSNCTL_ENDPOINT");
    // State 2 is Stopped and 4 is Running in the tool's table.
    node_.services["svc"] = {"v1.2.3", 2};
    node_.services["running"] = {"v2.0", 4};
  }
  // The variables belong to the process and would otherwise carry over into the next test.
  void TearDown() override {
    ::unsetenv("TEVSNCTL_ENDPOINT_FILE");
    ::unsetenv("TEVSNCTL_CONFIG_FILE");
    ::unsetenv("TEVSNCTL_ENDPOINT");
  }

  // args is taken by value because argv points into its strings, which must live until App::Run
  // has returned.
  Outcome Run(std::vector<std::string> args) {
    auto argv = fake::Argv(args, "tevsnctl");
    std::ostringstream out, err;
    App app;
    app.Out = &out;
    app.Err = &err;
    int status = app.Run(static_cast<int>(argv.size()), argv.data(), paths_);
    return {status, out.str(), err.str()};
  }

  fs::path root_;
  fs::path endpoint_file_;
  Paths paths_;
  // Does not listen until a test calls Start, which leaves room to change its services and
  // behaviour first.
  FakeNode node_;
};

// The three runs build on each other: the first writes the endpoint file, the second depends on
// it, and the third saves again.
TEST_F(TevsnctlTest, ExplicitEndpointIsNormalisedAndRemembered) {
  std::string port = PortOf(node_.Start());
  // Only ":<port>" is passed, so the file content checked below shows that the host was filled in
  // before saving.
  auto first = Run({"service", "list", "--endpoint", port});
  ASSERT_EQ(first.status, 0) << first.err;
  // The name is padded to 30 columns and one blank follows, so the version starts in column 32.
  EXPECT_EQ(first.out.find("running                        v2.0\n") != std::string::npos, true) << first.out;
  EXPECT_EQ(Slurp(endpoint_file_), "127.0.0.1" + port + "\n");
  // The endpoint file and its directory are accessible to the owner only.
  EXPECT_EQ(ModeOf(endpoint_file_), 0600u);
  EXPECT_EQ(ModeOf(endpoint_file_.parent_path()), 0700u);

  // Later invocations without an endpoint use the remembered one.
  auto later = Run({"service", "stop", "running"});
  ASSERT_EQ(later.status, 0) << later.err;
  // The protobuf JSON mapping writes 64-bit integers as strings, hence the quotes around 2.
  EXPECT_EQ(later.out, "{\n  \"service_name\": \"running\",\n  \"state\": \"2\"\n}\n");

  // localhost is written as the loopback address too.
  auto local = Run({"--endpoint", "localhost" + port, "service", "list"});
  ASSERT_EQ(local.status, 0) << local.err;
  EXPECT_EQ(Slurp(endpoint_file_), "127.0.0.1" + port + "\n");
}

TEST_F(TevsnctlTest, EnvironmentEndpointCountsAsExplicit) {
  std::string endpoint = node_.Start();
  ::setenv("TEVSNCTL_ENDPOINT", endpoint.c_str(), 1);
  // No flag is given here; the non-blank variable alone makes RememberEndpoint save the address.
  auto got = Run({"service", "list"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(Slurp(endpoint_file_), endpoint + "\n");
}

// The order of the steps matters: an endpoint file left by an early step would be used before the
// node configuration and hide what the later steps test.
TEST_F(TevsnctlTest, NodeConfigurationAndFailures) {
  std::string port = PortOf(node_.Start());
  fs::path conf = root_ / "tev.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(conf) << "general:\n  mode: standalone\ncli:\n  grpc: \"" << port << "\"\n";
  ::setenv("TEVSNCTL_CONFIG_FILE", conf.c_str(), 1);
  auto from_conf = Run({"service", "list"});
  ASSERT_EQ(from_conf.status, 0) << from_conf.err;
  // Only an explicit endpoint is remembered.
  EXPECT_FALSE(fs::exists(endpoint_file_));

  // Same path as before, now with YAML that cannot be parsed. The tool must fail and not fall back
  // to the default address.
  std::ofstream(conf) << "cli: [unclosed\n";
  auto broken = Run({"service", "list"});
  EXPECT_EQ(broken.status, 1);
  // Only the prefix is compared, because the rest is the parser's wording.
  EXPECT_EQ(broken.err.rfind("error: ", 0), 0u);

  // A failed command remembers nothing.
  FakeNode gone;
  // Starting and then stopping a node yields an address where nothing listens any more.
  std::string down = gone.Start();
  gone.Stop();
  // The broken configuration is still in place but is not read, since the flag settles the
  // endpoint first.
  auto failed = Run({"--endpoint", down, "service", "list"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err.rfind("error: rpc error: code = Unavailable desc = ", 0), 0u) << failed.err;
  EXPECT_FALSE(fs::exists(endpoint_file_));

  // An unreadable remembered file fails the command.
  fs::create_directories(endpoint_file_);
  // A directory now stands at the endpoint file's path. Its read error comes out before the
  // configuration is looked at.
  auto unreadable = Run({"service", "list"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "error: read " + endpoint_file_.string() + ": is a directory\n");
}

// A port 65536 above the node's would reach it through the resolver's wrap-around; it is refused,
// from the flag and from the node configuration alike, and never remembered.
TEST_F(TevsnctlTest, PortOutOfRangeIsRefusedAndNotRemembered) {
  // substr(1) drops the colon. A node on port 50000 gives 115536, which cut to 16 bits would be
  // 50000 again and reach the running node.
  const std::string wrapped = std::to_string(std::stoi(PortOf(node_.Start()).substr(1)) + 65536);
  const std::string want = "error: dial tcp: address " + wrapped + ": invalid port\n";
  auto flag = Run({"--endpoint", "127.0.0.1:" + wrapped, "service", "list"});
  EXPECT_EQ(flag.status, 1);
  EXPECT_EQ(flag.err, want);
  EXPECT_FALSE(fs::exists(endpoint_file_));

  fs::path conf = root_ / "tev.conf";
  // The short form goes through the same normalisation as a flag and must end in the same error
  // text.
  std::ofstream(conf) << "cli:\n  grpc: \":" << wrapped << "\"\n";
  ::setenv("TEVSNCTL_CONFIG_FILE", conf.c_str(), 1);
  auto fromConf = Run({"service", "list"});
  EXPECT_EQ(fromConf.status, 1);
  EXPECT_EQ(fromConf.err, want);
}

// The answer is printed as it comes; status 0 only when it carries no error.
TEST_F(TevsnctlTest, ServiceCommandsPrintFrames) {
  std::string endpoint = node_.Start();
  fs::path conf = root_ / "svc.conf";
  std::ofstream(conf) << "a: 1\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"service", "start", "svc", "--config-file", conf.string()}, 0,
       "{\n  \"service_name\": \"svc\",\n  \"state\": \"4\"\n}\n"},
      {{"service", "start", "svc", "--config", "x"}, 1,
       "{\n  \"service_name\": \"svc\",\n  \"state\": \"4\",\n  \"err\": \"state not allowed\"\n}\n"},
      {{"service", "restart", "svc", "--config", "broken"}, 1,
       "{\n  \"service_name\": \"svc\",\n  \"state\": \"5\",\n  \"err\": \"failed to start service: broken config\"\n}\n"},
      {{"service", "stop", "ghost"}, 1,
       "{\n  \"service_name\": \"ghost\",\n  \"state\": \"5\",\n  \"err\": \"service ghost not found\"\n}\n"},
      {{"service", "op", "running", "--command", "fail"}, 1, ""},
      {{"service", "configop", "update", "running", "--old-param", "a", "--new-param", "b"}, 0, ""},
      {{"service", "configop", "delete", "ghost", "--param", "a"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--endpoint", endpoint});
    auto got = Run(args);
    EXPECT_EQ(got.status, c.status) << args[1] << " " << args[2];
    EXPECT_EQ(got.err, "") << "the answer says it all";
    if (!c.out.empty()) {
      EXPECT_EQ(got.out, c.out);
    }
  }
  EXPECT_EQ(node_.Commands().at(0).service_params(), "a: 1\n");

  auto op = Run({"--endpoint", endpoint, "service", "op", "running", "--command", "say", "--params", "hi"});
  ASSERT_EQ(op.status, 0) << op.err;
  std::regex reply(R"(\{
  "request_id": "[0-9a-f-]{36}",
  "service_response": "say:hi"
\}
)");
  EXPECT_TRUE(std::regex_match(op.out, reply)) << op.out;

  auto add = Run({"--endpoint", endpoint, "service", "configop", "add", "running", "--param", "a,b", "--param", "c"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("\"service_response\": \"ADD_OPS[a,b][c]\""), std::string::npos) << add.out;

  auto update = Run({"--endpoint", endpoint, "service", "configop", "update", "running", "--old-param", "a",
                     "--new-param", "b"});
  EXPECT_NE(update.out.find("\"service_response\": \"UPDATE_OP[a][b]\""), std::string::npos) << update.out;

  auto del = Run({"--endpoint", endpoint, "service", "configop", "delete", "ghost", "--param", "a"});
  EXPECT_EQ(del.status, 1);
  EXPECT_NE(del.out.find("\"service_error\": \"service ghost not found\""), std::string::npos) << del.out;

  auto reload = Run({"--endpoint", endpoint, "service", "reload", "running"});
  ASSERT_EQ(reload.status, 0) << reload.err;
  EXPECT_NE(reload.out.find("\"service_response\": \"reloaded running\""), std::string::npos) << reload.out;
  EXPECT_EQ(node_.Commands().back().tev_command(), "RELOAD");
  EXPECT_EQ(node_.Commands().back().id().size(), 36u);
  // One-shot commands decline the node's messages.
  EXPECT_EQ(node_.MessagesMetadata(), std::vector<std::string>(node_.Streams(), "off"));
}

// A failed answer does not remember the endpoint it came from, like any failed command.
TEST_F(TevsnctlTest, FailedAnswerDoesNotRememberTheEndpoint) {
  const std::string endpoint = node_.Start();
  EXPECT_EQ(Run({"--endpoint", endpoint, "service", "stop", "ghost"}).status, 1);
  EXPECT_FALSE(fs::exists(endpoint_file_));
}

// The node is really listening, so a check made too late would show up as an opened stream in the
// count at the end.
TEST_F(TevsnctlTest, InputChecksComeFirst) {
  std::string endpoint = node_.Start();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"service", "start"}, "error: accepts 1 arg(s), received 0\n"},
      {{"service", "stop", "a", "b"}, "error: accepts 1 arg(s), received 2\n"},
      {{"service", "start", "svc"}, "error: one of --config-file or --config is required\n"},
      {{"service", "restart", "svc", "--config", "a", "--config-file", "b"},
       "error: --config-file and --config are mutually exclusive\n"},
      {{"service", "configop", "add", "svc"}, "error: at least one --param is required\n"},
      {{"service", "configop", "delete", "svc"}, "error: at least one --param is required\n"},
      {{"service", "configop", "update", "svc", "--new-param", "b"}, "error: --old-param and --new-param are required\n"},
      {{"service", "list", "--bogus"}, "error: unknown flag: --bogus\n"},
      {{"rpc", "call", "Stream"}, "error: Stream uses client streaming, which this CLI does not support yet\n"},
      {{"rpc", "describe", "nope"}, "error: method \"nope\" not found on tev_local.ServiceNode\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    // Every case names its endpoint explicitly, so the missing file at the end shows that failed
    // commands save nothing.
    args.insert(args.end(), {"--endpoint", endpoint});
    auto got = Run(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, c.err);
    // Errors go to Err alone, and no partial output may come before them.
    EXPECT_EQ(got.out, "");
  }
  // Covers all the cases together, including the rpc call that is refused for its client
  // streaming.
  EXPECT_EQ(node_.Streams(), 0);
  EXPECT_FALSE(fs::exists(endpoint_file_));
}

TEST_F(TevsnctlTest, MessagesAndHandshakeProblems) {
  tev_local::SendMessageRequest message;
  message.set_service_name("svc");
  message.set_message_type("alarm");
  message.set_message("disk full");
  node_.messages = {message};
  node_.end_after_messages = true;
  auto got = Run({"--endpoint", node_.Start(), "service", "messages"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\n  \"service_name\": \"svc\",\n  \"message_type\": \"alarm\",\n  \"message\": \"disk full\"\n}\n");
  // The follower asks for the node's messages.
  EXPECT_EQ(node_.MessagesMetadata(), std::vector<std::string>{""});

  FakeNode quiet;
  quiet.silent = true;
  auto timed_out = Run({"--endpoint", quiet.Start(), "--timeout", "300ms", "service", "messages"});
  EXPECT_EQ(timed_out.status, 1);
  EXPECT_EQ(timed_out.err, "error: rpc error: code = DeadlineExceeded desc = context deadline exceeded\n");

  FakeNode odd;
  odd.send_node_info = false;
  auto unexpected = Run({"--endpoint", odd.Start(), "service", "list"});
  EXPECT_EQ(unexpected.status, 1);
  EXPECT_EQ(unexpected.err, "error: unexpected first message from server\n");

  FakeNode empty;
  auto none = Run({"--endpoint", empty.Start(), "service", "list"});
  EXPECT_EQ(none.out, "no services loaded\n");
}

// --count ends the follower after that many messages; SIGINT or SIGTERM end it at once. Both are
// successes, while the stream is still open.
TEST_F(TevsnctlTest, MessagesEndAfterCountOrOnSignal) {
  for (int i = 0; i < 3; ++i) {
    tev_local::SendMessageRequest message;
    message.set_service_name("svc");
    message.set_message_type("n");
    message.set_message(std::to_string(i));
    node_.messages.push_back(message);
  }
  const std::string endpoint = node_.Start();
  auto two = Run({"--endpoint", endpoint, "service", "messages", "--count", "2"});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(two.out, "{\n  \"service_name\": \"svc\",\n  \"message_type\": \"n\",\n  \"message\": \"0\"\n}\n"
                     "{\n  \"service_name\": \"svc\",\n  \"message_type\": \"n\",\n  \"message\": \"1\"\n}\n");

  // A listener that never speaks HTTP/2: the follower is still waiting for the handshake.
  const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(mute, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string mute_at = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::pair<int, bool> rounds[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}};  // true: in the handshake
  for (const auto& [sig, in_handshake] : rounds) {
    SCOPED_TRACE(sig);
    FakeNode quiet;
    quiet.silent = true;
    const std::string at = in_handshake ? mute_at : quiet.Start();
    Outcome interrupted{};
    std::thread follower([&] { interrupted = Run({"--endpoint", at, "--timeout", "120s", "service", "messages"}); });
    // Delivered once the follower subscribes to the signals, before or after its stream opens.
    while (!util::SignalHub::Instance().Raise(sig)) std::this_thread::yield();
    follower.join();
    EXPECT_EQ(interrupted.status, 0) << interrupted.err;
    EXPECT_EQ(interrupted.err, "");
  }
  ::close(mute);
}

TEST_F(TevsnctlTest, ListAsTable) {
  node_.services["a-much-longer-service-name"] = {"v10.1.2-3", 5};
  node_.services["odd"] = {"v1.0", 9};
  // A state push that overtakes the snapshot still names the service's state.
  tev_local::MessageFromSlave push;
  push.mutable_service_state()->set_service_name("svc");
  push.mutable_service_state()->set_state(3);
  node_.pushes_before_snapshot.push_back(push);
  const std::string endpoint = node_.Start();

  auto table = Run({"--endpoint", endpoint, "service", "list", "-o", "table"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "NAME                         STATE      VERSION\n"
            "a-much-longer-service-name   Error      v10.1.2-3\n"
            "odd                          9          v1.0\n"
            "running                      Running    v2.0\n"
            "svc                          Starting   v1.2.3\n");

  // The default output is unchanged: name in 30 columns and version, one line per service.
  auto plain = Run({"--endpoint", endpoint, "service", "list"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find(PadRight("running", 30) + " v2.0\n"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("NAME"), std::string::npos);

  auto json = Run({"--endpoint", endpoint, "service", "list", "-o", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"([
  {
    "name": "a-much-longer-service-name",
    "state": 5,
    "state_name": "Error",
    "version": "v10.1.2-3"
  },
  {
    "name": "odd",
    "state": 9,
    "state_name": "9",
    "version": "v1.0"
  },
  {
    "name": "running",
    "state": 4,
    "state_name": "Running",
    "version": "v2.0"
  },
  {
    "name": "svc",
    "state": 3,
    "state_name": "Starting",
    "version": "v1.2.3"
  }
]
)");
  auto yaml = Run({"--endpoint", endpoint, "service", "list", "--output", "yaml"});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  EXPECT_EQ(yaml.out.rfind("- name: \"a-much-longer-service-name\"\n  state: 5\n  state_name: Error\n"
                           "  version: \"v10.1.2-3\"\n- name: \"odd\"\n",
                           0),
            0u)
      << yaml.out;

  // Refused before any node is contacted: the port below has no listener.
  auto wrong = Run({"--endpoint", "127.0.0.1:1", "service", "list", "--output", "xml"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "error: unknown output format \"xml\": use table, json or yaml\n");

  FakeNode empty;
  auto none = Run({"--endpoint", empty.Start(), "service", "list", "-o", "table"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no services loaded\n");
  auto none_json = Run({"--endpoint", empty.Start(), "service", "list", "-o", "json"});
  EXPECT_EQ(none_json.out, "[]\n");
}

TEST_F(TevsnctlTest, StatusOfOneService) {
  // A state push that overtakes the snapshot still names the service's state.
  tev_local::MessageFromSlave push;
  push.mutable_service_state()->set_service_name("svc");
  push.mutable_service_state()->set_state(3);
  node_.pushes_before_snapshot.push_back(push);
  const std::string endpoint = node_.Start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"running"}, 0, "name:    running\nstate:   Running (4)\nversion: v2.0\nloaded:  yes\n"},
      {{"svc"}, 0, "name:    svc\nstate:   Starting (3)\nversion: v1.2.3\nloaded:  yes\n"},
      {{"ghost"}, 1, "name:    ghost\nstate:   NotLoaded (0)\nversion: \nloaded:  no\n"},
      {{"running", "-o", "table"}, 0, "NAME      STATE     VERSION   LOADED\nrunning   Running   v2.0      yes\n"},
      {{"running", "-o", "json"}, 0,
       "{\n  \"name\": \"running\",\n  \"state\": 4,\n  \"state_name\": \"Running\",\n  \"version\": \"v2.0\",\n"
       "  \"loaded\": true\n}\n"},
      {{"ghost", "-o", "json"}, 1,
       "{\n  \"name\": \"ghost\",\n  \"state\": 0,\n  \"state_name\": \"NotLoaded\",\n  \"version\": \"\",\n"
       "  \"loaded\": false\n}\n"},
      {{"running", "-o", "yaml"}, 0,
       "name: \"running\"\nstate: 4\nstate_name: Running\nversion: \"v2.0\"\nloaded: true\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--endpoint", endpoint, "service", "status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto got = Run(args);
    EXPECT_EQ(got.status, c.status) << c.args[0];
    EXPECT_EQ(got.out, c.out) << c.args[0];
    EXPECT_EQ(got.err, "");
  }
  auto missing = Run({"--endpoint", endpoint, "service", "status"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: accepts 1 arg(s), received 0\n");
}

TEST_F(TevsnctlTest, ConfigCheckReadsOnlyTheFile) {
  // A broken endpoint source would fail every node command; the check never resolves one.
  std::ofstream(root_ / "broken.yaml") << "cli: [\n";
  ::setenv("TEVSNCTL_CONFIG_FILE", (root_ / "broken.yaml").c_str(), 1);
  const fs::path good = root_ / "good.conf";
  std::ofstream(good) << "general:\n  mode: standalone\n";
  // An explicit endpoint would be saved after a successful command. That no file appears shows
  // that this command skips both hooks.
  auto ok = Run({"--endpoint", ":1", "config", "check", "--file", good.string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "config file " + good.string() + " is valid\n");
  EXPECT_FALSE(fs::exists(endpoint_file_)) << "an endpoint was remembered";

  const fs::path bad = root_ / "bad.conf";
  // Three separate problems: the mode is matched by exact case, the timeout must be positive, and
  // the log level is unknown. One run has to report all of them.
  std::ofstream(bad) << "general:\n  mode: Standalone\nservice:\n  timeout: 0\nlog:\n  api_log: {level: loud}\n";
  auto failed = Run({"config", "check", "-f", bad.string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out,
            "Failed to get config due to: invalid mode Standalone\n"
            "Failed to get config due to: service.timeout must be greater than 0\n"
            "Failed to init log due to: not a valid log level: \"loud\"\n");
  // The single problems go to Out, while Err gets only the summary with their count.
  EXPECT_EQ(failed.err, "error: config file " + bad.string() + " is not valid (3 problem(s))\n");

  // Without --file: tev.conf where the daemon looks first.
  auto missing = Run({"config", "check"});
  // SetUp did not put a tev.conf in place, so the search comes up empty. The copy made below turns
  // the same command into a success.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Failed to get config due to: config file not found\n");
  fs::create_directories(paths_.config_dir);
  fs::copy_file(good, paths_.config_dir / "tev.conf");
  auto found = Run({"config", "check"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, "config file " + (paths_.config_dir / "tev.conf").string() + " is valid\n");
}

TEST_F(TevsnctlTest, RpcAndVersion) {
  // node_ is never started here: the method list comes from the compiled-in descriptors and needs
  // no connection.
  auto list = Run({"rpc", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Stream\tbidi-stream\ttev_local.MessageFromMaster -> tev_local.MessageFromSlave\n");
  auto version = Run({"--version"});
  // Has to be updated together with tev::kVersionText.
  EXPECT_EQ(version.out, "tevsnctl version v26.9.143\n");
  auto help = Run({"--help"});
  // Only the beginning is compared, up to the usage heading, so new commands and flags do not
  // break the test.
  EXPECT_EQ(help.out.rfind("tevsnctl talks directly to one TEV Service Node gRPC API.\n\n"
                           "This CLI is intended for node-local maintenance and test coverage. It does not\n"
                           "use TEV Controller user tokens.\n\nUsage:\n",
                           0),
            0u)
      << help.out;
}

}  // namespace
}  // namespace tev::cli::tevsnctl
