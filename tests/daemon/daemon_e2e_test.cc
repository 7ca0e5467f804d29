// tevsnd as an operator runs it: started in a directory holding config/tev.conf, reporting to the
// service manager's notification socket, stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "stream_client.h"

using namespace tev_daemon_test;

namespace {

// Runs the real daemon under a temporary root and judges it from outside, by the datagrams on the
// notification socket, its logs, its exit status and TCP connections. A test first writes the
// configuration and whatever plugins it needs, because Start launches the daemon at once. It then
// reads the notifications in the order they were sent, signals pid_ unless the daemon ends by
// itself, and collects the exit with WaitExit. Tests that start the daemon repeatedly keep one
// socket and one root across runs, so an unread datagram, a plugin or a log is still there for the
// next run.
TEST_F(DaemonTest, StandaloneStartsReadyAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    WriteConf(StandaloneConf());
    // The second signal's pass finds the plugin of the first still in place. Copying again would
    // throw, because fs::copy_file without options treats an existing target as an error.
    if (!fs::exists(root_ / "usr/local/tev/servicenode/services/example.so")) InstallExamplePlugin();
    Start();
    EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");

    const fs::path runtime = LogFile("tev_runtime.log");
    // Waiting for this line comes before the single read of the log below, since the daemon writes
    // while the test runs and a read made too early could miss the lines looked for.
    EXPECT_TRUE(WaitForText(runtime, "node is on standalone mode, starting local grpc..."));
    const std::string log = ReadFile(runtime);
    EXPECT_NE(log.find("Welcome to TEV Service Node, read the full log at: /var/log/tev/servicenode"), std::string::npos);
    // StandaloneConf gives no node_name, which is what brings up the hostname fallback and its
    // warning.
    EXPECT_NE(log.find("node name not set in conf file, so using hostname ["), std::string::npos);
    // The runtime stream also goes to the console: info to stdout, the warning to stderr.
    EXPECT_NE(ReadFile(root_ / "stdout").find("Welcome to TEV Service Node"), std::string::npos);
    EXPECT_NE(ReadFile(root_ / "stderr").find("node name not set in conf file"), std::string::npos);

    ASSERT_EQ(::kill(pid_, sig), 0);
    EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
    // WaitExit reports death by signal as 128 plus the number, so 143 for SIGTERM or 130 for
    // SIGINT. A zero therefore proves that the daemon handled the signal and returned normally.
    EXPECT_EQ(WaitExit(30s), 0);
    const std::string after = ReadFile(runtime);
    EXPECT_NE(after.find("receive end signal"), std::string::npos);
    EXPECT_NE(after.find("TEV service clean up finished, Bye~"), std::string::npos);
  }
}

