// The controller path against plain gRPC on the same machine, in one run:
//  (a) OPERATIONS through the controller session: a notification pushed by the test controller on
//      the registration stream, carried out by the example plugin ("say"), answered by the node's
//      ReplyNotification; against (b) a plain client of the same controller, over the same mutual
//      TLS, that reads each pushed notification and answers it with the same ReplyNotification.
//      Each iteration pushes a batch and waits for all its replies.
//  (c) the real tevsnd, in the sandbox, from process start to READY=1 against a controller that
//      answers at once (argument 1), and in standalone mode for comparison (argument 0); both
//      include starting the sandbox.
//  (d) how many nodes register again within one second after their controller restarts.
// The closing line prints the controller/plain ratio of operations per second (medians of the
// interleaved repetitions).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "tev/controller/client.h"
#include "tev/controller/session.h"
#include "tev/log/log.h"
#include "tev/server/server.h"
#include "tev/testcontroller/controller.h"
#include "tev/util/signals.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tev::testcontroller::Record;
using tev::testcontroller::Registration;
using tev::testcontroller::TestController;

constexpr int kBatch = 64;

// The program's one temporary directory: the default logger, the PKI and every node's root live
// under it, and it is removed when the program ends, however main returns or exit is called.
struct BenchRoot {
  fs::path path;
  BenchRoot() {
    std::string tmpl = (fs::temp_directory_path() / "tev-ctl-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Root() {
  static const BenchRoot root;
  return root.path;
}

// A fresh directory under Root() for one node or daemon.
fs::path TempDir() {
  static std::atomic<int> next{0};
  const fs::path dir = Root() / ("node-" + std::to_string(next++));
  fs::create_directories(dir);
  return dir;
}

const tev::testcontroller::TestPki& Pki() {
  static const tev::testcontroller::TestPki pki = [] {
    auto made = tev::testcontroller::MakeTestPki(Root() / "pki");
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message().c_str());
      std::abort();
    }
    return *made;
  }();
  return pki;
}

std::shared_ptr<tev::nodeconfig::Conf> ClusterConf(const std::string& address) {
  auto c = std::make_shared<tev::nodeconfig::Conf>();
  c->General.Mode = "cluster";
  c->General.NodeName = "bench";
  c->General.Type = "server";
  c->Controller.Address = address;
  c->Controller.MaxRetry = 3;
  c->Controller.RetryInterval = 1s;
  c->Controller.RegistrationTimeout = 5s;
  c->Controller.RpcTimeout = 5s;
  auto& g = c->Grpc.Controller;
  g.MaxRecvMsgSize = g.MaxSendMsgSize = 64 << 20;
  g.InitialWindowSize = 4 << 20;
  g.InitialConnWindowSize = 16 << 20;
  g.Keepalive.Time = g.Keepalive.Timeout = 5s;
  g.Keepalive.PermitWithoutStream = true;
  c->MTls.ServerCA.Pem = tev::testcontroller::ReadText(Pki().ca);
  c->MTls.NodeCert.CertChainPem = tev::testcontroller::ReadText(Pki().nodeCert);
  c->MTls.NodeCert.PrivateKeyPem = tev::testcontroller::ReadText(Pki().nodeKey);
  c->Service.Timeout = 10s;
  c->Service.ConfigFileMode = 0640;
  c->Cli.MsgBufMaxSize = 100;
  c->Cli.MsgBufMaxAge = 60s;
  return c;
}

tev::Notification Say(int i) {
  tev::Notification n;
  n.set_tev_command("OPERATIONS");
  n.set_service_name("example");
  n.set_service_command("say");
  n.set_service_params("hello " + std::to_string(i));
  return n;
}

// A cluster node over `paths` with its plugins loaded, and its controller session running.
using NodeSession = std::pair<std::shared_ptr<tev::node::TEVNode>, std::unique_ptr<tev::controller::ControllerSession>>;
tev::Result<NodeSession> StartSession(std::shared_ptr<const tev::nodeconfig::Conf> conf, const tev::Paths& paths,
                                      tev::util::SignalQueue* endChan) {
  auto client = tev::controller::MakeControllerClient(*conf);
  if (!client) return tev::Fail(client.error().message());
  auto node = tev::node::TEVNode::Init(std::move(conf), paths, endChan);
  if (!node) return tev::Fail(node.error().message());
  (void)(*node)->LoadServices();
  auto session = std::make_unique<tev::controller::ControllerSession>(*node, std::move(*client));
  session->Start();
  return NodeSession{*node, std::move(session)};
}

