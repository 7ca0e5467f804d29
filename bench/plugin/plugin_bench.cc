// One start and one stop of a no-op plugin, each a time-limited call on a thread of its own:
//  - BM_TimedStartStop: the time-limited call mechanism alone (CallWithTimeLimit);
//  - BM_CountedStartStop: the same with the node's counting (a CallAccount: durations and the
//    service's time-out counters), which should cost no more than a few atomics;
//  - BM_NodeStartStop: the node's controller-driven startService/stopService, which add the
//    record lock, the state reports, the ops-file lookup and the log lines;
//  - BM_BareThreadStartStop: the same two plugin calls, each on a std::thread spawned and joined.
// The overhead ratio is BM_TimedStartStop / BM_BareThreadStartStop.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tev/server/server.h"
#include "tev/server/timed_call.h"
#include "tev/log/log.h"

namespace {

namespace fs = std::filesystem;
using tev::service::Error;

struct Setup {
  Setup() {
    std::string tmpl = (fs::temp_directory_path() / "tev-plugin-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    paths = tev::Paths::UnderRoot(root);
    tev::log::SetPaths(paths);
    if (auto def = tev::log::GetLogger("")) (void)(*def)->SetLogLevel("rlog", "error", "all");
    for (const auto& dir : {paths.services_dir, paths.config_dir, paths.log_dir}) fs::create_directories(dir);
    fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "testnoop.so", paths.services_dir / "testnoop.so");
    auto conf = std::make_shared<tev::nodeconfig::Conf>();
    conf->General.Mode = "standalone";
    conf->Service.ConfigFileMode = 0640;
    node = *tev::node::TEVNode::Init(conf, paths, nullptr);
    node->loadService("testnoop", std::chrono::seconds(10), false, true);
    svc = node->FindService("testnoop");
  }
  ~Setup() {
    node->UnloadServices();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  tev::Paths paths;
  std::shared_ptr<tev::node::TEVNode> node;
  tev::node::NodeServicePtr svc;
};

Setup& Env() {
  static Setup setup;
  return setup;
}

void BM_TimedStartStop(benchmark::State& state) {
  auto api = Env().svc->API;
  using StartResult = tev::service::Result<tev::service::RuntimeErrors>;
  for (auto _ : state) {
    auto started = tev::node::CallWithTimeLimit<StartResult>(
        std::chrono::seconds(10), [api] { return api->Start(""); }, StartResult());
    auto stopped = tev::node::CallWithTimeLimit<Error>(std::chrono::seconds(10), [api] { return api->Stop(); }, Error());
    benchmark::DoNotOptimize(started);
    benchmark::DoNotOptimize(stopped);
  }
}
BENCHMARK(BM_TimedStartStop)->UseRealTime();

void BM_CountedStartStop(benchmark::State& state) {
  auto api = Env().svc->API;
  using StartResult = tev::service::Result<tev::service::RuntimeErrors>;
  using tev::node::CallKind;
  auto service = std::make_shared<tev::node::ServiceCallStats>();
  auto durations = std::make_shared<tev::node::CallDurations>();
  for (auto _ : state) {
    auto started = tev::node::CallWithTimeLimit<StartResult>(
        std::chrono::seconds(10), [api] { return api->Start(""); }, StartResult(),
        {service, durations, CallKind::kStart});
    auto stopped = tev::node::CallWithTimeLimit<Error>(
        std::chrono::seconds(10), [api] { return api->Stop(); }, Error(), {service, durations, CallKind::kStop});
    benchmark::DoNotOptimize(started);
    benchmark::DoNotOptimize(stopped);
  }
}
BENCHMARK(BM_CountedStartStop)->UseRealTime();

void BM_NodeStartStop(benchmark::State& state) {
  auto& env = Env();
  // Reported as the controller session reports them: through the node's state report.
  const tev::node::StateReportFn report = [node = env.node.get()](const std::string& name,
                                                                  const tev::node::StateReport& r) {
    node->updateServiceState(name, r.state, r.timedOut, r.err);
  };
  for (auto _ : state) {
    env.node->startService("testnoop", "", report);
    env.node->stopService("testnoop", report);
  }
}
BENCHMARK(BM_NodeStartStop)->UseRealTime();

void BM_BareThreadStartStop(benchmark::State& state) {
  auto api = Env().svc->API;
  for (auto _ : state) {
    tev::service::Result<tev::service::RuntimeErrors> started;
    Error stopped;
    std::thread([&] { started = api->Start(""); }).join();
    std::thread([&] { stopped = api->Stop(); }).join();
    benchmark::DoNotOptimize(started);
    benchmark::DoNotOptimize(stopped);
  }
}
BENCHMARK(BM_BareThreadStartStop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
