#include "tev/daemon/daemon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "tev/controller/client.h"
#include "tev/controller/session.h"
#include "tev/daemon/open_files.h"
#include "tev/daemon/watchdog.h"
#include "tev/metrics/metrics.h"
#include "tev/server/last_word.h"
#include "tev/server/server.h"
#include "tev/common/error_handler.h"
#include "tev/common/systemd.h"
#include "tev/log/journal.h"
#include "tev/log/log.h"
#include "tev/nodeapi/server.h"
#include "tev/nodeconfig/nodeconfig.h"
#include "tev/nodeconfig/preflight.h"
#include "tev/slave/link.h"
#include "tev/util/hostport.h"
#include "tev/util/gotext.h"
#include "tev/version.h"

namespace tev::daemon {
namespace {

using common::NotifySystemd;
using common::SystemdState;
using namespace std::chrono_literals;

// Enough for the servers started after the services: event descriptors, listeners, first peers.
constexpr std::size_t kDescriptorReserve = 64;

// What reaches the log files: "<log dir>/<prefix>_<file name>".
std::string LogPath(const Paths& paths, const nodeconfig::Conf& conf, const std::string& file) {
  return fmt::format("{}/{}_{}", paths.log_dir.string(), conf.Log.Prefix, file);
}

log::LoggerConfig DaemonLoggerConfig(const Paths& paths, const nodeconfig::Conf& conf) {
  log::LoggerConfig lc;
  lc.Aconf.LogFile = LogPath(paths, conf, conf.Log.ALog.FileName);
  lc.Aconf.LogLevel = conf.Log.ALog.Level;
  lc.Pconf.LogFile = LogPath(paths, conf, conf.Log.PLog.FileName);
  lc.Pconf.LogLevel = conf.Log.PLog.Level;
  lc.Econf.LogFile = LogPath(paths, conf, conf.Log.ELog.FileName);
  lc.Econf.LogLevel = conf.Log.ELog.Level;
  lc.Rconf.LogFile = LogPath(paths, conf, conf.Log.RLog.FileName);
  lc.Rconf.FileLogLevel = conf.Log.RLog.Level;
  lc.Rconf.StdLogLevel = conf.Log.RLog.Level;
  lc.MaxRotateFileNum = conf.Log.Rotate.FileNum;
  lc.MaxLogFileSize = conf.Log.Rotate.FileSize * 1048576;
  lc.LogPrefix = conf.Log.Prefix;
  return lc;
}

// The runtime log's file and console, as the last word writes them.
node::LastWordTarget LastWordTarget(const Paths& paths, const nodeconfig::Conf& conf) {
  node::LastWordTarget target;
  target.runtimeLog = LogPath(paths, conf, conf.Log.RLog.FileName);
  target.filePrefix = conf.Log.Prefix;
  // The console's own rule: without a prefix it shows "[TEVLogger]" and a coloured level.
  target.consolePrefix = conf.Log.Prefix.empty() ? "TEVLogger" : conf.Log.Prefix;
  target.consoleColor = conf.Log.Prefix.empty();
  target.journal = log::IsJournalStream(STDERR_FILENO);
  return target;
}

// The local stream server of standalone mode. Its address is bound before readiness is declared,
// so a client that connects on READY=1 is never refused.
class LocalServer {
 public:
  explicit LocalServer(node::TEVNode& node)
      : node_(node.shared_from_this()), server_(std::make_shared<nodeapi::Server>(node)) {}
  ~LocalServer() { Stop(); }

  // A failed bind asks the daemon to stop; the shutdown then runs as after any stop request, and
  // the daemon ends with kExitListen. Returns whether the address was bound.
  bool Start(const std::string& address, util::SignalQueue& endChan) {
    if (auto r = server_->Listen(address); !r) {
      log::R().Errorf("grpc connection failed");
      endChan.TryPut(SIGINT);
      return false;
    }
    return true;
  }

  // Stops taking commands and waits for the server to stop, a little longer than its own bound.
  // A stream handler stuck behind a plugin call could hold it past that: the shutdown is then left
  // to finish on its own thread, which keeps the server and the node alive, and the daemon goes
  // on to unload.
  void Stop() {
    if (!server_) return;
    const auto bound = server_->ShutdownBound() + 5s;
    auto done = std::make_shared<std::promise<void>>();
    auto stopped = done->get_future();
    try {
      std::thread([server = std::move(server_), node = node_, done] {
        server->Shutdown();
        done->set_value();
      }).detach();
    } catch (const std::system_error& e) {
      log::R().Errorf("local server not stopped: {}", e.what());
      return;
    }
    if (stopped.wait_for(bound) != std::future_status::ready) {
      log::R().Warnf("local server still stopping after {}, going on", util::FormatDuration(bound));
    }
  }

