// Isolated services against in-process ones, in one run and one node: the same example plugin
// loaded twice, as "example" (in process) and as "isolated" (in a plugin host of its own).
//  (a) OPERATIONS round trips over one local stream, one command at a time (goal: isolated at
//      least 0.7 of in-process);
//  (b) from load to running: loading the service (for the isolated one: starting its host and
//      opening the plugin there), its Init and its START;
//  (c) memory per isolated service: the resident and proportional set size of its host.
// With (a), the CPU a round trip costs on either side, which the link's polling raises
// (TEV_BENCH_POLL_US sets isolation.poll_us for a run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "node_side.h"
#include "process_usage.h"
#include "ratio_reporter.h"
#include "tev/proto/local_grpc.h"

namespace {

using tev_local::MessageFromMaster;
using tev_local::MessageFromSlave;

const char* const kOpsParams = "hello from the benchmark";

struct Client {
  std::unique_ptr<tev_local::ServiceNode::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<MessageFromMaster, MessageFromSlave>> stream;

  explicit Client(int port) {
    stub = tev_local::ServiceNode::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    stream = stub->Stream(&ctx);
  }
  ~Client() {
    stream->WritesDone();
    ctx.TryCancel();
    stream->Finish();
  }
};

MessageFromMaster Say(const std::string& service) {
  MessageFromMaster cmd;
  cmd.set_service_name(service);
  cmd.set_id("8a3c2c4e-5a0f-4c71-9f43-2f1f1b7a9d10");
  cmd.set_tev_command("OPERATIONS");
  cmd.set_service_command("say");
  cmd.set_service_params(kOpsParams);
  return cmd;
}

std::string RoundTrip(Client& c, const MessageFromMaster& cmd) {
  c.stream->Write(cmd);
  MessageFromSlave frame;
  while (c.stream->Read(&frame)) {
    if (frame.has_reply() && frame.reply().request_id() == cmd.id()) return frame.reply().service_response();
  }
  return {};
}

// "isolated" runs in a plugin host. TEV_BENCH_POLL_US=N measures with isolation.poll_us N instead
// of the default.
void Tune(tev::nodeconfig::Conf& conf) {
  conf.Cli.MsgBufMaxSize = 1024;
  conf.Log.RLog.Level = "warn";
  conf.Isolation.Mode = "in-process";
  conf.Isolation.Services = {{"isolated", "isolated"}};
  conf.Isolation.Host = TEVSNHOST_PATH;
  if (const char* poll = std::getenv("TEV_BENCH_POLL_US")) conf.Isolation.PollUs = std::strtoull(poll, nullptr, 10);
}

// The node with both services running and its local stream server, made once.
tev::bench::NodeSide& Side() {
  const auto example = std::filesystem::path(TEV_PLUGIN_DIR) / "example.so";
  static tev::bench::NodeSide side({"tev-isolationbench-", {{"example", example}, {"isolated", example}}, Tune});
  return side;
}

std::unique_ptr<Client> OpenStream() {
  auto c = std::make_unique<Client>(Side().server->Port());
  MessageFromSlave frame;
  for (int i = 0; i < 3; ++i) c->stream->Read(&frame);  // the handshake and the two services' states
  return c;
}

std::vector<pid_t> Children();

// Besides the rate: the CPU each round trip costs this process (the client and the daemon), and
// the plugin hosts.
void RoundTrips(benchmark::State& state, const std::string& service) {
  auto c = OpenStream();
  auto cmd = Say(service);
  if (RoundTrip(*c, cmd) != kOpsParams) {
    state.SkipWithError("the example plugin did not answer \"say\"");
    return;
  }
  const auto hosts = Children();
  auto hostCpu = [&] {
    double sum = 0;
    for (pid_t pid : hosts) sum += tev::bench::UsageOf(pid).cpuSeconds;
    return sum;
  };
  const double self0 = tev::bench::SelfUsage().cpuSeconds, host0 = hostCpu();
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(*c, cmd));
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["cpu_us"] = (tev::bench::SelfUsage().cpuSeconds - self0) * 1e6 / n;
  state.counters["host_cpu_us"] = (hostCpu() - host0) * 1e6 / n;
  state.SetItemsProcessed(state.iterations());
}

void BM_InProcessOperationsRoundTrip(benchmark::State& state) { RoundTrips(state, "example"); }
void BM_IsolatedOperationsRoundTrip(benchmark::State& state) { RoundTrips(state, "isolated"); }

// Load, Init and START of `service`. The previous load's stop is not timed; its unload (a Finish
// not waited for) is.
void LoadToRunning(benchmark::State& state, const std::string& service) {
  auto& side = Side();
  for (auto _ : state) {
    state.PauseTiming();
    side.WatchFinish(service);
    (void)side.node->StopService(service);
    state.ResumeTiming();
    side.node->loadService(service, std::chrono::seconds(10), false, true);
    if (!side.Start(service)) {
      state.SkipWithError("start failed");
      break;
    }
  }
}

void BM_InProcessLoadToRunning(benchmark::State& state) { LoadToRunning(state, "example"); }
void BM_IsolatedLoadToRunning(benchmark::State& state) { LoadToRunning(state, "isolated"); }

// A figure of /proc/<pid>/<file> in kB ("VmRSS:", "Pss:").
double ProcKB(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr);
  }
  return 0;
}

// The plugin hosts are this process's children.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

void BM_IsolatedHostMemory(benchmark::State& state) {
  Side();
  double rss = 0, pss = 0, hosts = 0;
  for (auto _ : state) {
    auto children = Children();
    rss = pss = 0;
    for (pid_t pid : children) {
      rss += ProcKB(pid, "status", "VmRSS:");
      pss += ProcKB(pid, "smaps_rollup", "Pss:");
    }
    hosts = static_cast<double>(children.size());
  }
  state.counters["hosts"] = hosts;
  state.counters["host_rss_kb"] = hosts > 0 ? rss / hosts : 0;
  state.counters["host_pss_kb"] = hosts > 0 ? pss / hosts : 0;
}

BENCHMARK(BM_InProcessOperationsRoundTrip)->UseRealTime();
BENCHMARK(BM_IsolatedOperationsRoundTrip)->UseRealTime();
BENCHMARK(BM_InProcessLoadToRunning)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsolatedLoadToRunning)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsolatedHostMemory)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv, {"--benchmark_repetitions=3", "--benchmark_min_time=1"});
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("(a) OPERATIONS round trips (goal at least 0.7)", "isolated", "BM_IsolatedOperationsRoundTrip",
                      "in-process", "BM_InProcessOperationsRoundTrip");
  reporter.PrintTimeRatio("(b) load to running", "isolated", "BM_IsolatedLoadToRunning", "in-process",
                          "BM_InProcessLoadToRunning");
  std::printf("    CPU per round trip: in-process %.1f us; isolated %.1f us here and %.1f us in the host\n",
              reporter.MedianCounter("BM_InProcessOperationsRoundTrip", "cpu_us"),
              reporter.MedianCounter("BM_IsolatedOperationsRoundTrip", "cpu_us"),
              reporter.MedianCounter("BM_IsolatedOperationsRoundTrip", "host_cpu_us"));
  std::printf("(c) memory per isolated service: host RSS %.0f kB, PSS %.0f kB (load %s)\n",
              reporter.MedianCounter("BM_IsolatedHostMemory", "host_rss_kb"),
              reporter.MedianCounter("BM_IsolatedHostMemory", "host_pss_kb"), tev::bench::LoadAverage().c_str());
  return 0;
}
