// The service lifecycle: time-limited plugin calls, the runtime-error watch, the state report and
// the controller-driven and local operations.
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "tev/server/node_errors.h"
#include "tev/server/server.h"
#include "tev/server/tevservice.h"
#include "tev/server/timed_call.h"
#include "tev/log/log.h"

namespace tev::node {

namespace code = tev::errors::code;
using tev::service::Error;

namespace {

const Error kNoThread = Error::New("cannot start a thread for the plugin call");

// Plugin code must not throw into the node; an exception becomes an error value. Call from inside
// a catch handler only.
Error CurrentExceptionError(const char* call) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error::New(std::string(call) + " threw: " + e.what());
  } catch (...) {
    return Error::New(std::string(call) + " threw an unknown exception");
  }
}

template <class F>
Error Guard(F&& f, const char* call) {
  try {
    return f();
  } catch (...) {
    return CurrentExceptionError(call);
  }
}

// Logs the outcome of a time-limited call the way every such call does.
CallOutcome Outcome(const std::string& name, const char* call, const char* done, const std::optional<Error>& result) {
  if (!result) {
    tev::log::R().Errorf("service {} {} timeout", name, call);
    return {true, Error()};
  }
  if (!result->ok()) {
    tev::log::R().Errorf("service {} {} failed, err: {}", name, call, result->message());
    return {false, *result};
  }
  tev::log::R().Infof("service {} {}", name, done);
  return {false, Error()};
}

bool In(ServiceState s, std::initializer_list<ServiceState> states) {
  for (ServiceState x : states) {
    if (s == x) return true;
  }
  return false;
}

}  // namespace

CallOutcome TEVNode::applyServiceInit(NodeService& svc) {
  tev::log::R().Infof("initializing service {} ...", svc.Name);
  auto api = svc.API;
  auto nodeApi = std::make_shared<serviceApiForService>(svc.Name, weak_from_this());
  auto result = CallWithTimeLimit<Error>(
      svc.Timeout, [api, nodeApi] { return Guard([&] { return api->Init(nodeApi); }, "Init"); }, kNoThread);
  return Outcome(svc.Name, "init", "initialized", result);
}

CallOutcome TEVNode::applyServiceStart(const NodeServicePtr& svc, const std::string& config) {
  tev::log::R().Infof("starting service {} ...", svc->Name);
  using StartResult = tev::service::Result<tev::service::RuntimeErrors>;
  auto api = svc->API;
  auto result = CallWithTimeLimit<StartResult>(
      svc->Timeout,
      [api, config]() -> StartResult {
        try {
          return api->Start(config);
        } catch (...) {
          return std::unexpected(CurrentExceptionError("Start"));
        }
      },
      std::unexpected(kNoThread));
  std::optional<Error> err;
  if (result) err = result->has_value() ? Error() : result->error();
  CallOutcome outcome = Outcome(svc->Name, "start", "started", err);
  if (result && result->has_value()) watchRuntimeErrors(svc, **result);
  return outcome;
}

CallOutcome TEVNode::applyServiceStop(NodeService& svc) {
  tev::log::R().Infof("stopping service {} ...", svc.Name);
  auto api = svc.API;
  auto result =
      CallWithTimeLimit<Error>(svc.Timeout, [api] { return Guard([&] { return api->Stop(); }, "Stop"); }, kNoThread);
  CallOutcome outcome = Outcome(svc.Name, "stop", "stopped", result);
  if (svc.runningChan) {
    svc.runningChan->request_stop();
    svc.runningChan.reset();
  }
  return outcome;
}

void TEVNode::applyServiceFinish(NodeService& svc) {
  auto api = svc.API;
  if (!api) return;
  try {
    std::thread([api, name = svc.Name] {
      try {
        api->Finish();
      } catch (...) {
      }
      tev::log::R().Infof("service {} finished", name);
    }).detach();
  } catch (const std::system_error& e) {
    tev::log::R().Errorf("service {} finish not started: {}", svc.Name, e.what());
  }
}

tev::service::OpsReply TEVNode::applyServiceOps(NodeService& svc, const std::string& command,
                                                const std::string& params) {
  tev::log::R().Debugf("applying service {} operation ...", svc.Name);
  tev::service::OpsReply reply;
  try {
    reply = svc.API->ApplyServiceOps(command, params);
  } catch (...) {
    reply.error = CurrentExceptionError("ApplyServiceOps");
  }
  if (!reply.error.ok()) tev::log::R().Errorf("service {} apply ops failed, err: {}", svc.Name, reply.error.message());
  return reply;
}