 private:
  std::shared_ptr<node::TEVNode> node_;
  std::shared_ptr<nodeapi::Server> server_;
};

}  // namespace

std::optional<int> HandleArguments(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  if (argc <= 1) return std::nullopt;
  const Paths paths = Paths::System();
  const std::string usage = fmt::format(
      "Usage: tevsnd [--help | --version]\n"
      "\n"
      "tevsnd is the TEV Service Node daemon. It takes no other arguments: everything comes from\n"
      "{} ({} when that is missing).\n"
      "\n"
      "Exit Status:\n"
      "  0   orderly stop (SIGINT, SIGTERM, the controller's UNREGISTER, a services directory that cannot be read)\n"
      "  1   configuration, logging or node set-up failure\n"
      "  2   usage error: an argument other than --help, -h or --version\n"
      "  3   the local stream could not listen on cli.grpc (standalone mode)\n",
      (paths.config_dir / "tev.conf").string(), (paths.local_config_dir / "tev.conf").string());
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    out << usage;
    return kExitStopped;
  }
  if (argc == 2 && arg == "--version") {
    out << "tevsnd version " << tev::kVersionText << "\n";
    return kExitStopped;
  }
  const std::string bad = argc == 2 || (arg != "--help" && arg != "-h" && arg != "--version") ? arg : argv[2];
  err << "tevsnd: unknown argument " << util::Quote(bad) << "\n" << usage;
  return kExitUsage;
}

std::string StderrTimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

