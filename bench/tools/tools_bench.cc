// One `tevsncli service applyOps` invocation, and the same operation through `tevsnctl service op`,
// process start to exit, against a minimal client process doing the same round trip on the same
// stand-in node. All run as child processes; the program ends with the ratios of their mean wall
// times to the minimal client's, measured apart and interleaved.
//
// Run as root: the program moves itself into a private mount namespace with a scratch /var/log, so
// the tool's default logger does not touch the machine's log directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_node.h"

extern char** environ;

namespace {

std::string g_endpoint;
double g_tevsncli_mean = 0;
double g_tevsnctl_mean = 0;
double g_minimal_mean = 0;

// Runs argv to its end with its output discarded; false unless it exited with status 0. cpu_seconds,
// when given, receives the child's user and system time, which a busy machine does not inflate the
// way it does wall time.
bool RunChild(const std::vector<std::string>& args, double* cpu_seconds = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (cpu_seconds != nullptr) {
    auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    *cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Measure(benchmark::State& state, const std::vector<std::string>& args, double* mean) {
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    if (!RunChild(args)) {
      state.SkipWithError("child process failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++runs;
  }
  if (runs > 0) *mean = total / static_cast<double>(runs);
}

void BM_TevsncliApplyOps(benchmark::State& state) {
  Measure(state, {TEVSNCLI_PATH, "service", "applyOps", "--name", "svc", "--cmd", "say", "--params", "hello"},
          &g_tevsncli_mean);
}

void BM_TevsnctlOp(benchmark::State& state) {
  Measure(state, {TEVSNCTL_PATH, "service", "op", "svc", "--command", "say", "--params", "hello"}, &g_tevsnctl_mean);
}

void BM_MinimalClientApplyOps(benchmark::State& state) {
  Measure(state, {MIN_CLIENT_PATH, g_endpoint, "svc", "say", "hello"}, &g_minimal_mean);
}

// The three in turn, one of each per iteration, so that a busy machine weighs on all of them alike;
// the ratios printed at the end come from this one.
double g_interleaved[3] = {0, 0, 0};
double g_interleaved_cpu[3] = {0, 0, 0};
void BM_Interleaved(benchmark::State& state) {
  const std::vector<std::string> runs[3] = {
      {TEVSNCLI_PATH, "service", "applyOps", "--name", "svc", "--cmd", "say", "--params", "hello"},
      {TEVSNCTL_PATH, "service", "op", "svc", "--command", "say", "--params", "hello"},
      {MIN_CLIENT_PATH, g_endpoint, "svc", "say", "hello"}};
  double total[3] = {0, 0, 0};
  double cpu[3] = {0, 0, 0};
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      auto begin = std::chrono::steady_clock::now();
      double child_cpu = 0;
      if (!RunChild(runs[i], &child_cpu)) {
        state.SkipWithError("child process failed");
        return;
      }
      total[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      cpu[i] += child_cpu;
    }
    ++n;
  }
  if (n == 0) return;
  for (int i = 0; i < 3; ++i) {
    g_interleaved[i] = total[i] / static_cast<double>(n);
    g_interleaved_cpu[i] = cpu[i] / static_cast<double>(n);
  }
  state.counters["tevsncli_ms"] = g_interleaved[0] * 1e3;
  state.counters["tevsnctl_ms"] = g_interleaved[1] * 1e3;
  state.counters["minimal_ms"] = g_interleaved[2] * 1e3;
}

BENCHMARK(BM_TevsncliApplyOps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TevsnctlOp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MinimalClientApplyOps)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6.0);

// A private mount namespace with a scratch /var/log for this process and its children.
bool PrivateLogDir() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", "/var/log", "tmpfs", 0, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!PrivateLogDir()) {
    std::fprintf(stderr, "tev_tools_bench needs root (a private mount namespace for /var/log)\n");
    return 1;
  }
  tev::cli::fake::FakeNode node;
  node.services["svc"] = {"v1.0", 4};
  g_endpoint = node.Start();
  // tevsncli reads ./config/tev.conf: a scratch working directory that names the stand-in node.
  auto dir = std::filesystem::temp_directory_path() / ("tev-tools-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "tev.conf") << "general:\n  mode: standalone\ncli:\n  grpc: \"" << g_endpoint
                                             << "\"\n";
  std::filesystem::current_path(dir);
  // tevsnctl finds the node through the same file, as an operator's run does without --endpoint (an
  // explicit endpoint would add remembering it, two fsyncs, to every run); no remembered endpoint.
  setenv("TEVSNCTL_CONFIG_FILE", (dir / "config" / "tev.conf").c_str(), 1);
  setenv("TEVSNCTL_ENDPOINT_FILE", (dir / "tevsnctl.endpoint").c_str(), 1);
  unsetenv("TEVSNCTL_ENDPOINT");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_interleaved[2] > 0) {
    std::printf("interleaved mean wall time: tevsncli %.2f ms, tevsnctl %.2f ms, minimal client %.2f ms; "
                "ratios %.2f and %.2f\n",
                g_interleaved[0] * 1e3, g_interleaved[1] * 1e3, g_interleaved[2] * 1e3,
                g_interleaved[0] / g_interleaved[2], g_interleaved[1] / g_interleaved[2]);
    std::printf("interleaved mean process CPU time: tevsncli %.2f ms, tevsnctl %.2f ms, minimal client %.2f ms; "
                "ratios %.2f and %.2f\n",
                g_interleaved_cpu[0] * 1e3, g_interleaved_cpu[1] * 1e3, g_interleaved_cpu[2] * 1e3,
                g_interleaved_cpu[0] / g_interleaved_cpu[2], g_interleaved_cpu[1] / g_interleaved_cpu[2]);
  }
  if (g_tevsncli_mean > 0 && g_minimal_mean > 0) {
    std::printf("mean wall time: tevsncli %.2f ms, minimal client %.2f ms, ratio %.2f\n", g_tevsncli_mean * 1e3,
                g_minimal_mean * 1e3, g_tevsncli_mean / g_minimal_mean);
  }
  if (g_tevsnctl_mean > 0 && g_minimal_mean > 0) {
    std::printf("mean wall time: tevsnctl %.2f ms, minimal client %.2f ms, ratio %.2f\n", g_tevsnctl_mean * 1e3,
                g_minimal_mean * 1e3, g_tevsnctl_mean / g_minimal_mean);
  }
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
