// Turning plugin libraries on disk into entries of the service table, and taking them out again.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "tev/server/node_errors.h"
#include "tev/server/plugin_call.h"
#include "tev/server/plugin_library.h"
#include "tev/server/server.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

#include <fmt/format.h>

namespace tev::node {

namespace {

bool StopDue(ServiceState s) {
  return s == ServiceState::kStarting || s == ServiceState::kRunning || s == ServiceState::kError;
}

}  // namespace

tev::errors::Result<void> TEVNode::LoadServices() {
  const auto& dir = paths_.services_dir;
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return std::unexpected(InternalErr("open " + dir.string() + ": " + ec.message()));
  }
  std::sort(names.begin(), names.end());
  for (const auto& entry : names) {
    if (entry.size() >= 3 && entry.ends_with(".so")) {
      loadService(entry.substr(0, entry.size() - 3), conf().Service.Timeout, false, true);
    } else {
      tev::log::R().Warnf("{} is not a valid service name, skip it", entry);
    }
  }
  return {};
}

void TEVNode::serviceStillBusy(const std::string& name, const StateReportFn& report) {
  NodeServicePtr record = FindService(name);
  if (!record) return;
  const std::string text = fmt::format("service {} still busy in a plugin call after {}, left as it is", name,
                                       tev::util::FormatDuration(record->Timeout));
  tev::log::R().Error(text);
  if (report) report(name, {record->CurrentState(), false, text});
}

bool TEVNode::unloadWithin(const NodeServicePtr& record) {
  // As at shutdown: every timed plugin call ends within the time limit, so a record still held
  // then is in an untimed call (an operation that never returns).
  auto svc = NodeService::WriteView::TryWithin(record, record->Timeout);
  if (!svc) return false;
  finishService(*svc);
  // A load that ran meanwhile may have put a new record under the name.
  services_.Remove(record);
  return true;
}

void TEVNode::loadService(const std::string& name, std::chrono::nanoseconds timeout, bool autoStart, bool autoStop,
                          const StateReportFn& given) {
  const StateReportFn report = given ? given : ownReports();
  // A loaded service goes first, exactly as an unload takes it; one that cannot be had stays.
  if (NodeServicePtr old = FindService(name); old && !unloadWithin(old)) {
    serviceStillBusy(name, report);
    return;
  }
  auto made = applyServiceLoad(name, timeout, autoStart, autoStop);
  if (!made) {
    report(name, {ServiceState::kNotLoaded, false, made.error().message()});
    return;
  }
  // Locked before it enters the table, so nobody sees the record before its initialisation.
  NodeService::WriteView svc(*made);
  services_.Put(svc.Record());

  CallOutcome init = applyServiceInit(svc);
  if (!init.timedOut && init.err.ok()) svc.SetState(ServiceState::kStopped);
  report(name, {svc.State(), init.timedOut, init.err.message()});
  if (svc.State() != ServiceState::kStopped || !svc.AutoStart()) return;

  auto config = getServiceConfig(name);
  if (!config) return;
  runTransition(svc, kControllerStart, *config, report);
}

Result<NodeServicePtr> TEVNode::applyServiceLoad(const std::string& name, std::chrono::nanoseconds timeout,
                                                 bool autoStart, bool autoStop) {
  auto fail = [&](const Err& err) -> Result<NodeServicePtr> {
    tev::log::R().Errorf("service {} load failed, err: {}", name, err.message());
    return Fail(err);
  };
  if (auto valid = ValidServiceName(name); !valid) return fail(valid.error());
  const auto path = paths_.services_dir / (name + ".so");
  tev::log::R().Infof("load service {}, in path {} ...", name, path.string());
  if (conf().Isolation.Isolated(name)) {
    // Opened here, so that every host of the service runs the file checked now.
    auto file = OpenPluginFile(path);
    if (!file) return fail(file.error());
    auto isolated = startIsolated(name, path, std::make_shared<const tev::util::UniqueFd>(std::move(*file)), timeout);
    if (!isolated) return fail(isolated.error());
    // The record takes the object over.
    return makeServiceRecord(name, timeout, autoStart, autoStop, [&isolated] { return isolated->release(); });
  }
  auto entry = OpenServicePlugin(path);
  if (!entry) return fail(entry.error());
  return makeServiceRecord(name, timeout, autoStart, autoStop, *entry);
}

Result<NodeServicePtr> TEVNode::makeServiceRecord(const std::string& name, std::chrono::nanoseconds timeout,
                                                  bool autoStart, bool autoStop,
                                                  const std::function<tev::service::TEVService*()>& entry) {
  auto fail = [&](const Err& err) -> Result<NodeServicePtr> {
    tev::log::R().Errorf("service {} load failed, err: {}", name, err.message());
    return Fail(err);
  };
  auto record = std::make_shared<NodeService>(name, timeout, autoStart, autoStop);
  record->Calls = callStatsFor(name);
  tev::service::TEVService* api = GuardPluginCall(
      name, "NewTEVService", [&] { return entry(); }, [](const tev::service::Error&) { return nullptr; });
  if (api == nullptr) return fail(Err("init TEVService failed"));
  // The plugin's destructor is plugin code too, run wherever the last holder lets go.
  record->API.reset(api, [name](tev::service::TEVService* p) {
    PluginCallScope scope(name, "~TEVService");
    delete p;
  });
  // Nobody else sees the record yet; the view is what allows the changes.
  NodeService::WriteView svc(record);
  auto version = GuardPluginCall(
      name, "StaticResource",
      [&]() -> std::optional<tev::service::Version> {
        auto res = record->API->StaticResource();
        return res ? res->Version() : tev::service::Version();
      },
      [](const tev::service::Error&) -> std::optional<tev::service::Version> { return std::nullopt; });
  if (!version) return fail(Err("init TEVService failed"));
  svc.SetVersion(*version);
  svc.SetState(ServiceState::kLoaded);
  tev::log::R().Infof("load service {} success", name);
  return record;
}

void TEVNode::unloadService(const std::string& name) {
  NodeServicePtr record = FindService(name);
  if (record && !unloadWithin(record)) serviceStillBusy(name, nullptr);
}

void TEVNode::UnloadServices() {
  for (const auto& [name, record] : GetServiceMap()) {
    // The shutdown must end: a service stuck in a call is neither stopped nor finished under it.
    auto svc = NodeService::WriteView::TryWithin(record, record->Timeout);
    if (!svc) {
      tev::log::R().Errorf("service {} still busy in a plugin call after {}, left as it is", name,
                           tev::util::FormatDuration(record->Timeout));
      continue;
    }
    finishService(*svc);
  }
}

void TEVNode::finishService(const NodeService::WriteView& svc) {
  // An unload that came first has finished the plugin already.
  if (svc.State() == ServiceState::kNotLoaded) return;
  if (StopDue(svc.State())) applyServiceStop(svc);
  applyServiceFinish(svc);
  // Commands that found the record before it went see a service that is no longer loaded.
  svc.SetState(ServiceState::kNotLoaded);
}

}  // namespace tev::node