// Under systemd, standard error is the journal's stream (JOURNAL_STREAM names its device and
// inode): every line there carries its priority, the configuration failure included, while
// standard output, another file here, stays as it is.
TEST_F(DaemonTest, LinesToTheJournalCarryTheirPriority) {
  const auto streamOf = [](const fs::path& file) {
    std::ofstream{file};  // the daemon's redirection keeps this inode (O_TRUNC)
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  env_.emplace_back("JOURNAL_STREAM", streamOf(root_ / "stderr"));
  streamOf(root_ / "stdout");

  WriteConf(StandaloneConf());
  InstallExamplePlugin();
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
  const std::string err = ReadFile(root_ / "stderr");
  EXPECT_EQ(err.rfind("<4>[tev][WARN ][", 0), 0u) << err;
  EXPECT_NE(err.find("node name not set in conf file"), std::string::npos) << err;
  const std::string out = ReadFile(root_ / "stdout");
  EXPECT_EQ(out.rfind("[tev][INFO ][", 0), 0u) << out;
  EXPECT_EQ(out.find('<'), std::string::npos) << out;

  WriteConf("general:\n  mode: standalon\n");
  Start();
  EXPECT_EQ(WaitExit(30s), 1);
  const std::string failed = ReadFile(root_ / "stderr");
  EXPECT_TRUE(std::regex_match(failed, std::regex(R"(^<3>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to get config due to: invalid mode standalon\n$)")))
      << failed;
}

// Nine levels of nine aliases: 9^9 values once expanded, from a few hundred bytes.
std::string AliasBomb() {
  // The bottom level holds nine plain strings and carries the anchor that the next level refers
  // to.
  std::string text = "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Levels go upwards because a YAML alias must follow its anchor. At 'b' the line becomes "b: &b
  // [*a,*a,...]" and stands for 81 strings. Each further level multiplies by nine, up to
  // 387,420,489 at 'i'.
  for (char level = 'b'; level <= 'i'; ++level) {
    text += std::string(1, level) + ": &" + std::string(1, level) + " [";
    for (int i = 0; i < 9; ++i) text += (i ? ",*" : "*") + std::string(1, static_cast<char>(level - 1));
    text += "]\n";
  }
  return text;
}

// Goes through the rejected configurations one by one, with a fresh daemon for each. The daemon
// has to exit by itself here, so no signal is sent.
TEST_F(DaemonTest, BadConfigurationExitsOneWithTheReason) {
  struct Case {
    const char* name;
    std::optional<std::string> conf;  // nullopt: no file at all
    // Looked for as a substring of the error line, so a case may give just the stable part of a
    // message, as "wrong type" does with the key's name.
    std::string reason;
  };
  // Several values sit right at a limit. A rotation size of 8796093022208 MB is 2^43, and times
  // 2^20 bytes that makes 2^63, one more than a signed 64-bit integer holds; one megabyte less
  // still fits. The huge file is 2,097,152 '#' characters, twice the size limit, and being one
  // YAML comment it gives the parser nothing else to object to. The two octal cases differ in
  // kind: "0x644" does not parse, while "0666" parses and is refused for its write bits.
  const Case cases[] = {
      {"missing file", std::nullopt, "config file not found"},
      {"unknown mode", "general:\n  mode: bogus\n", "invalid mode bogus"},
      {"unparsable yaml", "general: [\n", "config file format invalid: "},
      {"wrong type", "general:\n  mode: standalone\ncontroller:\n  max_retry: many\n", "max_retry"},
      {"bad octal mode", "general:\n  mode: standalone\nservice:\n  config_file_mode: \"0x644\"\n",
       "service.config_file_mode \"0x644\" is not a valid octal mode: "},
      {"world-writable mode", "general:\n  mode: standalone\nservice:\n  config_file_mode: \"0666\"\n",
       "service.config_file_mode \"0666\" must not be group- or world-writable"},
      {"bad keepalive", "general:\n  mode: standalone\ngrpc:\n  cli:\n    keepalive:\n      time: 1\n      min_time: 5\n",
       "grpc.cli.keepalive.min_time (5s) must not exceed keepalive.time (1s)"},
      {"bad size", "general:\n  mode: standalone\ngrpc:\n  cli:\n    max_recv_msg_size: 4096\n",
       "grpc.cli.max_recv_msg_size must be between 1 and 2047 MB, got 4096"},
      {"yaml alias bomb", "general:\n  mode: standalone\n" + AliasBomb(),
       "config file too large: yaml: document expands to more than 1000000 values"},
      {"huge file", "general:\n  mode: standalone\n" + std::string(2 << 20, '#'),
       "config file too large: config/tev.conf is larger than 1048576 bytes"},
      {"rotation that never ends", "general:\n  mode: standalone\nlog:\n  rotate:\n    file_num: 9223372036854775807\n",
       "log.rotate.file_num must be between 0 and 10000, got 9223372036854775807"},
      {"rotation size overflowing bytes", "general:\n  mode: standalone\nlog:\n  rotate:\n    file_size: 8796093022208\n",
       "log.rotate.file_size must be between 0 and 8796093022207 MB, got 8796093022208"},
      {"negative rotation size", "general:\n  mode: standalone\nlog:\n  rotate:\n    file_size: -1\n",
       "log.rotate.file_size must be between 0 and 8796093022207 MB, got -1"},
      {"metrics off the loopback", "general:\n  mode: standalone\nmetrics:\n  listen: 0.0.0.0:9464\n",
       "metrics.listen \"0.0.0.0:9464\" must be a loopback address with a port"},
  };
  // Because '.' does not match a newline and regex_match must cover the whole text, stderr has to
  // hold exactly one timestamped line. A second line of output fails the match.
  const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to get config due to: .*\n$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that a case without a conf really runs with none.
    fs::remove_all(work_ / "config");
    if (c.conf) WriteConf(*c.conf);
    Start();
    // The status must be exactly 1: the child uses 127 when it cannot change directory or start
    // the shell, and that must not pass for a rejected configuration.
    EXPECT_EQ(WaitExit(30s), 1);
    // Start truncates this file on opening it, so it holds the output of the current case alone.
    const std::string err = ReadFile(root_ / "stderr");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // A short wait is enough, since the process has already exited and anything it sent would be
    // queued by now.
    EXPECT_EQ(notify_.Receive(100ms), std::nullopt);  // nothing reported before the config
  }
}