// Pushes a batch and waits for as many replies.
void RunBatches(benchmark::State& state, TestController& c) {
  std::size_t want = c.Snapshot().replies.size();
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) c.Push(Say(i++));
    want += kBatch;
    if (!c.WaitFor([&](const Record& r) { return r.replies.size() >= want; }, 60s)) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_OperationsThroughController(benchmark::State& state) {
  auto c = TestController::Start(Pki(), {});
  if (!c) return state.SkipWithError(c.error().message().c_str());
  const fs::path root = TempDir();
  const auto paths = tev::Paths::UnderRoot(root);
  for (const auto& d : {paths.services_dir, paths.config_dir, paths.log_dir}) fs::create_directories(d);
  fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "example.so", paths.services_dir / "example.so");
  tev::util::SignalQueue endChan(10);
  auto session = StartSession(ClusterConf((*c)->address()), paths, &endChan);
  if (!session) return state.SkipWithError(session.error().message().c_str());
  auto node = session->first;
  if (!(*c)->WaitConnected(30s)) return state.SkipWithError("no registration");
  tev::Notification start;
  start.set_tev_command("START");
  start.set_service_name("example");
  start.set_service_params("{}");
  (*c)->Push(start);
  (*c)->WaitFor(
      [](const Record& r) {
        for (const auto& s : r.states) {
          if (s.service_name() == "example" && s.state() == 4) return true;
        }
        return false;
      },
      30s);
  RunBatches(state, **c);
  session->second->Stop();
  node->UnloadServices();
}

// The same pushes answered by a plain client: read the frame, hand it to one of kBatch repliers,
// each sending its ReplyNotification as the node's notification tasks do, so both sides answer a
// batch with the same concurrency.
void BM_PlainPushThenReply(benchmark::State& state) {
  auto c = TestController::Start(Pki(), {});
  if (!c) return state.SkipWithError(c.error().message().c_str());
  auto conf = ClusterConf((*c)->address());
  auto client = tev::controller::initControllerClient(*conf);
  if (!client) return state.SkipWithError(client.error().message().c_str());
  grpc::ClientContext ctx;
  tev::SnRegistrationRequest req;
  req.set_node_name("plain");
  auto reader = (*client)->RegisterServiceNode(&ctx, req);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<tev::Notification> queue;
  bool done = false;
  std::vector<std::thread> repliers;
  for (int k = 0; k < kBatch; ++k) {
    repliers.emplace_back([&] {
      for (;;) {
        tev::Notification n;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return done || !queue.empty(); });
          if (queue.empty()) return;
          n = std::move(queue.front());
          queue.pop_front();
        }
        (*client)->ReplyNotification(n.id(), "plain", "", n.service_params(), "", 5s);
      }
    });
  }
  std::thread receiver([&] {
    tev::Payload p;
    while (reader->Read(&p)) {
      if (!p.has_notification()) continue;
      {
        std::lock_guard lock(mu);
        queue.push_back(p.notification());
      }
      cv.notify_one();
    }
  });
  if (!(*c)->WaitConnected(30s)) state.SkipWithError("no registration");
  else RunBatches(state, **c);
  ctx.TryCancel();
  receiver.join();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : repliers) t.join();
  (void)reader->Finish();
}

// ---- (d) re-registration after a controller restart ----

