// Local stream throughput against plain gRPC on the same machine, in one run:
//  (a) OPERATIONS round trips over one stream: the node with the example plugin answering "say",
//      against a bidirectional echo service that answers with a frame of the same size;
//  (b) service messages from SendMessage to frames read by the subscriber, against a plain server
//      stream writing the same frames.
//  (c) a client that sends OPERATIONS without reading the replies (its receive window fixed at
//      the transport's initial size): how far the node lets it run ahead, the threads and resident
//      memory that costs the process, and whether every command is answered once it reads.
//  (d) OPERATIONS pipelined over one stream, 1 or 8 commands in flight (the client writes the next
//      command as each reply arrives), against the echo service; with the process's CPU time per
//      command (client and server: the client's share is the same on both sides).
// The closing lines print node/plain ratios of items per second, medians of interleaved
// repetitions.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "baseline.h"
#include "node_side.h"
#include "ratio_reporter.h"
#include "stream_client.h"
#include "tev/proto/local_grpc.h"

namespace {

using tev::bench::Client;
using tev::bench::OperationsCommand;
using tev::bench::RoundTrip;
using tev::bench::kOpsParams;
using tev_local::MessageFromMaster;
using tev_local::MessageFromSlave;

constexpr int kMessagesPerIteration = 1000;

// Reads frames until n message frames arrived.
void ReadMessages(Client& c, int n) {
  MessageFromSlave frame;
  int got = 0;
  while (got < n && c.stream->Read(&frame)) {
    if (frame.has_message()) ++got;
  }
}

tev_local::SendMessageRequest BenchMessage() {
  tev_local::SendMessageRequest m;
  m.set_service_name("example");
  m.set_message_type("bench");
  m.set_message(std::string(200, 'm'));
  return m;
}

// The plain gRPC server, started once.
struct Plain {
  std::unique_ptr<tev::bench::PlainStreamService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  static Plain& Get(const std::string& response) {
    static Plain p = [&] {
      Plain p;
      p.service = std::make_unique<tev::bench::PlainStreamService>(response, BenchMessage());
      grpc::ServerBuilder b;
      b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &p.port);
      b.RegisterService(p.service.get());
      p.server = b.BuildAndStart();
      return p;
    }();
    return p;
  }
};

// "say" answers its parameter; the echo answers with the same text, so replies have one size.
const std::string g_response = kOpsParams;

// The node with the example plugin running, and its local stream server, started once.
tev::bench::NodeSide& Side() {
  static tev::bench::NodeSide side(
      {"tev-streambench-",
       {{"example", std::filesystem::path(TEV_PLUGIN_DIR) / "example.so"}},
       // The producer may run ahead of the subscriber: keep all.
       [](tev::nodeconfig::Conf& conf) { conf.Cli.MsgBufMaxSize = 1 << 20; }});
  return side;
}

// A node stream past its handshake and its one snapshot frame.
std::unique_ptr<Client> OpenNodeStream(std::chrono::seconds deadline = std::chrono::seconds(0),
                                       bool slowReader = false) {
  auto c = std::make_unique<Client>(Side().server->Port(), deadline, slowReader);
  MessageFromSlave frame;
  c->stream->Read(&frame);
  c->stream->Read(&frame);
  return c;
}

void BM_NodeOperationsRoundTrip(benchmark::State& state) {
  auto c = OpenNodeStream();
  auto cmd = OperationsCommand();
  if (RoundTrip(*c, cmd) != g_response) {
    state.SkipWithError("the example plugin did not answer \"say\"");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(*c, cmd));
  state.SetItemsProcessed(state.iterations());
}

void BM_NodeServiceMessages(benchmark::State& state) {
  auto& side = Side();
  auto c = OpenNodeStream();
  const auto m = BenchMessage();
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      if (!side.node->SendMessage(m.service_name(), m.message_type(), m.message())) std::abort();
    }
    ReadMessages(*c, kMessagesPerIteration);
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}