// --help, -h and --version print and end the program before anything is read; any other argument
// is a usage error, also before anything is read. With a configuration, a plugin and a free port
// at hand, nothing is logged, loaded, bound or reported.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST_F(DaemonTest, ArgumentsAreHandledBeforeAnythingIsRead) {
  WriteConf(StandaloneConf());
  InstallExamplePlugin();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or the first line
    std::string err;  // first line
  };
  const std::string usage = "Usage: tevsnd [--help | --version]";
  const Case cases[] = {
      {{"--version"}, 0, "tevsnd version v26.9.143\n", ""},
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--bogus"}, 2, "", "tevsnd: unknown argument \"--bogus\""},
      {{"start"}, 2, "", "tevsnd: unknown argument \"start\""},
      {{"--version", "extra"}, 2, "", "tevsnd: unknown argument \"extra\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Start(-1, c.args);
    EXPECT_EQ(WaitExit(30s), c.status);
    const std::string out = ReadFile(root_ / "stdout");
    const std::string err = ReadFile(root_ / "stderr");
    if (c.out.ends_with("\n")) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_EQ(out.substr(0, out.find('\n')), c.out);
    }
    EXPECT_EQ(err.substr(0, err.find('\n')), c.err);
    // No log directory, no plugin loaded, no notification, no listener.
    EXPECT_FALSE(fs::exists(root_ / "var/log/tev")) << "the logs were set up";
    EXPECT_EQ(notify_.Receive(100ms), std::nullopt);
    EXPECT_FALSE(CanConnect(port_));
  }
  const std::string help = [&] {
    Start(-1, {"--help"});
    WaitExit(30s);
    return ReadFile(root_ / "stdout");
  }();
  EXPECT_NE(help.find("\nExit Status:\n  0   orderly stop"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  3   the local stream could not listen on cli.grpc"), std::string::npos) << help;
}

// A failed bind queues a stop request; readiness is still declared, then the node stops in
// order and ends with status 3, so a service manager restarts it (a configuration failure ends
// with 1). A port out of range fails the same way: the resolver would take it modulo 65536.
TEST_F(DaemonTest, ListenFailureShutsDownInOrder) {
  // Hold the port so the local server cannot bind it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  struct Case {
    std::string address;
    std::string reason;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port_), "failed to listen: listen tcp 127.0.0.1:" + std::to_string(port_)},
      {"127.0.0.1:99999999", "failed to listen: listen tcp: address 99999999: invalid port"},
      {"127.0.0.1:65536", "failed to listen: listen tcp: address 65536: invalid port"},
  };
  InstallExamplePlugin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    WriteConf("general:\n  mode: standalone\ncli:\n  grpc: " + c.address + "\n");
    Start();
    EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
    EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
    EXPECT_EQ(WaitExit(30s), 3);
    const std::string log = ReadFile(LogFile("tev_runtime.log"));
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("grpc connection failed"), std::string::npos);
    EXPECT_NE(log.find("TEV service clean up finished, Bye~"), std::string::npos);
    fs::remove(LogFile("tev_runtime.log"));
  }
  ::close(holder);
}