int Run(const DaemonEnv& env) {
  util::SignalQueue& endChan = *env.endChan;
  auto stderrLine = [&](const std::string& line) {
    if (env.writeStderr) {
      env.writeStderr(StderrTimePrefix() + line + "\n");
    } else {
      // A closed standard error is no reason to fail differently. These lines are why the daemon
      // stops: the journal files them as errors.
      const char* priority = log::IsJournalStream(STDERR_FILENO) ? "<3>" : "";
      std::fputs((priority + StderrTimePrefix() + line + "\n").c_str(), stderr);
    }
  };

  // Before anything opens a file; reported once the log exists.
  const auto openFiles = RaiseOpenFilesLimit();
  // Descriptors for the gRPC layer, whatever the plugins take while they load.
  DescriptorReserve reserve(kDescriptorReserve);

  // The file and the log settings, told on standard error before any log exists. The preflight's
  // last step, the interfaces, is the node object's own check below.
  nodeconfig::PreflightOptions preflight;
  preflight.Through = nodeconfig::PreflightStep::Log;
  const nodeconfig::Preflight pre = nodeconfig::RunPreflight(env.paths, preflight);
  if (!pre.ok()) {
    stderrLine(pre.Problems.front().Line());
    return kExitConfig;
  }
  const nodeconfig::Conf& c = *pre.Conf;

  log::SetPaths(env.paths);
  if (auto r = log::Init(DaemonLoggerConfig(env.paths, c)); !r) {
    stderrLine("Failed to init log due to: " + r.error().message());
    return kExitConfig;
  }
  if (env.lastWord && !node::InstallLastWord(LastWordTarget(env.paths, c))) {
    log::R().Warn("a fatal signal handler or the exit hook could not be installed: a crash may leave no line");
  }
  log::R().Infof("Welcome to TEV Service Node, read the full log at: {}", env.paths.log_dir.string());
  if (!openFiles) {
    log::R().Warnf("open files limit not raised: {}", openFiles.error().message());
  } else if (openFiles->after != openFiles->before) {
    log::R().Infof("open files limit raised from {} to {}", openFiles->before, openFiles->after);
  }
  if (!c.General.NodeNameCustomized) {
    log::R().Warnf("node name not set in conf file, so using hostname [{}] by default", c.General.NodeName);
  }
  common::InitErrorHandler();
  (void)NotifySystemd("Starting TEV Service Node...", SystemdState::kStatus);

  // Cluster mode: the controller client, made first, as its failure ends the start the way the
  // node object's do. The session owns it and lends it to the node.
  std::unique_ptr<controller::GrpcControllerClient> controllerClient;
  if (c.General.Mode == nodeconfig::kModeCluster) {
    auto made = controller::MakeControllerClient(c);
    if (!made) {
      log::R().Errorf("Init failed: {}", made.error().message());
      return kExitConfig;
    }
    controllerClient = std::move(*made);
  }
  auto node = node::TEVNode::Init(pre.Conf, env.paths, &endChan);
  if (!node) {
    log::R().Errorf("Init failed: {}", node.error().message());
    return kExitConfig;
  }

  std::unique_ptr<LocalServer> localServer;
  bool listenFailed = false;
  std::unique_ptr<controller::ControllerSession> session;
  std::unique_ptr<slave::SlaveConnections> slaveLinks;
  auto cleanUp = [&] {
    // Services may still command their slaves while they stop; the links end after them.
    (*node)->UnloadServices();
    if (slaveLinks) slaveLinks->Stop();
    log::R().Infof("TEV service clean up finished, Bye~");
  };

  if (auto r = (*node)->LoadServices(); !r) {
    log::R().Errorf("fail to load services due to: {}", r.error().message());
    cleanUp();
    return kExitStopped;
  }
  reserve.Release();

  // Metrics are an aid: an endpoint that cannot be bound is logged and the node runs without it.
  metrics::MetricsServerPtr metricsServer;
  if (!c.Metrics.Listen.empty()) {
    const std::string address = nodeconfig::LoopbackListenAddress(c.Metrics.Listen).value_or(c.Metrics.Listen);
    if (auto served = metrics::MetricsServer::Start(*node, address); served) {
      metricsServer = std::move(*served);
      log::R().Infof("metrics served at http://{}/metrics (port {})", c.Metrics.Listen, metricsServer->Port());
    } else {
      log::R().Errorf("metrics not served: {}", served.error().message());
    }
  }

  if (c.General.Mode == nodeconfig::kModeCluster) {
    log::R().Infof("node is on cluster mode, registering to controller...");
    slaveLinks = std::make_unique<slave::SlaveConnections>(*node);
    slaveLinks->Start();
    session = std::make_unique<controller::ControllerSession>(*node, std::move(controllerClient));
    session->Start();
    auto registered = (*node)->RegisteredSignal();
    for (;;) {
      if (endChan.WaitFor(10ms)) {
        log::R().Infof("receive end signal");
        session->Stop();
        cleanUp();
        return kExitStopped;
      }
      if (registered.wait_for(0s) == std::future_status::ready) break;
    }
  } else if (c.General.Mode == nodeconfig::kModeStandalone) {
    log::R().Infof("node is on standalone mode, starting local grpc...");
    if (!util::IsLoopbackAddress(c.Cli.Grpc) && !c.Cli.Grpc.starts_with("unix:")) {
      log::R().Warnf("cli.grpc {} is not a loopback address: the local stream has no transport security and no "
                     "login, so anyone who reaches it controls this node's services; keep it on a private "
                     "interface that only the master can reach (firewall rule)",
                     c.Cli.Grpc);
    }
    localServer = std::make_unique<LocalServer>(**node);
    listenFailed = !localServer->Start(c.Cli.Grpc, endChan);
  }

  (void)NotifySystemd("TEV Service Node ready", SystemdState::kReady);
  // Started once ready: the service manager watches the node only from then on.
  std::unique_ptr<Watchdog> watchdog;
  if (auto interval = Watchdog::IntervalFromEnv()) {
    watchdog = std::make_unique<Watchdog>([n = *node](std::chrono::nanoseconds bound) { return n->Stats(bound); },
                                          *interval, common::SendSystemdNotification);
  }
  endChan.Wait();
  log::R().Infof("receive end signal");
  if (watchdog) watchdog->EndStatus();
  (void)NotifySystemd("Shutting down...", SystemdState::kStopping);
  // No command may reach a plugin once it is finished: the local server stops first.
  if (localServer) localServer->Stop();
  if (session) session->Stop();
  // Pings go on through the unload, which may take a service's time limit per service.
  cleanUp();
  watchdog.reset();
  metricsServer.reset();
  // A node that lost its port is to be restarted by the service manager, unlike one stopped on
  // purpose or one with a configuration it cannot use.
  return listenFailed ? kExitListen : kExitStopped;
}

}  // namespace tev::daemon