// N nodes (no plugins) registered with one controller, which then goes away and comes back on the
// same address one retry interval later: how many of them register again within the same second.
// The retry pause is fixed, so nodes that lost the same controller together come back together.
void BM_ReRegistrationBurst(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<tev::node::TEVNode>> keep;
  std::vector<std::unique_ptr<tev::controller::ControllerSession>> sessions;
  std::vector<std::unique_ptr<tev::util::SignalQueue>> stops;
  auto first = TestController::Start(Pki(), {});
  if (!first) return state.SkipWithError(first.error().message().c_str());
  const std::string address = (*first)->address();
  for (int i = 0; i < nodes; ++i) {
    const auto paths = tev::Paths::UnderRoot(TempDir());
    stops.push_back(std::make_unique<tev::util::SignalQueue>(10));
    auto session = StartSession(ClusterConf(address), paths, stops.back().get());
    if (!session) return state.SkipWithError(session.error().message().c_str());
    keep.push_back(session->first);
    sessions.push_back(std::move(session->second));
  }
  if (!(*first)->WaitFor([&](const Record& r) { return static_cast<int>(r.registrations.size()) >= nodes; }, 60s)) {
    return state.SkipWithError("not every node registered");
  }
  double maxInOneSecond = 0, spreadMs = 0;
  for (auto _ : state) {
    first->reset();  // the controller goes away: every session ends at once
    std::this_thread::sleep_for(1500ms);
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::mutex mu;
    TestController::Options opts;
    opts.address = address;
    opts.onCall = [&](const std::string& method, const std::string&) {
      if (method != "RegisterServiceNode") return;
      std::lock_guard lock(mu);
      arrivals.push_back(std::chrono::steady_clock::now());
    };
    auto again = TestController::Start(Pki(), std::move(opts));
    if (!again) return state.SkipWithError(again.error().message().c_str());
    (*again)->WaitFor([&](const Record& r) { return static_cast<int>(r.registrations.size()) >= nodes; }, 60s);
    std::lock_guard lock(mu);
    std::sort(arrivals.begin(), arrivals.end());
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      std::size_t j = i;
      while (j < arrivals.size() && arrivals[j] - arrivals[i] < 1s) ++j;
      maxInOneSecond = std::max(maxInOneSecond, static_cast<double>(j - i));
    }
    if (!arrivals.empty()) {
      spreadMs = std::chrono::duration<double, std::milli>(arrivals.back() - arrivals.front()).count();
    }
    *first = std::move(*again);
  }
  state.counters["nodes"] = nodes;
  state.counters["max_in_one_second"] = maxInOneSecond;
  state.counters["spread_ms"] = spreadMs;
  for (auto& s : sessions) s->Stop();
}

// ---- (c) start to READY=1 of the real daemon ----

class NotifySocket {
 public:
  NotifySocket() {
    name_ = "tev-ctl-bench-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size()));
  }
  ~NotifySocket() { ::close(fd_); }
  std::string env() const { return "@" + name_; }
  bool WaitReady(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[512];
    while (std::chrono::steady_clock::now() < deadline) {
      timeval tv{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).starts_with("READY=1")) return true;
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

void BM_StartToReady(benchmark::State& state) {
  if (::geteuid() != 0) return state.SkipWithError("needs root for the sandbox's mount namespace");
  auto c = TestController::Start(Pki(), {});
  if (!c) return state.SkipWithError(c.error().message().c_str());
  const fs::path root = TempDir();
  const fs::path cert = root / "etc/tev/servicenode/cert";
  fs::create_directories(cert);
  fs::create_directories(root / "usr/local/tev/servicenode/services");
  fs::copy_file(fs::path(TEV_PLUGIN_DIR) / "example.so", root / "usr/local/tev/servicenode/services/example.so");
  fs::copy_file(Pki().ca, cert / "controller-ca.crt");
  fs::copy_file(Pki().nodeCert, cert / "node.pem");
  fs::copy_file(Pki().nodeKey, cert / "node.key");
  fs::create_directories(root / "work/config");
  const bool cluster = state.range(0) == 1;
  std::ofstream(root / "work/config/tev.conf")
      << (cluster ? "general:\n  mode: cluster\n  node_name: bench\ncontroller:\n  address: " + (*c)->address() + "\n"
                  : std::string("general:\n  mode: standalone\n  node_name: bench\ncli:\n  grpc: 127.0.0.1:0\n"));
  state.SetLabel(cluster ? "cluster, controller answering at once" : "standalone, for comparison");
  NotifySocket notify;
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir((root / "work").c_str()) != 0) ::_exit(127);
      ::setenv("NOTIFY_SOCKET", notify.env().c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/bin/bash", "bash", SANDBOX_PATH, root.c_str(), TEVSND_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool ready = notify.WaitReady(30s);
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
    if (!ready) {
      state.SkipWithError("no READY=1");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

// Repetitions interleaved with the other side's, so both see the same load; the ratio is of the
// medians.
BENCHMARK(BM_OperationsThroughController)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_PlainPushThenReply)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_ReRegistrationBurst)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StartToReady)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  tev::log::SetPaths(tev::Paths::UnderRoot(Root()));
  tev::bench::InitializeInterleaved(argc, argv);
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("operations", "controller", "BM_OperationsThroughController", "plain",
                      "BM_PlainPushThenReply");
  benchmark::Shutdown();
  return 0;
}