// SetUp creates just the work directory and no plugin is installed here, so the services path does
// not exist. An existing but empty directory is a different case and leads to readiness.
TEST_F(DaemonTest, MissingServicesDirectoryEndsAfterCleanUp) {
  WriteConf("general:\n  mode: standalone\n  node_name: edge-7\ncli:\n  grpc: 127.0.0.1:" + std::to_string(port_) + "\n");
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(WaitExit(30s), 0);
  // The daemon is gone by now, so silence means that it sent nothing after the starting status.
  EXPECT_EQ(notify_.Receive(200ms), std::nullopt);  // never ready, no stopping
  const std::string log = ReadFile(LogFile("tev_runtime.log"));
  EXPECT_NE(log.find("fail to load services due to: "), std::string::npos);
  EXPECT_NE(log.find("TEV service clean up finished, Bye~"), std::string::npos);
  EXPECT_EQ(log.find("node name not set"), std::string::npos);  // the name was given
}


TEST_F(DaemonTest, BarePortListensOnEveryAddress) {
  WriteConf("general:\n  mode: standalone\ncli:\n  grpc: \":" + std::to_string(port_) + "\"\n");
  // An empty directory is enough to reach readiness, so this test needs no plugin.
  fs::create_directories(root_ / "usr/local/tev/servicenode/services");
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "local server start"));
  EXPECT_TRUE(CanConnect(port_));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
  // Read after the exit, when the log is complete, to show that the form without a host was not
  // taken for a failed listen.
  EXPECT_EQ(ReadFile(LogFile("tev_runtime.log")).find("grpc connection failed"), std::string::npos);
}

TEST_F(DaemonTest, ClusterWithoutControllerNeverReadyAndStopsQuietly) {
  // Cluster mode needs its TLS material at the default locations.
  const fs::path cert = root_ / "etc/tev/servicenode/cert";
  fs::create_directories(cert);
  // Makes a self-signed certificate with an unencrypted key, and -subj keeps openssl from
  // prompting. Being self-signed, the certificate can also stand as its own authority, which is
  // why it is copied as the controller's CA below.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=tev-node -keyout " +
                          (cert / "node.key").string() + " -out " + (cert / "node.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::copy_file(cert / "node.pem", cert / "controller-ca.crt");
  fs::create_directories(root_ / "usr/local/tev/servicenode/services");
  fs::copy_file(EXAMPLE_PLUGIN_PATH, root_ / "usr/local/tev/servicenode/services/example.so");
  // Nothing listens on the controller's port.
  WriteConf("general:\n  mode: cluster\n  node_name: edge-1\ncontroller:\n  address: 127.0.0.1:" +
            std::to_string(port_) + "\n");
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  // The signal must reach a daemon that is already trying to register. Sent earlier, it would test
  // a stop during start-up instead.
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "node is on cluster mode, registering to controller..."));
  EXPECT_EQ(notify_.Receive(500ms), std::nullopt);  // no readiness without a registration
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
  // Unlike a standalone node, this one was never declared ready, and its stop shows in the log
  // alone.
  EXPECT_EQ(notify_.Receive(200ms), std::nullopt);  // and no stopping notification either
  const std::string log = ReadFile(LogFile("tev_runtime.log"));
  EXPECT_NE(log.find("receive end signal"), std::string::npos);
  EXPECT_NE(log.find("TEV service clean up finished, Bye~"), std::string::npos);
}

