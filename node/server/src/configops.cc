// The stored configuration's logged wrappers and the config-op commands. The files themselves
// (formats, atomic replacement, keeping an undecodable .ops file aside) are StoredConfig's.
#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "tev/server/node_errors.h"
#include "tev/server/plugin_call.h"
#include "tev/server/plugin_library.h"
#include "tev/server/server.h"
#include "tev/log/log.h"
#include "tev/uuid/uuid.h"

namespace tev::node {

namespace code = tev::errors::code;
using tev::service::OpsReply;

namespace {

// Lists the parameters in the order of their op identifiers, since the map is sorted by key, and
// drops the identifiers: the plugin is only ever handed parameters.
std::vector<std::string> Params(const std::map<std::string, std::string>& ops) {
  std::vector<std::string> params;
  params.reserve(ops.size());
  for (const auto& [id, param] : ops) params.push_back(param);
  return params;
}

}  // namespace

// ---- Files ----

void TEVNode::setServiceConfig(const std::string& name, const std::string& text) {
  // A failed write is only logged. The function returns nothing, so a caller cannot tell that the
  // old text is still the stored one.
  if (auto written = stored_.WriteConfig(name, text); !written) {
    tev::log::R().Errorf("failed to write {} config, err: {}", name, written.error().message());
  }
}

std::optional<std::string> TEVNode::getServiceConfig(const std::string& name) const {
  return stored_.ReadConfig(name);
}

void TEVNode::removeServiceConfig(const std::string& name) {
  // Checked up front so that a refused name gives one log line; otherwise both removals below
  // would refuse it and log it separately.
  if (auto valid = ValidServiceName(name); !valid) {
    tev::log::R().Errorf("failed to remove {} config, err: {}", name, valid.error().message());
    return;
  }
  // The ops go first and log their own failure, which does not keep the configuration text from
  // being removed.
  removeServiceConfigOps(name);
  if (auto removed = stored_.RemoveConfig(name); !removed) {
    tev::log::R().Errorf("failed to remove {} config, err: {}", name, removed.error().message());
  }
}

// Logs the failure and also returns it, so a command can put it in its answer; SyncConfigOps has
// no answer to give and relies on the log line alone.
Result<void> TEVNode::setServiceConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  Result<void> written = stored_.WriteOps(name, ops);
  if (!written) tev::log::R().Errorf("failed to write config ops for {}: {}", name, written.error().message());
  return written;
}

std::optional<std::map<std::string, std::string>> TEVNode::getServiceConfigOps(const std::string& name) const {
  auto ops = stored_.ReadOps(name);
  // Only an undecodable file lands here. To the caller it looks the same as a missing one, and the
  // log line is the only difference.
  if (!ops) {
    tev::log::R().Errorf("failed to unmarshal config ops for {}: {}", name, ops.error().message());
    return std::nullopt;
  }
  // The value inside the result is itself an optional, so a missing file passes through as nullopt
  // without being logged.
  return std::move(*ops);
}

void TEVNode::removeServiceConfigOps(const std::string& name) {
  if (auto removed = stored_.RemoveOps(name); !removed) {
    tev::log::R().Errorf("failed to remove config ops for {}: {}", name, removed.error().message());
  }
}

// ---- Plugin calls ----

namespace {

template <class F>
OpsReply CallConfigOp(const NodeService& svc, CallDurations& durations, const char* what, const char* call, F&& fn) {
  tev::log::R().Debugf("applying {} for service {}", what, svc.Name);
  OpsReply reply = [&] {
    CallTimer timer(durations, CallKind::kConfigOps);
    return GuardPluginCall(svc.Name, call, std::forward<F>(fn), [](tev::service::Error err) {
      return OpsReply{"", std::move(err)};
    });
  }();
  if (!reply.error.ok()) {
    tev::log::R().Errorf("{} for service {} failed, err: {}", what, svc.Name, reply.error.message());
  }
  return reply;
}

}  // namespace

OpsReply TEVNode::applyConfigOpsAdd(const NodeService& svc, const std::vector<std::string>& params) {
  auto api = svc.API;
  return CallConfigOp(svc, *callDurations_, "add config ops", "AddConfigOps", [&] { return api->AddConfigOps(params); });
}

OpsReply TEVNode::applyConfigOpUpdate(const NodeService& svc, const std::string& oldParam,
                                      const std::string& newParam) {
  auto api = svc.API;
  return CallConfigOp(svc, *callDurations_, "update config op", "UpdateConfigOp",
                      [&] { return api->UpdateConfigOp(oldParam, newParam); });
}

