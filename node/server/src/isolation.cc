// Isolated services: the plugin of such a service runs in a plugin host process of its own
// (tev/host/isolated.h); the node drives the proxy it gets like any plugin object.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/host/isolated.h"
#include "tev/host/limits.h"
#include "tev/log/log.h"
#include "tev/server/server.h"
#include "tev/util/gotext.h"

namespace tev::node {

namespace {

// What the host's user must be able to use: the service's stored configuration (read) and its
// own log files. Store directories are named only when the plugin opens them: see StorePreparer.
std::vector<std::filesystem::path> ServiceFiles(const Conf& conf, const Paths& paths, const std::string& name) {
  std::vector<std::filesystem::path> files = {paths.config_dir / (name + ".conf"), paths.config_dir / (name + ".ops")};
  for (const auto* log : {&conf.Log.ALog, &conf.Log.PLog, &conf.Log.ELog, &conf.Log.RLog}) {
    files.push_back(paths.log_dir / (name + "_" + log->FileName));
  }
  return files;
}

// Readies a file store's database directory for a host under another user, from the store settings
// the host was given (never a path of the host's): the directory is computed here as the store
// names it, made, and handed to the host's user. Other providers need nothing.
std::function<std::expected<void, std::string>(const std::string&, const std::string&)> StorePreparer(
    const tev_host::Hello& hello, const tev::host::HostLimits& limits) {
  return [doc = hello.doc_db(), ts = hello.ts_db(), service = hello.service(), limits](
             const std::string& kind, const std::string& name) -> std::expected<void, std::string> {
    if (kind != "doc" && kind != "ts") return std::unexpected("unknown store " + tev::util::Quote(kind));
    const auto& db = kind == "doc" ? doc : ts;
    const char* fileProvider = kind == "doc" ? tev::db::kFileDB : tev::db::kTsFileDB;
    if (!db.enabled() || db.provider() != fileProvider) return {};
    // The root as the store makes it absolute.
    tev::db::DBConf conf{.DBType = db.provider(), .DBName = service, .Url = db.url()};
    if (auto valid = tev::db::ValidDBConf(conf); !valid) return std::unexpected(valid.error().message());
    auto dir = tev::host::StoreDirOf(conf.Url, service, name);
    if (!dir) return std::unexpected(dir.error());
    return tev::host::PrepareStoreDir(limits, conf.Url, *dir);
  };
}

}  // namespace

Result<std::unique_ptr<tev::service::TEVService>> TEVNode::startIsolated(
    const std::string& name, const std::filesystem::path& path, std::shared_ptr<const tev::util::UniqueFd> plugin,
    std::chrono::nanoseconds timeout) {
  const auto& iso = conf().Isolation;
  tev::host::HostLaunch launch;
  launch.service = name;
  launch.plugin = std::move(plugin);
  launch.program = iso.Host.empty() ? paths_.host_program : std::filesystem::path(iso.Host);
  launch.limits = tev::host::LimitsFrom(conf());
  launch.hello = tev::host::MakeHello(conf(), paths_, name, path, launch.limits);
  auto limits = tev::host::ResolveHostLimits(iso.User, iso.Group, iso.AddressSpaceMB, iso.OpenFiles, iso.Processes);
  if (!limits) return Fail(limits.error());
  if (auto granted = tev::host::GrantServiceFiles(*limits, ServiceFiles(conf(), paths_, name)); !granted) {
    return Fail(granted.error());
  }
  launch.extraArgs = tev::host::HostLimitsArgs(*limits);
  if (limits->uid && *limits->uid != ::geteuid()) {
    launch.hello.set_prepare_stores(true);
    launch.prepareStore = StorePreparer(launch.hello, *limits);
  }
  std::weak_ptr<TEVNode> weak = weak_from_this();
  launch.timeLimit = [weak, name, timeout]() -> std::chrono::nanoseconds {
    auto node = weak.lock();
    auto svc = node ? node->FindService(name) : nullptr;
    return svc ? svc->Timeout.load() : timeout;
  };
  launch.onEnded = [weak, name](const std::string& reason) {
    if (auto node = weak.lock()) node->hostEnded(name, reason);
  };
  launch.warn = [name](const std::string& text) { tev::log::R().Warnf("service {}: {}", name, text); };
  launch.onRestart = [weak] {
    if (auto node = weak.lock()) node->hostRestarts_.fetch_add(1);
  };
  auto started = tev::host::StartIsolatedService(std::move(launch));
  if (!started) return Fail(started.error());
  return std::move(*started);
}

void TEVNode::hostEnded(const std::string& name, const std::string& reason) {
  tev::log::R().Error(reason);
  NodeServicePtr record = FindService(name);
  if (!record) return;
  // Every call waiting on the host has been answered, so whoever holds the record lets go soon.
  NodeService::WriteView svc(record);
  const ServiceState s = svc.State();
  // Not initialised (or unloaded) is left so; a host started again meanwhile is not this one.
  if (s != ServiceState::kStopped && s != ServiceState::kStarting && s != ServiceState::kRunning) return;
  if (tev::host::HostRunning(svc.API().get())) return;
  svc.SetState(ServiceState::kError);
  if (auto& running = svc.RunningChan()) {
    running->request_stop();
    running.reset();
  }
  updateServiceState(name, ServiceState::kError, false, reason);
}

}  // namespace tev::node