void TEVNode::watchRuntimeErrors(const NodeServicePtr& svc, tev::service::RuntimeErrors errors) {
  // A new start supersedes the watch of the previous one (a configuration update restarts the
  // plugin without stopping it).
  if (svc->runningChan) svc->runningChan->request_stop();
  std::stop_source stop;
  svc->runningChan = stop;
  if (!errors) return;
  std::weak_ptr<TEVNode> weak = weak_from_this();
  try {
    std::thread([weak, svc, errors, token = stop.get_token()] {
      auto value = errors->Receive(token);
      if (!value || value->ok()) return;
      auto node = weak.lock();
      if (!node) return;
      tev::log::R().Errorf("service {} runtime err, {}", svc->Name, value->message());
      std::unique_lock lock(svc->Lock);
      // A stop (or a newer start) that began while the error was on its way has the last word.
      if (token.stop_requested()) return;
      svc->State = ServiceState::kError;
      node->updateServiceState(svc->Name, ServiceState::kError, false, value->message());
      svc->runningChan.reset();
    }).detach();
  } catch (const std::system_error& e) {
    tev::log::R().Errorf("service {} runtime errors not watched: {}", svc->Name, e.what());
  }
}

void TEVNode::updateServiceState(const std::string& name, ServiceState state, bool timeout, const std::string& err) {
  StatePushFn push;
  {
    std::shared_lock lock(statePushMu_);
    push = statePushFn_;
  }
  if (push) {
    push(name, state, timeout, err);
    return;
  }
  if (controllerClient_ && isConnected_.load()) {
    controllerClient_->UpdateServiceState(NodeID(), name, state, timeout, err, conf().Controller.RpcTimeout);
  }
}

TEVNode::StartOutcome TEVNode::startAndApplyOps(const NodeServicePtr& svc, const std::string& config) {
  CallOutcome start = applyServiceStart(svc, config);
  if (start.timedOut) return {ServiceState::kError, true, "", false};
  if (!start.err.ok()) return {ServiceState::kError, false, start.err.message(), false};
  auto [state, text] = applyPersistedConfigOps(*svc);
  return {state, false, text, state == ServiceState::kError};
}

// ---- Controller-driven operations ----

void TEVNode::startService(const std::string& name, const std::string& config) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  std::unique_lock lock(svc->Lock);
  if (!In(svc->State, {ServiceState::kStopped, ServiceState::kError})) return;
  svc->State = ServiceState::kStarting;
  updateServiceState(name, ServiceState::kStarting, false, "");
  StartOutcome out = startAndApplyOps(svc, config);
  svc->State = out.state;
  updateServiceState(name, out.state, out.timedOut, out.err);
}

void TEVNode::stopService(const std::string& name) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  std::unique_lock lock(svc->Lock);
  if (!In(svc->State, {ServiceState::kStarting, ServiceState::kRunning, ServiceState::kError})) return;
  CallOutcome stop = applyServiceStop(*svc);
  svc->State = stop.timedOut || !stop.err.ok() ? ServiceState::kError : ServiceState::kStopped;
  updateServiceState(name, svc->State, stop.timedOut, stop.err.message());
}

void TEVNode::updateService(const std::string& name, const std::string& config) {
  tev::log::R().Infof("update service {}", name);
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  std::unique_lock lock(svc->Lock);
  if (In(svc->State, {ServiceState::kNotLoaded, ServiceState::kLoaded, ServiceState::kStopped})) return;
  if (svc->State != ServiceState::kStarting) {
    svc->State = ServiceState::kStarting;
    updateServiceState(name, ServiceState::kStarting, false, "");
  }
  CallOutcome start = applyServiceStart(svc, config);
  StartOutcome out;
  if (start.timedOut) {
    out = {ServiceState::kError, true, "", false};
  } else if (start.err.Is(tev::service::ErrRestartNeeded)) {
    applyServiceStop(*svc);
    out = startAndApplyOps(svc, config);
  } else if (!start.err.ok()) {
    out = {ServiceState::kError, false, start.err.message(), false};
  } else {
    out = {ServiceState::kRunning, false, "", false};
  }
  svc->State = out.state;
  updateServiceState(name, out.state, out.timedOut, out.err);
}