TEST_F(DaemonTest, PortZeroServesOnTheLoggedPort) {
  fs::create_directories(root_ / "usr/local/tev/servicenode/services");
  WriteConf("general:\n  mode: standalone\ncli:\n  grpc: 127.0.0.1:0\n");
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  // Read without waiting: the line with the chosen port has to be in the log by the time READY=1
  // arrives.
  const std::string log = ReadFile(LogFile("tev_runtime.log"));
  // The match holds iterators into log, so log must stay alive and unchanged while m is in use.
  // The regex itself may be a temporary.
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(log, found, std::regex(R"(local server listening on port (\d+) \(127\.0\.0\.1:0 configured\))"));
    return found;
  }();
  // Size 2 is the whole match plus the port group. Without a match the size is 0, and std::stoi on
  // the empty group below would throw.
  ASSERT_EQ(m.size(), 2u) << log;
  EXPECT_TRUE(CanConnect(std::stoi(m[1].str())));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

// READY=1 promises a listening local stream: a client that connects the instant it arrives is
// never refused.
TEST_F(DaemonTest, ReadyMeansTheLocalStreamAcceptsConnections) {
  WriteConf(StandaloneConf());
  fs::create_directories(root_ / "usr/local/tev/servicenode/services");
  // A gap between the notification and the listen would be a matter of timing, so one success
  // proves little. The start is repeated twenty times, with a single connection attempt each time.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    Start();
    ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
    EXPECT_TRUE(CanConnect(port_));
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(WaitExit(30s), 0);
    // Takes the datagram off the shared socket. Left there, it would be the first thing the next
    // run receives in place of the starting status.
    notify_.Receive(1s);  // the stopping notification
  }
}

// Standard output is a pipe whose reader is gone: every console line fails with EPIPE, and the
// daemon goes on and stops as usual.
TEST_F(DaemonTest, ClosedStandardOutputIsNoSignalDeath) {
  WriteConf(StandaloneConf());
  InstallExamplePlugin();
  int pipeFds[2];
  // The read end is closed before Start forks. Otherwise the child would inherit it, the pipe
  // would still have a reader and writes would not fail.
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);
  Start(pipeFds[1]);
  ::close(pipeFds[1]);
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  EXPECT_TRUE(CanConnect(port_));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
  // Death by SIGPIPE, signal 13, would show here as 141.
  EXPECT_EQ(WaitExit(30s), 0);
  EXPECT_NE(ReadFile(LogFile("tev_runtime.log")).find("TEV service clean up finished, Bye~"), std::string::npos);
}