OpsReply TEVNode::applyConfigOpsDelete(const NodeService& svc, const std::vector<std::string>& params) {
  auto api = svc.API;
  return CallConfigOp(svc, *callDurations_, "delete config ops", "DeleteConfigOps", [&] { return api->DeleteConfigOps(params); });
}

// Returns the state the service should take and the error text, and leaves setting and reporting
// that state to the caller. With nothing stored the plugin is not called and the result is
// running.
std::pair<ServiceState, std::string> TEVNode::applyPersistedConfigOps(const NodeService::WriteView& svc) {
  auto ops = getServiceConfigOps(svc.Name());
  if (!ops || ops->empty()) return {ServiceState::kRunning, ""};
  // Has to come before the next line, which moves the map away.
  std::vector<std::string> params = Params(*ops);
  // The record takes the ops before the plugin sees them, so they stay in the record even if the
  // plugin refuses them.
  svc.SetConfigOps(std::move(*ops));
  OpsReply reply = applyConfigOpsAdd(*svc.Record(), params);
  if (!reply.error.ok()) return {ServiceState::kError, reply.error.message()};
  return {ServiceState::kRunning, ""};
}

// ---- The config-op commands, written once ----

CommandOutcome TEVNode::runConfigOps(const std::string& name, bool onlyWhenRunning, const ConfigOpsEdit& edit,
                                     const StateReportFn& report) {
  using Step = CommandOutcome::Step;
  auto svc = services_.LockForWrite(name);
  if (!svc) return CommandOutcome::NotFound();
  const bool running = svc->State() == ServiceState::kRunning;
  if (onlyWhenRunning && !running) return CommandOutcome::Refused(svc->State());
  ConfigOpsCall call = svc->EditConfigOps([&](auto& stored) { return edit(stored); });
  CommandOutcome out{.state = svc->State()};
  if (Result<void> written = setServiceConfigOps(name, svc->ConfigOps()); !written) {
    out.writeFailed = written.error().message();
  }
  // Not applied now (stored for the next start), or nothing the plugin needs to hear.
  if (!running || !call) {
    out.refused = true;
    return out;
  }
  OpsReply reply = call(*svc->Record());
  out.response = reply.response;
  if (!reply.error.ok()) {
    // A failed config-op call moves the running service to state 5.
    svc->SetState(ServiceState::kError);
    out.state = ServiceState::kError;
    out.failed = Step::kPlugin;
    out.err = reply.error.message();
    if (report) report(name, {ServiceState::kError, false, out.err});
  }
  return out;
}

TEVNode::ConfigOpsCall TEVNode::addCall(std::vector<std::string> params) {
  return [this, params = std::move(params)](const NodeService& svc) { return applyConfigOpsAdd(svc, params); };
}

TEVNode::ConfigOpsCall TEVNode::deleteCall(std::vector<std::string> params) {
  return [this, params = std::move(params)](const NodeService& svc) { return applyConfigOpsDelete(svc, params); };
}

TEVNode::ConfigOpsCall TEVNode::updateCall(std::string oldParam, std::string newParam) {
  return [this, oldParam = std::move(oldParam), newParam = std::move(newParam)](const NodeService& svc) {
    return applyConfigOpUpdate(svc, oldParam, newParam);
  };
}

// ---- Controller-driven commands ----

CommandOutcome TEVNode::AddConfigOps(const std::string& name, const std::map<std::string, std::string>& ops,
                                     const StateReportFn& report) {
  return runConfigOps(name, false, [&](std::map<std::string, std::string>& stored) {
    std::vector<std::string> added;
    for (const auto& [id, param] : ops) {
      auto it = stored.find(id);
      if (it != stored.end() && it->second == param) continue;
      stored[id] = param;
      added.push_back(param);
    }
    return addCall(std::move(added));
  }, report);
}

CommandOutcome TEVNode::UpdateConfigOp(const std::string& name, const std::string& opID, const std::string& newParam,
                                       const StateReportFn& report) {
  return runConfigOps(name, false, [&](std::map<std::string, std::string>& stored) -> ConfigOpsCall {
    std::optional<std::string> oldParam;
    if (auto it = stored.find(opID); it != stored.end()) oldParam = it->second;
    stored[opID] = newParam;
    // An op the service never had is stored for the next start.
    if (!oldParam) return nullptr;
    return updateCall(*oldParam, newParam);
  }, report);
}