void TEVNode::resetService(const std::string& name) {
  tev::log::R().Infof("reset service {}", name);
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  bool autoStart, autoStop;
  std::chrono::nanoseconds timeout;
  {
    std::shared_lock lock(svc->Lock);
    autoStart = svc->AutoStart;
    autoStop = svc->AutoStop;
    timeout = svc->Timeout;
  }
  unloadService(name);
  loadService(name, timeout, autoStart, autoStop);
}

ControllerReply TEVNode::operateService(const std::string& name, const std::string& command,
                                        const std::string& params) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return {"", BareErr(code::kServiceUnavailable).message(), ""};
  std::shared_lock lock(svc->Lock);
  if (svc->State != ServiceState::kRunning) return {"", BareErr(code::kServiceStateNotAllowed).message(), ""};
  tev::service::OpsReply reply = applyServiceOps(*svc, command, params);
  return {reply.response, "", reply.error.message()};
}

// ---- Local operations ----

tev::errors::Result<NodeServicePtr> TEVNode::findLocal(const std::string& name) const {
  NodeServicePtr svc = FindService(name);
  if (!svc) return std::unexpected(ServiceErr(code::kServiceNotFound, name));
  return svc;
}

tev::errors::Result<void> TEVNode::localStop(NodeService& svc) {
  svc.State = ServiceState::kStarting;
  CallOutcome stop = applyServiceStop(svc);
  if (stop.timedOut) {
    svc.State = ServiceState::kError;
    return std::unexpected(ServiceErr(code::kServiceTimeout, svc.Name));
  }
  if (!stop.err.ok()) {
    svc.State = ServiceState::kError;
    return std::unexpected(
        ServiceErr(code::kSystemInternal, svc.Name, "failed to stop service: " + stop.err.message()));
  }
  return {};
}

tev::errors::Result<void> TEVNode::localStart(const NodeServicePtr& svc, const std::string& config,
                                              const char* failedReason) {
  svc->State = ServiceState::kStarting;
  StartOutcome out = startAndApplyOps(svc, config);
  svc->State = out.state;
  if (out.timedOut) return std::unexpected(ServiceErr(code::kServiceTimeout, svc->Name));
  if (out.opsFailed) {
    return std::unexpected(ServiceErr(code::kSystemInternal, svc->Name, "config ops failed: " + out.err));
  }
  if (out.state == ServiceState::kError) {
    return std::unexpected(ServiceErr(code::kSystemInternal, svc->Name, failedReason + out.err));
  }
  return {};
}

tev::errors::Result<void> TEVNode::StartService(const std::string& name, const std::string& config) {
  auto found = findLocal(name);
  if (!found) return std::unexpected(found.error());
  NodeServicePtr svc = *found;
  std::unique_lock lock(svc->Lock);
  setServiceConfig(name, config);
  if (!In(svc->State, {ServiceState::kStopped, ServiceState::kError})) {
    return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  }
  return localStart(svc, config, "failed to start service: ");
}

tev::errors::Result<void> TEVNode::StopService(const std::string& name) {
  auto found = findLocal(name);
  if (!found) return std::unexpected(found.error());
  NodeServicePtr svc = *found;
  std::unique_lock lock(svc->Lock);
  if (!In(svc->State, {ServiceState::kRunning, ServiceState::kError})) {
    return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  }
  if (auto stopped = localStop(*svc); !stopped) return stopped;
  svc->State = ServiceState::kStopped;
  return {};
}

tev::errors::Result<void> TEVNode::ReStartService(const std::string& name, const std::string& config) {
  auto found = findLocal(name);
  if (!found) return std::unexpected(found.error());
  NodeServicePtr svc = *found;
  std::unique_lock lock(svc->Lock);
  setServiceConfig(name, config);
  if (!In(svc->State, {ServiceState::kRunning, ServiceState::kError})) {
    return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  }
  if (auto stopped = localStop(*svc); !stopped) return stopped;
  return localStart(svc, config, "failed to restart service: ");
}

tev::errors::Result<std::string> TEVNode::OperateService(const std::string& name, const std::string& command,
                                                         const std::string& params) {
  auto found = findLocal(name);
  if (!found) return std::unexpected(found.error());
  NodeServicePtr svc = *found;
  std::unique_lock lock(svc->Lock);
  if (svc->State != ServiceState::kRunning) return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  tev::service::OpsReply reply = applyServiceOps(*svc, command, params);
  if (!reply.error.ok()) {
    return std::unexpected(
        ServiceErr(code::kSystemInternal, name, "failed to operate service: " + reply.error.message()));
  }
  return reply.response;
}

}  // namespace tev::node
