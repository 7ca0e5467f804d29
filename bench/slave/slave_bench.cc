// Operations from a master's plugin to the same service on a slave and back, against the tools'
// path to that slave, in one run and one process:
//  - master: the example plugin's "ask", which runs "say" on the slave through the slave link and
//    answers with the slave's reply (the master node's own operation call included);
//  - node service: the plugin's call of the slave link alone (SendApplyOpsToSlave), without the
//    master's operation call around it;
//  - tools: one local stream to the slave (the tools' session), OPERATIONS "say" and its reply,
//    each command with a fresh random id as tevsnctl gives it (the link pays for one too).
// Both run in repetitions, randomly interleaved, so a machine busy with other work weighs on both
// alike; the closing line prints the ratio of their medians, master/tools.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "ratio_reporter.h"
#include "tev/cli/localstream.h"
#include "tev/log/log.h"
#include "tev/nodeapi/local_reply.h"
#include "tev/nodeapi/server.h"
#include "tev/server/server.h"
#include "tev/server/tevservice.h"
#include "tev/slave/link.h"
#include "tev/uuid/uuid.h"

namespace {

namespace fs = std::filesystem;
const std::string kText = "hello from the benchmark";

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tev-slavebench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A node over its own temporary root with the example plugin started.
std::shared_ptr<tev::node::TEVNode> MakeNode(const fs::path& root, std::shared_ptr<tev::nodeconfig::Conf> conf) {
  auto paths = tev::Paths::UnderRoot(root);
  for (const auto& dir : {paths.services_dir, paths.config_dir, paths.log_dir}) fs::create_directories(dir);
  fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "example.so", paths.services_dir / "example.so");
  conf->General.Type = "server";
  conf->Cli.MsgBufMaxSize = 1000;
  conf->Cli.MsgBufMaxAge = std::chrono::seconds(600);
  conf->Service.Timeout = std::chrono::seconds(10);
  conf->Service.ConfigFileMode = 0640;
  conf->Controller.RetryInterval = std::chrono::seconds(1);
  conf->Controller.RegistrationTimeout = std::chrono::seconds(30);  // a slave's first frame
  auto node = tev::node::TEVNode::Init(conf, paths, nullptr);
  if (!node || !(*node)->LoadServices()) std::abort();
  if (!tev::nodeapi::LocalResultOf("example", (*node)->StartService("example", ""), tev::nodeapi::kStartFailed)) {
    std::abort();
  }
  return *node;
}

// The slave with its local stream server, and the master linked to it; made once.
struct Cluster {
  fs::path root = MakeTempDir();
  std::shared_ptr<tev::node::TEVNode> slave, master;
  std::unique_ptr<tev::nodeapi::Server> server;
  std::unique_ptr<tev::slave::SlaveConnections> links;
  std::string address;

  static Cluster& Get() {
    static Cluster c;
    return c;
  }
  Cluster() {
    tev::log::SetPaths(tev::Paths::UnderRoot(root / "log"));
    auto slaveConf = std::make_shared<tev::nodeconfig::Conf>();
    slaveConf->General.Mode = "standalone";
    slaveConf->General.NodeName = "s1";
    slave = MakeNode(root / "slave", slaveConf);
    server = std::make_unique<tev::nodeapi::Server>(*slave, tev::nodeapi::ServerTransportSettings{});
    if (!server->Listen("127.0.0.1:0")) std::abort();
    address = "127.0.0.1:" + std::to_string(server->Port());

    auto masterConf = std::make_shared<tev::nodeconfig::Conf>();
    masterConf->General.Mode = "cluster";
    masterConf->General.NodeName = "master";
    masterConf->Slaves = {{"s1", address, {"example"}}};
    auto& g = masterConf->Grpc.Slave;
    g.MaxRecvMsgSize = g.MaxSendMsgSize = 64 * 1048576;
    g.InitialWindowSize = 4 * 1048576;
    g.InitialConnWindowSize = 16 * 1048576;
    g.Keepalive.Time = g.Keepalive.Timeout = std::chrono::seconds(5);
    g.Keepalive.PermitWithoutStream = true;
    master = MakeNode(root / "master", masterConf);
    links = std::make_unique<tev::slave::SlaveConnections>(master);
    links->Start();
    for (int i = 0; i < 600; ++i) {
      auto nodes = master->Slaves().SlaveNodes("example");
      if (!nodes.empty() && nodes[0].Connected) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the master never connected to its slave\n");
    std::abort();
  }
  ~Cluster() {
    master->UnloadServices();
    links->Stop();
    server->Shutdown();
    slave->UnloadServices();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_MasterPluginToSlave(benchmark::State& state) {
  auto& c = Cluster::Get();
  auto ask = [&] {
    return tev::nodeapi::LocalReplyOf("example", c.master->OperateService("example", "ask", "s1 " + kText),
                                      tev::nodeapi::kOperateFailed);
  };
  if (auto r = ask(); !r || *r != kText) {
    state.SkipWithError("the master's example did not get the slave's answer");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ask());
  state.SetItemsProcessed(state.iterations());
}

// The slave link alone: the node service a plugin calls, without the master's own operation call.
void BM_NodeServiceToSlave(benchmark::State& state) {
  auto& c = Cluster::Get();
  tev::node::serviceApiForService api("example", c.master);
  for (auto _ : state) {
    auto r = api.SendApplyOpsToSlave("s1", "say", kText);
    if (r.response != kText) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToolsLocalStream(benchmark::State& state) {
  auto& c = Cluster::Get();
  auto channel = grpc::CreateChannel(c.address, grpc::InsecureChannelCredentials());
  auto session = tev::cli::localstream::Session::Open(channel, std::chrono::system_clock::time_point::max(),
                                                      tev::cli::localstream::Messages::kOff);
  if (!session) {
    state.SkipWithError("no stream to the slave");
    return;
  }
  tev_local::MessageFromMaster cmd;
  cmd.set_service_name("example");
  cmd.set_tev_command("OPERATIONS");
  cmd.set_service_command("say");
  cmd.set_service_params(kText);
  for (auto _ : state) {
    cmd.set_id(tev::uuid::NewString());
    if (!(*session)->Send(cmd)) std::abort();
    auto reply = (*session)->WaitReply(cmd.id());
    if (!reply || reply->service_response() != kText) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ToolsLocalStream)->UseRealTime();
BENCHMARK(BM_MasterPluginToSlave)->UseRealTime();
BENCHMARK(BM_NodeServiceToSlave)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Many short repetitions: load that comes and goes is spread over all three paths alike.
  tev::bench::InitializeInterleaved(argc, argv, {"--benchmark_repetitions=12", "--benchmark_min_time=0.5"});
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("operations", "master plugin -> slave", "BM_MasterPluginToSlave", "tools' local stream",
                      "BM_ToolsLocalStream");
  reporter.PrintRatio("operations", "node service -> slave", "BM_NodeServiceToSlave", "tools' local stream",
                      "BM_ToolsLocalStream");
  benchmark::Shutdown();
  return 0;
}