void BM_PlainEchoRoundTrip(benchmark::State& state) {
  Client c(Plain::Get(g_response).port);
  auto cmd = OperationsCommand();
  for (auto _ : state) benchmark::DoNotOptimize(RoundTrip(c, cmd));
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainServerStream(benchmark::State& state) {
  Client c(Plain::Get(g_response).port);
  MessageFromMaster flood;
  flood.set_tev_command("FLOOD");
  flood.set_service_params(std::to_string(kMessagesPerIteration));
  for (auto _ : state) {
    c.stream->Write(flood);
    ReadMessages(c, kMessagesPerIteration);
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}

void Pipelined(benchmark::State& state, Client& c) { tev::bench::Pipelined(state, c, tev::bench::SelfUsage); }

void BM_NodePipelined(benchmark::State& state) {
  auto c = OpenNodeStream();
  if (RoundTrip(*c, OperationsCommand()) != g_response) {
    state.SkipWithError("the example plugin did not answer \"say\"");
    return;
  }
  Pipelined(state, *c);
}

void BM_PlainPipelined(benchmark::State& state) {
  Client c(Plain::Get(g_response).port);
  Pipelined(state, c);
}

// "Threads:" and "VmRSS:" (kB) of /proc/self/status.
struct ProcStatus {
  long threads = 0;
  long rssKB = 0;
};

ProcStatus ReadProcStatus() {
  std::ifstream in("/proc/self/status");
  ProcStatus st;
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> st.threads;
    if (key == "VmRSS:") in >> st.rssKB;
    in.ignore(1 << 20, '\n');
  }
  return st;
}

void BM_NodeSlowReader(benchmark::State& state) {
  const int commands = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // The deadline ends the run if commands were lost and their replies never come.
    auto c = OpenNodeStream(std::chrono::seconds(300), true);
    const ProcStatus base = ReadProcStatus();
    ProcStatus peak = base;
    std::atomic<int> written{0};
    std::thread writer([&] {
      auto cmd = OperationsCommand();
      cmd.set_service_params(std::string(1024, 'p'));
      for (int i = 0; i < commands; ++i) {
        cmd.set_id("slow-" + std::to_string(i));
        if (!c->stream->Write(cmd)) return;
        ++written;
      }
    });
    // Until every command is written or the writer made no progress for two seconds.
    int last = -1;
    auto lastChange = std::chrono::steady_clock::now();
    while (written < commands && std::chrono::steady_clock::now() - lastChange < std::chrono::seconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const ProcStatus now = ReadProcStatus();
      peak.threads = std::max(peak.threads, now.threads);
      peak.rssKB = std::max(peak.rssKB, now.rssKB);
      if (written != last) {
        last = written;
        lastChange = std::chrono::steady_clock::now();
      }
    }
    state.counters["written_unread"] = written.load();
    // Give a node that took every command time to start its tasks before the peak is read.
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const ProcStatus now = ReadProcStatus();
      peak.threads = std::max(peak.threads, now.threads);
      peak.rssKB = std::max(peak.rssKB, now.rssKB);
    }
    state.counters["threads_added"] = static_cast<double>(peak.threads - base.threads);
    state.counters["rss_added_MiB"] = static_cast<double>(peak.rssKB - base.rssKB) / 1024.0;

    int replies = 0;
    MessageFromSlave frame;
    while (replies < commands && c->stream->Read(&frame)) {
      if (frame.has_reply()) ++replies;
    }
    writer.join();
    state.counters["replies"] = replies;
  }
}

BENCHMARK(BM_NodeSlowReader)->Arg(8000)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEchoRoundTrip)->UseRealTime();
BENCHMARK(BM_NodeOperationsRoundTrip)->UseRealTime();
BENCHMARK(BM_PlainServerStream)->UseRealTime();
BENCHMARK(BM_NodeServiceMessages)->UseRealTime();
BENCHMARK(BM_PlainPipelined)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_NodePipelined)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv, {"--benchmark_repetitions=3", "--benchmark_min_time=1"});
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("(a) OPERATIONS round trips", "node", "BM_NodeOperationsRoundTrip", "plain gRPC",
                      "BM_PlainEchoRoundTrip");
  reporter.PrintRatio("(b) service messages", "node", "BM_NodeServiceMessages", "plain gRPC", "BM_PlainServerStream");
  reporter.PrintRatio("(d) OPERATIONS one at a time (goal at least 0.9)", "node", "BM_NodePipelined/1", "plain gRPC",
                      "BM_PlainPipelined/1");
  reporter.PrintRatio("(d) OPERATIONS 8 in flight (goal at least 0.5)", "node", "BM_NodePipelined/8", "plain gRPC",
                      "BM_PlainPipelined/8");
  for (const char* depth : {"1", "8"}) {
    const double node = reporter.MedianCounter(std::string("BM_NodePipelined/") + depth, "cpu_us_per_command");
    const double plain = reporter.MedianCounter(std::string("BM_PlainPipelined/") + depth, "cpu_us_per_command");
    if (node > 0 && plain > 0) {
      std::printf("(d) CPU per command, %s in flight (goal at most 2): node %.1f us, plain gRPC %.1f us, ratio %.2f; "
                  "context switches per command: node %.1f, plain gRPC %.1f (load %s)\n",
                  depth, node, plain, node / plain,
                  reporter.MedianCounter(std::string("BM_NodePipelined/") + depth, "switches_per_command"),
                  reporter.MedianCounter(std::string("BM_PlainPipelined/") + depth, "switches_per_command"),
                  tev::bench::LoadAverage().c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
