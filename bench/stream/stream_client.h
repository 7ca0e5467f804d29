// The benches' client of the local stream and the plain server alike: one stream with its
// context, the OPERATIONS command both answer, a round trip, and the pipelined run that keeps a
// number of commands in flight while a caller-chosen process's CPU time is sampled around it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "process_usage.h"
#include "tev/proto/local_grpc.h"

namespace tev::bench {

using StreamPtr =
    std::unique_ptr<grpc::ClientReaderWriter<tev_local::MessageFromMaster, tev_local::MessageFromSlave>>;

inline constexpr const char* kOpsParams = "hello from the benchmark";

// One client stream with its context.
struct Client {
  std::unique_ptr<tev_local::ServiceNode::Stub> stub;
  grpc::ClientContext ctx;
  StreamPtr stream;

  // A zero deadline means none. A slow reader keeps its receive window at the initial size.
  explicit Client(int port, std::chrono::seconds deadline = std::chrono::seconds(0), bool slowReader = false) {
    if (deadline.count() > 0) ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    if (slowReader) args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    stub = tev_local::ServiceNode::NewStub(channel);
    stream = stub->Stream(&ctx);
  }
  ~Client() {
    stream->WritesDone();
    ctx.TryCancel();
    stream->Finish();
  }
};

// "say" on the example service; the plain server answers it with the same text.
inline tev_local::MessageFromMaster OperationsCommand() {
  tev_local::MessageFromMaster cmd;
  cmd.set_service_name("example");
  cmd.set_id("8a3c2c4e-5a0f-4c71-9f43-2f1f1b7a9d10");
  cmd.set_tev_command("OPERATIONS");
  cmd.set_service_command("say");
  cmd.set_service_params(kOpsParams);
  return cmd;
}

// Sends the command and waits for its reply; returns the response text.
inline std::string RoundTrip(Client& c, const tev_local::MessageFromMaster& cmd) {
  c.stream->Write(cmd);
  tev_local::MessageFromSlave frame;
  while (c.stream->Read(&frame)) {
    if (frame.has_reply() && frame.reply().request_id() == cmd.id()) return frame.reply().service_response();
  }
  return {};
}

// Keeps state.range(0) OPERATIONS in flight on c: writes the next command as each reply arrives.
// The counters "cpu_us_per_command" and "switches_per_command" are `usage`'s deltas around the
// measured loop.
inline void Pipelined(benchmark::State& state, Client& c, const std::function<ProcessUsage()>& usage) {
  const int depth = static_cast<int>(state.range(0));
  auto cmd = OperationsCommand();
  tev_local::MessageFromSlave frame;
  auto nextReply = [&] {
    while (c.stream->Read(&frame)) {
      if (frame.has_reply()) return true;
    }
    return false;
  };
  for (int i = 0; i < depth; ++i) c.stream->Write(cmd);
  const ProcessUsage before = usage();
  for (auto _ : state) {
    if (!nextReply()) {
      state.SkipWithError("stream ended");
      break;
    }
    c.stream->Write(cmd);
  }
  const ProcessUsage after = usage();
  for (int i = 0; i < depth; ++i) nextReply();
  state.SetItemsProcessed(state.iterations());
  const double n = std::max<double>(1, static_cast<double>(state.iterations()));
  state.counters["cpu_us_per_command"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / n;
  state.counters["switches_per_command"] = (after.switches - before.switches) / n;
}

}  // namespace tev::bench