std::vector<CommandOutcome> TEVNode::UpdateConfigOps(const std::string& name,
                                                     const std::map<std::string, std::string>& ops,
                                                     const StateReportFn& report) {
  std::vector<CommandOutcome> outcomes;
  outcomes.reserve(ops.size());
  for (const auto& [id, param] : ops) outcomes.push_back(UpdateConfigOp(name, id, param, report));
  return outcomes;
}

CommandOutcome TEVNode::DeleteConfigOps(const std::string& name, const std::map<std::string, std::string>& ops,
                                        const StateReportFn& report) {
  return runConfigOps(name, false, [&](std::map<std::string, std::string>& stored) {
    std::vector<std::string> deleted;
    for (const auto& [id, unused] : ops) {
      auto it = stored.find(id);
      if (it == stored.end()) continue;
      deleted.push_back(it->second);
      stored.erase(it);
    }
    return deleteCall(std::move(deleted));
  }, report);
}

// Makes the stored set equal to `ops` and sends the plugin just the difference. With {a:1, b:2,
// c:3} stored and {a:1, b:5, d:4} given, 4 is added, 3 is deleted and 2 is updated to 5.
void TEVNode::SyncConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return;
  std::vector<std::string> added, deleted;
  std::vector<std::pair<std::string, std::string>> changed;
  svc->EditConfigOps([&](auto& stored) {
    for (const auto& [id, param] : ops) {
      auto it = stored.find(id);
      if (it == stored.end()) {
        added.push_back(param);
      } else if (it->second != param) {
        changed.emplace_back(it->second, param);
      }
    }
    for (const auto& [id, param] : stored) {
      if (!ops.contains(id)) deleted.push_back(param);
    }
    // Must follow both loops, which compare against the old set.
    stored = ops;
  });
  setServiceConfigOps(name, ops);
  if (svc->State() != ServiceState::kRunning) return;

  // These calls overlap each other and later commands on purpose: they take no record lock, and
  // their outcome is only logged. They hold the record (not the node) so a dropped node is no
  // danger to them.
  auto spawn = [&](auto fn) {
    // Starting a thread throws when the system has none to give. Catching it here loses that one
    // call and lets the remaining ones go ahead.
    try {
      std::thread(std::move(fn)).detach();
    } catch (const std::system_error& e) {
      tev::log::R().Errorf("config ops sync for service {} not applied: {}", name, e.what());
    }
  };
  // Each thread locks this only when it runs: if the node is gone it does nothing, otherwise the
  // node stays alive until the plugin call returns.
  std::weak_ptr<TEVNode> weak = weak_from_this();
  NodeServicePtr record = svc->Record();
  // Everything is captured by value, as the thread may outlive this function and its lists.
  spawn([weak, record, added] {
    if (auto node = weak.lock()) node->applyConfigOpsAdd(*record, added);
  });
  spawn([weak, record, deleted] {
    if (auto node = weak.lock()) node->applyConfigOpsDelete(*record, deleted);
  });
  for (const auto& [oldParam, newParam] : changed) {
    spawn([weak, record, oldParam, newParam] {
      if (auto node = weak.lock()) node->applyConfigOpUpdate(*record, oldParam, newParam);
    });
  }
}

// ---- Local commands ----

CommandOutcome TEVNode::LocalAddConfigOps(const std::string& name, const std::vector<std::string>& params) {
  return runConfigOps(name, true, [&](std::map<std::string, std::string>& stored) {
    for (const auto& param : params) stored[tev::uuid::NewString()] = param;
    return addCall(params);
  });
}

CommandOutcome TEVNode::LocalUpdateConfigOp(const std::string& name, const std::string& oldParam,
                                            const std::string& newParam) {
  return runConfigOps(name, true, [&](std::map<std::string, std::string>& stored) {
    for (auto& [id, param] : stored) {
      if (param == oldParam) {
        param = newParam;
        break;
      }
    }
    return updateCall(oldParam, newParam);
  });
}

CommandOutcome TEVNode::LocalDeleteConfigOps(const std::string& name, const std::vector<std::string>& params) {
  return runConfigOps(name, true, [&](std::map<std::string, std::string>& stored) {
    std::erase_if(stored, [&](const auto& op) {
      return std::find(params.begin(), params.end(), op.second) != params.end();
    });
    return deleteCall(params);
  });
}

}  // namespace tev::node
