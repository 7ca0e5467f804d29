// What the last word costs a plugin call on a thread of its own (as every time-limited call has):
//  - BM_ThreadedGuardedCall: spawn a thread, run a no-op plugin call through GuardPluginCall (its
//    current-call record), join: the node's cost with the last word not armed;
//  - BM_ThreadedGuardedCallArmed: the same with the thread's alternate signal stack made first, as
//    an armed daemon makes it on a thread's first plugin call (mapping, guard page, sigaltstack,
//    and the unmapping when the thread ends).
// The ratio is armed / not armed in time per call.
#include <benchmark/benchmark.h>

#include <thread>

#include "../ratio_reporter.h"
#include "tev/server/last_word.h"
#include "tev/server/plugin_call.h"

namespace {

using tev::service::Error;

Error NoOpCall() { return Error(); }

void BM_ThreadedGuardedCall(benchmark::State& state) {
  for (auto _ : state) {
    Error err;
    std::thread([&] { err = tev::node::GuardPluginCall("bench", "Start", NoOpCall); }).join();
    benchmark::DoNotOptimize(err);
  }
}

void BM_ThreadedGuardedCallArmed(benchmark::State& state) {
  for (auto _ : state) {
    Error err;
    std::thread([&] {
      tev::node::PrepareSignalStack();
      err = tev::node::GuardPluginCall("bench", "Start", NoOpCall);
    }).join();
    benchmark::DoNotOptimize(err);
  }
}

}  // namespace

BENCHMARK(BM_ThreadedGuardedCall)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(5);
BENCHMARK(BM_ThreadedGuardedCallArmed)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(5);

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv);
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTimeRatio("threaded plugin call", "armed", "BM_ThreadedGuardedCallArmed", "not armed",
                          "BM_ThreadedGuardedCall");
  benchmark::Shutdown();
  return 0;
}
