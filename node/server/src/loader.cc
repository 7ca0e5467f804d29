// Turning plugin libraries on disk into entries of the service table, and taking them out again.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tev/server/node_errors.h"
#include "tev/server/plugin_library.h"
#include "tev/server/server.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::node {

namespace code = tev::errors::code;

namespace {

bool StopDue(ServiceState s) {
  return s == ServiceState::kStarting || s == ServiceState::kRunning || s == ServiceState::kError;
}

// Takes the record's lock for writing within `limit`. Every timed plugin call ends within it, so
// a record still held then is in an untimed call (an operation that never returns).
bool LockWithin(std::unique_lock<std::shared_mutex>& lock, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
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
    return std::unexpected(tev::common::NewError(std::string(code::kSystemInternal),
                                                 tev::errors::WithReason("open " + dir.string() + ": " + ec.message())));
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

void TEVNode::loadService(const std::string& name, std::chrono::nanoseconds timeout, bool autoStart, bool autoStop) {
  auto made = applyServiceLoad(name, timeout, autoStart, autoStop);
  if (!made) {
    updateServiceState(name, ServiceState::kNotLoaded, false, made.error().message());
    return;
  }
  NodeServicePtr svc = *made;
  // Locked before it enters the table, so nobody sees the record before its initialisation.
  std::unique_lock lock(svc->Lock);
  {
    std::unique_lock table(serviceMapLock_);
    auto& slot = serviceMap_[name];
    // API never changes once a record is in the table, so the old one is read without its lock.
    if (slot && slot->API) replacedAPIs_.push_back(slot->API);
    slot = svc;
  }

  CallOutcome init = applyServiceInit(*svc);
  if (!init.timedOut && init.err.ok()) svc->State = ServiceState::kStopped;
  updateServiceState(name, svc->State, init.timedOut, init.err.message());
  if (svc->State != ServiceState::kStopped || !svc->AutoStart) return;

  auto config = getServiceConfig(name);
  if (!config) return;
  svc->State = ServiceState::kStarting;
  updateServiceState(name, ServiceState::kStarting, false, "");
  StartOutcome out = startAndApplyOps(svc, *config);
  svc->State = out.state;
  updateServiceState(name, out.state, out.timedOut, out.err);
}

Result<NodeServicePtr> TEVNode::applyServiceLoad(const std::string& name, std::chrono::nanoseconds timeout,
                                                 bool autoStart, bool autoStop) {
  auto fail = [&](const Err& err) -> Result<NodeServicePtr> {
    tev::log::R().Errorf("service {} load failed, err: {}", name, err.message());
    return Fail(err);
  };
  if (auto valid = ValidServiceName(name); !valid) return fail(valid.error());

  auto svc = std::make_shared<NodeService>(name, timeout, autoStart, autoStop);
  const auto path = paths_.services_dir / (name + ".so");
  tev::log::R().Infof("load service {}, in path {} ...", name, path.string());
  auto entry = OpenServicePlugin(path);
  if (!entry) return fail(entry.error());

  tev::service::TEVService* api = nullptr;
  try {
    api = (*entry)();
  } catch (...) {
    api = nullptr;
  }
  if (api == nullptr) return fail(Err("init TEVService failed"));
  svc->API.reset(api);
  try {
    if (auto res = svc->API->StaticResource()) svc->Version = res->Version();
  } catch (...) {
    return fail(Err("init TEVService failed"));
  }
  svc->State = ServiceState::kLoaded;
  tev::log::R().Infof("load service {} success", name);
  return svc;
}

void TEVNode::unloadService(const std::string& name) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  {
    std::unique_lock lock(svc->Lock);
    finishService(*svc);
  }
  std::unique_lock table(serviceMapLock_);
  auto it = serviceMap_.find(name);
  // A load that ran meanwhile may have put a new record under the name.
  if (it != serviceMap_.end() && it->second == svc) serviceMap_.erase(it);
}

void TEVNode::UnloadServices() {
  for (const auto& [name, svc] : GetServiceMap()) {
    // The shutdown must end: a service stuck in a call is neither stopped nor finished under it.
    std::unique_lock lock(svc->Lock, std::defer_lock);
    if (!LockWithin(lock, svc->Timeout)) {
      tev::log::R().Errorf("service {} still busy in a plugin call after {}, left as it is", name,
                           tev::util::FormatDuration(svc->Timeout));
      continue;
    }
    finishService(*svc);
  }
}

void TEVNode::finishService(NodeService& svc) {
  // An unload that came first has finished the plugin already.
  if (svc.State == ServiceState::kNotLoaded) return;
  if (StopDue(svc.State)) applyServiceStop(svc);
  applyServiceFinish(svc);
  // Commands that found the record before it went see a service that is no longer loaded.
  svc.State = ServiceState::kNotLoaded;
}

}  // namespace tev::node
