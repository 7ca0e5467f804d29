// Local stream figures of the real tevsnd, against the plain gRPC server of the same frames, both
// out of the bench's process alike:
//  - the daemon built in this tree, run in a private mount namespace over a temporary root
//    (tests/sandbox/tev-sandbox.sh) with the example plugin started, standalone;
//  - the plain server (baseline.h) in a process of its own, tev_stream_plain_server.
// The same client keeps 1 (one command at a time) or 8 OPERATIONS "say" in flight on one stream,
// and the server process's CPU time (utime + stime of /proc/PID/stat) and context switches (summed
// over its live threads) are read around each measured run. The closing lines print node/plain
// ratios, medians of interleaved repetitions, with the load average.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "ratio_reporter.h"
#include "stream_client.h"

namespace {

namespace fs = std::filesystem;
using tev::bench::Client;
using tev::bench::ProcessUsage;
using tev::bench::UsageOf;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "daemon bench: %s\n", why.c_str());
  std::exit(1);
}

// Forks a child that dies with this process and runs `argv` there after `prepare`.
pid_t Spawn(const std::vector<std::string>& argv, const std::function<void()>& prepare) {
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    prepare();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a child: SIGTERM, then SIGKILL if it is still there after 30 s.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// tev_stream_plain_server; it stops when its standard input ends.
struct PlainProcess {
  pid_t pid = -1;
  int port = 0;
  int input = -1;

  PlainProcess() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fail("pipe failed");
    pid = Spawn({PLAIN_SERVER_PATH, tev::bench::kOpsParams}, [&] {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
    });
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    // Its first line, the port, comes once it listens.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port = std::atoi(line.c_str());
    if (port <= 0) Fail("the plain server did not start");
  }
  ~PlainProcess() {
    ::close(input);
    Stop(pid);
  }
};

// The real tevsnd in the sandbox with the example service running.
struct DaemonProcess {
  fs::path root;
  pid_t pid = -1;
  int port = 0;
  tev_daemon_test::NotifySocket notify;

  DaemonProcess() {
    char tmpl[] = "/tmp/tev-daemonbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp failed");
    root = tmpl;
    const fs::path work = root / "work";
    fs::create_directories(work / "config");
    port = tev_daemon_test::FreePort();
    std::ofstream(work / "config" / "tev.conf")
        << "general:\n  mode: standalone\ncli:\n  grpc: 127.0.0.1:" << port << "\n";
    const fs::path services = root / "usr/local/tev/servicenode/services";
    fs::create_directories(services);
    fs::copy_file(EXAMPLE_PLUGIN_PATH, services / "example.so");
    if (!notify.bound()) Fail("could not bind the notification socket");

    const std::string notifyName = notify.env(), out = (root / "stdout").string(), err = (root / "stderr").string();
    pid = Spawn({"/bin/bash", SANDBOX_PATH, root.string(), TEVSND_PATH}, [&] {
      if (::chdir(work.c_str()) != 0) ::_exit(127);
      ::setenv("NOTIFY_SOCKET", notifyName.c_str(), 1);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    });
    // READY=1 comes once the local stream listens.
    for (;;) {
      auto note = notify.Receive(std::chrono::seconds(60));
      if (!note) Fail("tevsnd was not ready within 60 s; see " + err);
      if (note->find("READY=1") != std::string::npos) break;
    }

    Client c(port, std::chrono::seconds(60));
    tev_local::MessageFromSlave frame;
    c.stream->Read(&frame);  // the handshake
    c.stream->Read(&frame);  // the one service's state
    tev_local::MessageFromMaster start;
    start.set_tev_command("START");
    start.set_service_name("example");
    c.stream->Write(start);
    if (!c.stream->Read(&frame) || !frame.has_service_state() || frame.service_state().state() != 4) {
      Fail("the example service did not start: " + frame.ShortDebugString());
    }
  }
  ~DaemonProcess() {
    Stop(pid);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

DaemonProcess* g_daemon = nullptr;
PlainProcess* g_plain = nullptr;

void BM_DaemonPipelined(benchmark::State& state) {
  Client c(g_daemon->port);
  tev_local::MessageFromSlave frame;
  c.stream->Read(&frame);
  c.stream->Read(&frame);
  if (tev::bench::RoundTrip(c, tev::bench::OperationsCommand()) != tev::bench::kOpsParams) {
    state.SkipWithError("the example plugin did not answer \"say\"");
    return;
  }
  const pid_t pid = g_daemon->pid;
  tev::bench::Pipelined(state, c, [pid] { return UsageOf(pid); });
}

void BM_PlainPipelined(benchmark::State& state) {
  Client c(g_plain->port);
  if (tev::bench::RoundTrip(c, tev::bench::OperationsCommand()) != tev::bench::kOpsParams) {
    state.SkipWithError("the plain server did not answer");
    return;
  }
  const pid_t pid = g_plain->pid;
  tev::bench::Pipelined(state, c, [pid] { return UsageOf(pid); });
}

BENCHMARK(BM_PlainPipelined)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_DaemonPipelined)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv, {"--benchmark_repetitions=3", "--benchmark_min_time=2"});
  // Started before any thread of this process, so each child is a plain copy of it.
  PlainProcess plain;
  DaemonProcess daemon;
  g_plain = &plain;
  g_daemon = &daemon;
  std::printf("tevsnd pid %d on 127.0.0.1:%d (root %s), plain server pid %d on 127.0.0.1:%d\n", daemon.pid,
              daemon.port, daemon.root.c_str(), plain.pid, plain.port);
  std::fflush(stdout);

  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("OPERATIONS one at a time (goal at least 0.9)", "tevsnd", "BM_DaemonPipelined/1", "plain gRPC",
                      "BM_PlainPipelined/1");
  reporter.PrintRatio("OPERATIONS 8 in flight (goal at least 0.5)", "tevsnd", "BM_DaemonPipelined/8", "plain gRPC",
                      "BM_PlainPipelined/8");
  for (const char* depth : {"1", "8"}) {
    const std::string node = std::string("BM_DaemonPipelined/") + depth, base = std::string("BM_PlainPipelined/") + depth;
    const double nodeCpu = reporter.MedianCounter(node, "cpu_us_per_command");
    const double plainCpu = reporter.MedianCounter(base, "cpu_us_per_command");
    if (nodeCpu > 0 && plainCpu > 0) {
      std::printf("server CPU per command, %s in flight (goal at most 2): tevsnd %.1f us, plain gRPC %.1f us, ratio %.2f; "
                  "context switches per command: tevsnd %.1f, plain gRPC %.1f (load %s)\n",
                  depth, nodeCpu, plainCpu, nodeCpu / plainCpu, reporter.MedianCounter(node, "switches_per_command"),
                  reporter.MedianCounter(base, "switches_per_command"), tev::bench::LoadAverage().c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
