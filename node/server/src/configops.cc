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

// Shared by the three kinds of config-op call. It runs the plugin on the caller's own thread with
// no time limit, so a caller holding the record's lock keeps it until the plugin returns. The last
// argument of GuardPluginCall turns an error into an OpsReply with an empty response, so callers
// only need to look at reply.error.
template <class F>
OpsReply CallConfigOp(const NodeService& svc, CallDurations& durations, const char* what, const char* call, F&& fn) {
  tev::log::R().Debugf("applying {} for service {}", what, svc.Name);
  // The lambda bounds the life of the timer: it is destroyed, and the duration counted, before the
  // failure below is logged.
  OpsReply reply = [&] {
    CallTimer timer(durations, CallKind::kConfigOps);
    return GuardPluginCall(call, std::forward<F>(fn), [](tev::service::Error err) {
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

// ---- Controller-driven commands ----

namespace {

const char kWriteFailed[] = "failed to write config ops: ";

// The framework error of a config-op command whose file was not written: the op holds only until
// the next start, which reloads the file, so the command is not a success.
std::string WriteFailure(const Result<void>& written) {
  // An empty string stands for success, which lets the result go straight into the reply's error
  // field.
  if (written) return "";
  return tev::common::NewError(std::string(code::kSystemInternal),
                               tev::errors::WithReason(kWriteFailed + written.error().message()))
      .message();
}

// A failed config-op call moves the running service to state 5; each family's wrapper reports it
// (controller-driven) or returns it (local).
bool FailedOnPlugin(const NodeService::WriteView& svc, const OpsReply& reply) {
  if (reply.error.ok()) return false;
  svc.SetState(ServiceState::kError);
  return true;
}

// The running-state tail shared by ADD_OPS, UPDATE_OP and DELETE_OPS: the plugin's reply, and on
// its failure state 5, reported.
ControllerReply Applied(TEVNode& node, const NodeService::WriteView& svc, const OpsReply& reply,
                        const Result<void>& written) {
  if (FailedOnPlugin(svc, reply)) {
    node.updateServiceState(svc.Name(), ServiceState::kError, false, reply.error.message());
  }
  // The write failure and the plugin's error have separate fields, so one reply can carry both, or
  // a good plugin response next to a write failure.
  return {reply.response, WriteFailure(written), reply.error.message()};
}

// Not applied now; stored for the next start unless the write failed, which is then the answer.
ControllerReply NotRunning(const Result<void>& written) {
  if (!written) return {"", WriteFailure(written), ""};
  return {"", BareErr(code::kServiceStateNotAllowed).message(), ""};
}

ControllerReply Unavailable() { return {"", BareErr(code::kServiceUnavailable).message(), ""}; }

}  // namespace

// Changes the record, then the file, then calls the plugin, all under the record's write lock.
// With {a:1, b:2} stored and {a:1, b:3, c:4} given, a is skipped and the plugin is asked to add 3
// and 4.
ControllerReply TEVNode::AddConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return Unavailable();
  std::vector<std::string> added;
  svc->EditConfigOps([&](auto& stored) {
    for (const auto& [id, param] : ops) {
      auto it = stored.find(id);
      if (it != stored.end() && it->second == param) continue;
      stored[id] = param;
      added.push_back(param);
    }
  });
  // Written before the state is looked at, so a service that is not running still gets the change
  // at its next start.
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps());
  if (svc->State() != ServiceState::kRunning) return NotRunning(written);
  return Applied(*this, *svc, applyConfigOpsAdd(*svc->Record(), added), written);
}

ControllerReply TEVNode::UpdateConfigOp(const std::string& name, const std::string& opID, const std::string& newParam) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return Unavailable();
  std::optional<std::string> oldParam;
  svc->EditConfigOps([&](auto& stored) {
    auto it = stored.find(opID);
    // Copied out before the next line overwrites it, because the plugin finds the op to replace by
    // its old parameter.
    if (it != stored.end()) oldParam = it->second;
    stored[opID] = newParam;
  });
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps());
  // An identifier not stored before has no old parameter to hand to the plugin, so it is only
  // stored and gets the same answer as a service that is not running.
  if (svc->State() != ServiceState::kRunning || !oldParam) return NotRunning(written);
  return Applied(*this, *svc, applyConfigOpUpdate(*svc->Record(), *oldParam, newParam), written);
}

