// The host link alone: a call and its reply between two processes over a socket pair, through
// Peer, against a bare ping-pong of the same bytes over the same kind of socket pair (the floor:
// one wake-up each way).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "ratio_reporter.h"
#include "tev/host/wire.h"

namespace {

// A child that answers every call with its first argument.
struct Echo {
  tev::host::PeerPtr peer;
  pid_t child = -1;

  Echo() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    // Both sides make their Peer after the fork, so neither process inherits a copy of the
    // other's.
    child = ::fork();
    if (child == 0) {
      ::close(sv[0]);
      auto host = tev::host::Peer::Make(sv[1], {});
      host->Run([](const tev_host::Call& call) {
        tev_host::Reply reply;
        // BM_PeerCall passes "say" first, so its replies carry those 3 bytes; a call without
        // arguments gets an empty response.
        if (call.args_size() > 0) reply.set_response(call.args(0));
        return reply;
      }, {}, [] { return std::string("link ended"); });
      // Keeps the child serving until the link ends; _exit then skips the exit handlers and stdio
      // buffers copied from the parent.
      host->WaitEnded();
      ::_exit(0);
    }
    ::close(sv[1]);
    peer = tev::host::Peer::Make(sv[0], {});
    peer->Run([](const tev_host::Call&) { return tev_host::Reply(); }, {}, [] { return std::string("link ended"); });
  }
  ~Echo() {
    // The link has to end before waitpid, since the child exits only once its own WaitEnded
    // returns.
    peer->Shutdown();
    peer->WaitEnded();
    ::waitpid(child, nullptr, 0);
  }
};

void BM_PeerCall(benchmark::State& state) {
  Echo echo;
  for (auto _ : state) {
    // Built anew for each iteration because Call takes it by move, so building it is part of the
    // measured time.
    tev_host::Call call;
    call.set_method(tev_host::APPLY_SERVICE_OPS);
    call.add_args("say");
    call.add_args("hello from the benchmark");
    auto reply = echo.peer->Call(std::move(call), tev::host::Peer::Clock::now() + std::chrono::seconds(10), [] {});
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_SocketPairPingPong(benchmark::State& state) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(sv[0]);
    char b[256];
    for (;;) {
      // Closing the parent's end makes this return 0, which ends the child; that needs the child's
      // own copy of sv[0] closed first.
      ssize_t n = ::recv(sv[1], b, sizeof b, 0);
      if (n <= 0 || ::send(sv[1], b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ::_exit(0);
    }
  }
  ::close(sv[1]);
  char b[256] = {};
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a dead child into a failed send instead of a SIGPIPE that would kill the
    // benchmark.
    if (::send(sv[0], b, 48, MSG_NOSIGNAL) != 48 || ::recv(sv[0], b, sizeof b, 0) <= 0) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::close(sv[0]);
  ::waitpid(child, nullptr, 0);
}

// Wall time counts, as part of each round trip is spent in the child while this process waits.
BENCHMARK(BM_PeerCall)->UseRealTime();
BENCHMARK(BM_SocketPairPingPong)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv, {"--benchmark_repetitions=3", "--benchmark_min_time=1"});
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTimeRatio("host link call", "Peer", "BM_PeerCall", "ping-pong", "BM_SocketPairPingPong");
  return 0;
}