// SIGTERM while a plugin's operation never returns: the daemon stops taking commands, gives the
// operation service.timeout, leaves the busy service as it is and exits.
TEST_F(DaemonTest, StopsWithinTheBoundWhileAnOperationNeverReturns) {
  // With a limit of 2 seconds, the two waits in the shutdown come to about 4 seconds.
  WriteConf(StandaloneConf() + "service:\n  timeout: 2\nlog:\n  runtime_log:\n    level: debug\n");
  const fs::path dir = root_ / "usr/local/tev/servicenode/services";
  fs::create_directories(dir);
  fs::copy_file(HANGOP_PLUGIN_PATH, dir / "hang.so");
  Start();
  ASSERT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  ASSERT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");

  tev::nodeapi::testing::StreamClient client(port_);
  client.Open(1);
  auto started = client.Call(tev::nodeapi::testing::Command("START", "hang", "c"));
  ASSERT_TRUE(started && started->has_service_state());
  ASSERT_EQ(started->service_state().state(), 4);
  // Sent without waiting for a reply, as none will come. Call would hold up the test here.
  ASSERT_TRUE(client.Send(tev::nodeapi::testing::Operation("hang", "echo", "never answered", "stuck")));
  // Makes sure the operation is under way before the signal. If it were still queued, the shutdown
  // might find nothing busy to wait for.
  ASSERT_TRUE(WaitForText(LogFile("tev_runtime.log"), "applying service hang operation ..."));

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(notify_.Receive(30s), "STOPPING=1\nSTATUS=Shutting down...\n");
  // The bound is twice the time limit (commands, then the busy record) and a little more.
  EXPECT_EQ(WaitExit(60s), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  // Puts the measured time in the test report. It is not compared with a limit; the wait above
  // sets the hard bound.
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const std::string log = ReadFile(LogFile("tev_runtime.log"));
  // The two messages belong to the two waits, first for the command and then for the service that
  // the command keeps busy.
  EXPECT_NE(log.find("standalone server: commands still running after 2s, left behind"), std::string::npos) << log;
  EXPECT_NE(log.find("service hang still busy in a plugin call after 2s, left as it is"), std::string::npos) << log;
  EXPECT_NE(log.find("TEV service clean up finished, Bye~"), std::string::npos);
}

TEST_F(DaemonTest, EmptyServicesDirectoryIsNoFailure) {
  WriteConf(StandaloneConf());
  fs::create_directories(root_ / "usr/local/tev/servicenode/services");
  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

TEST_F(DaemonTest, UnloadablePluginFilesAreRefusedAndTheOthersLoad) {
  WriteConf(StandaloneConf());
  InstallExamplePlugin();
  const fs::path dir = root_ / "usr/local/tev/servicenode/services";
  // Group-writable by root's group is no risk: the good plugin loads so.
  fs::permissions(dir / "example.so", fs::perms(0775));
  // Giving the file to root needs root rights, so the test has to run as root.
  ASSERT_EQ(::chown((dir / "example.so").c_str(), 0, 0), 0);
  // What an interrupted copy leaves: the ELF headers without the code they describe.
  WriteFile(dir / "truncated.so", ReadFile(EXAMPLE_PLUGIN_PATH).substr(0, 4096));
  // Opening a FIFO for reading blocks until a writer appears. Its mode of 0644 would pass the
  // permission rules, so the file type is the reason left for refusing it.
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0644), 0);
  fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "worldwritable.so");
  fs::permissions(dir / "worldwritable.so", fs::perms(0666));
  fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "groupwritable.so");
  fs::permissions(dir / "groupwritable.so", fs::perms(0775));
  // The mode is the same 0775 as that of the accepted plugin, and the contents are identical. Only
  // the group differs, so the refusal must come from the group.
  ASSERT_EQ(::chown((dir / "groupwritable.so").c_str(), 0, 65534), 0);

  Start();
  EXPECT_EQ(notify_.Receive(30s), "STATUS=Starting TEV Service Node...\n");
  // Before, the truncated file killed the daemon with SIGBUS and the FIFO blocked it for good.
  EXPECT_EQ(notify_.Receive(30s), "READY=1\nSTATUS=TEV Service Node ready\n");
  const fs::path runtime = LogFile("tev_runtime.log");
  ASSERT_TRUE(WaitForText(runtime, "node is on standalone mode, starting local grpc..."));
  // WaitExit keeps pid_ when it times out, so the daemon can still be signalled below.
  EXPECT_EQ(WaitExit(500ms), std::nullopt) << "the daemon should still run";

  const std::string log = ReadFile(runtime);
  // Paths as the daemon logs them, without the temporary root in front.
  const std::string services = "/usr/local/tev/servicenode/services/";
  const std::pair<std::string, std::string> refused[] = {
      {"truncated", services + "truncated.so: not a loadable shared object: truncated: segment "},
      {"fifo", services + "fifo.so is a FIFO, not a regular file; refusing to load it"},
      {"worldwritable",
       services + "worldwritable.so has mode 0666 and is writable by other users; refusing to load it"},
      {"groupwritable",
       services + "groupwritable.so has mode 0775 and is writable by group 65534; refusing to load it"},
  };
  for (const auto& [name, why] : refused) {
    EXPECT_NE(log.find("service " + name + " load failed, err: " + why), std::string::npos) << name << "\n" << log;
    EXPECT_EQ(log.find("load service " + name + " success"), std::string::npos) << name;
  }
  EXPECT_NE(log.find("load service example success"), std::string::npos) << log;

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(30s), 0);
}

}  // namespace