// Only the identifiers in `ops` count. The parameters handed to the plugin come from the record,
// and unknown identifiers are passed over.
ControllerReply TEVNode::DeleteConfigOps(const std::string& name, const std::map<std::string, std::string>& ops) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return Unavailable();
  std::vector<std::string> deleted;
  svc->EditConfigOps([&](auto& stored) {
    for (const auto& [id, unused] : ops) {
      auto it = stored.find(id);
      if (it == stored.end()) continue;
      // Taken before the erase, which invalidates the iterator.
      deleted.push_back(it->second);
      stored.erase(it);
    }
  });
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps());
  if (svc->State() != ServiceState::kRunning) return NotRunning(written);
  return Applied(*this, *svc, applyConfigOpsDelete(*svc->Record(), deleted), written);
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

namespace {

// A failed config-op call moves the service to state 5; the local caller reports it. Otherwise a
// failed file write is the answer, since the op would be gone after the next start.
tev::errors::Result<std::string> LocalReply(const NodeService::WriteView& svc, const OpsReply& reply,
                                            const char* failedTo, const Result<void>& written) {
  // Only one error can be returned, and the plugin's wins; a write failure in the same command is
  // then found only in the log.
  if (FailedOnPlugin(svc, reply)) {
    return std::unexpected(
        ServiceErr(code::kSystemInternal, svc.Name(), std::string(failedTo) + ": " + reply.error.message()));
  }
  if (!written) {
    return std::unexpected(ServiceErr(code::kSystemInternal, svc.Name(), kWriteFailed + written.error().message()));
  }
  return reply.response;
}

}  // namespace

// Local commands are refused here before the record or the file is touched, unlike the
// controller's, which are stored for a service that is not running. An error from lockLocal is
// passed on unchanged.
tev::errors::Result<NodeService::WriteView> TEVNode::lockRunningLocal(const std::string& name) {
  auto svc = lockLocal(name);
  if (svc && svc->State() != ServiceState::kRunning) {
    return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  }
  return svc;
}

tev::errors::Result<std::string> TEVNode::LocalAddConfigOps(const std::string& name,
                                                            const std::vector<std::string>& params) {
  auto svc = lockRunningLocal(name);
  if (!svc) return std::unexpected(svc.error());
  svc->EditConfigOps([&](auto& stored) {
    // Local callers give no identifiers, so each parameter gets a fresh one. The same parameter
    // given twice is therefore stored twice.
    for (const auto& param : params) stored[tev::uuid::NewString()] = param;
  });
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps());
  return LocalReply(*svc, applyConfigOpsAdd(*svc->Record(), params), "failed to add config ops", written);
}

tev::errors::Result<std::string> TEVNode::LocalUpdateConfigOp(const std::string& name, const std::string& oldParam,
                                                              const std::string& newParam) {
  auto svc = lockRunningLocal(name);
  if (!svc) return std::unexpected(svc.error());
  svc->EditConfigOps([&](auto& stored) {
    for (auto& [id, param] : stored) {
      if (param == oldParam) {
        param = newParam;
        // Several identifiers may hold the same parameter; only the first in identifier order is
        // changed.
        break;
      }
    }
  });
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps());
  return LocalReply(*svc, applyConfigOpUpdate(*svc->Record(), oldParam, newParam), "failed to update config op",
                    written);
}

tev::errors::Result<std::string> TEVNode::LocalDeleteConfigOps(const std::string& name,
                                                               const std::vector<std::string>& params) {
  auto svc = lockRunningLocal(name);
  if (!svc) return std::unexpected(svc.error());
  svc->EditConfigOps([&](auto& stored) {
    // Removes every op whose parameter is listed, not just the first: {a:x, b:x, c:y} with [x]
    // leaves {c:y}. The plugin is handed `params` as given, including those that matched nothing.
    std::erase_if(stored, [&](const auto& op) {
      return std::find(params.begin(), params.end(), op.second) != params.end();
    });
  });
  Result<void> written = setServiceConfigOps(name, svc->ConfigOps());
  return LocalReply(*svc, applyConfigOpsDelete(*svc->Record(), params), "failed to delete config ops", written);
}

}  // namespace tev::node
