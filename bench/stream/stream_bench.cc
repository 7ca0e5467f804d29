// Local stream throughput against plain gRPC on the same machine, in one run:
//  (a) OPERATIONS round trips over one stream: the node with the example plugin answering "say",
//      against a bidirectional echo service that answers with a frame of the same size;
//  (b) service messages from SendMessage to frames read by the subscriber, against a plain server
//      stream writing the same frames.
// The closing lines print node/plain ratios of items per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "baseline.h"
#include "node/proto/local.grpc.pb.h"

namespace {

using tev_local::MessageFromMaster;
using tev_local::MessageFromSlave;
using StreamPtr = std::unique_ptr<grpc::ClientReaderWriter<MessageFromMaster, MessageFromSlave>>;

constexpr int kMessagesPerIteration = 1000;
const char* const kOpsParams = "hello from the benchmark";

// One client stream with its context; reads the handshake and the snapshot when asked.
struct Client {
  std::unique_ptr<tev_local::ServiceNode::Stub> stub;
  grpc::ClientContext ctx;
  StreamPtr stream;

  explicit Client(int port) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    stub = tev_local::ServiceNode::NewStub(channel);
    stream = stub->Stream(&ctx);
  }
  ~Client() {
    stream->WritesDone();
    ctx.TryCancel();
    stream->Finish();
  }
};

MessageFromMaster OperationsCommand() {
  MessageFromMaster cmd;
  cmd.set_service_name("example");
  cmd.set_id("8a3c2c4e-5a0f-4c71-9f43-2f1f1b7a9d10");
  cmd.set_tev_command("OPERATIONS");
  cmd.set_service_command("say");
  cmd.set_service_params(kOpsParams);
  return cmd;
}

// Sends OPERATIONS and waits for its reply; returns the response text.
std::string RoundTrip(Client& c, const MessageFromMaster& cmd) {
  c.stream->Write(cmd);
  MessageFromSlave frame;
  while (c.stream->Read(&frame)) {
    if (frame.has_reply() && frame.reply().request_id() == cmd.id()) return frame.reply().service_response();
  }
  return {};
}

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

std::string g_response = std::string("said: ") + kOpsParams;  // replaced by the node's answer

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

BENCHMARK(BM_PlainEchoRoundTrip)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainServerStream)->UseRealTime()->MinTime(2.0);

// Collects items per second of every benchmark for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void PrintRatio(const RatioReporter& r, const char* what, const std::string& node, const std::string& plain) {
  auto n = r.rates.find(node), p = r.rates.find(plain);
  if (n == r.rates.end() || p == r.rates.end() || p->second == 0) return;
  std::printf("%s: node %.0f/s, plain gRPC %.0f/s, ratio %.2f\n", what, n->second, p->second, n->second / p->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "(a) OPERATIONS round trips", "BM_NodeOperationsRoundTrip", "BM_PlainEchoRoundTrip");
  PrintRatio(reporter, "(b) service messages", "BM_NodeServiceMessages", "BM_PlainServerStream");
  benchmark::Shutdown();
  return 0;
}
