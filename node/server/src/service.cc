// The service lifecycle: time-limited plugin calls, the runtime-error watch, the state report, the
// transitions written once, and their controller-driven and local wrappers.
#include <system_error>
#include <thread>
#include <utility>

#include "tev/server/node_errors.h"
#include "tev/server/plugin_call.h"
#include "tev/server/server.h"
#include "tev/server/tevservice.h"
#include "tev/server/timed_call.h"
#include "tev/log/log.h"

namespace tev::node {

namespace code = tev::errors::code;
using tev::service::Error;
using S = ServiceState;

namespace {

// Init, start and stop hand this to CallWithTimeLimit as the result for a missing thread, so that
// case is reported as a failed call and not as a time-out.
const Error kNoThread = Error::New("cannot start a thread for the plugin call");

// Logs the outcome of a time-limited call the way every such call does.
CallOutcome Outcome(const ServiceView& svc, const char* call, const char* done, const std::optional<Error>& result) {
  const std::string& name = svc.Name();
  // An empty optional means the time limit ran out. The returned err is then ok, so callers must
  // look at timedOut before they look at err.
  if (!result) {
    tev::log::R().Errorf("service {} {} timeout", name, call);
    WarnAbandonedCalls(name, *svc.Record()->Calls);
    return {true, Error()};
  }
  if (!result->ok()) {
    tev::log::R().Errorf("service {} {} failed, err: {}", name, call, result->message());
    return {false, *result};
  }
  tev::log::R().Infof("service {} {}", name, done);
  return {false, Error()};
}

// The state's enum value is the bit position, so value 3 gives 1 << 3 = 8. The mask has eight
// bits, which holds only values 0 to 7.
constexpr std::uint8_t Bit(ServiceState s) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(s)); }

// Two states with the values 2 and 5 give 4 | 32 = 36; listing a state twice changes nothing.
constexpr std::uint8_t States(std::initializer_list<ServiceState> states) {
  std::uint8_t mask = 0;
  for (ServiceState s : states) mask |= Bit(s);
  return mask;
}

bool In(ServiceState s, std::uint8_t states) { return (states & Bit(s)) != 0; }

}  // namespace

// ---- Plugin calls ----

CallOutcome TEVNode::applyServiceInit(const NodeService::WriteView& svc) {
  tev::log::R().Infof("initializing service {} ...", svc.Name());
  auto api = svc.API();
  auto nodeApi = std::make_shared<serviceApiForService>(svc.Name(), weak_from_this());
  auto result = CallWithTimeLimit<Error>(
      svc.Timeout(),
      [api, nodeApi, name = svc.Name()] { return GuardPluginCall(name, "Init", [&] { return api->Init(nodeApi); }); },
      kNoThread, account(svc, CallKind::kInit));
  return Outcome(svc, "init", "initialized", result);
}

CallOutcome TEVNode::applyServiceStart(const NodeService::WriteView& svc, const std::string& config) {
  tev::log::R().Infof("starting service {} ...", svc.Name());
  using StartResult = tev::service::Result<tev::service::RuntimeErrors>;
  auto api = svc.API();
  auto result = CallWithTimeLimit<StartResult>(
      svc.Timeout(),
      [api, config, name = svc.Name()] {
        return GuardPluginCall(
            name, "Start", [&] { return api->Start(config); },
            [](Error err) -> StartResult { return std::unexpected(std::move(err)); });
      },
      std::unexpected(kNoThread), account(svc, CallKind::kStart));
  std::optional<Error> err;
  if (result) err = result->has_value() ? Error() : result->error();
  CallOutcome outcome = Outcome(svc, "start", "started", err);
  if (result && result->has_value()) watchRuntimeErrors(svc, **result);
  return outcome;
}

CallOutcome TEVNode::applyServiceStop(const NodeService::WriteView& svc) {
  tev::log::R().Infof("stopping service {} ...", svc.Name());
  auto api = svc.API();
  auto result = CallWithTimeLimit<Error>(
      svc.Timeout(), [api, name = svc.Name()] { return GuardPluginCall(name, "Stop", [&] { return api->Stop(); }); },
      kNoThread,
      account(svc, CallKind::kStop));
  CallOutcome outcome = Outcome(svc, "stop", "stopped", result);
  if (auto& running = svc.RunningChan()) {
    running->request_stop();
    running.reset();
  }
  return outcome;
}

void TEVNode::applyServiceFinish(const NodeService::WriteView& svc) {
  auto api = svc.API();
  if (!api) return;
  try {
    std::thread([api, name = svc.Name()] {
      GuardPluginCall(
          name, "Finish",
          [&] {
            api->Finish();
            return true;
          },
          [](const Error&) { return false; });
      tev::log::R().Infof("service {} finished", name);
    }).detach();
  } catch (const std::system_error& e) {
    tev::log::R().Errorf("service {} finish not started: {}", svc.Name(), e.what());
  }
}

tev::service::OpsReply TEVNode::applyServiceOps(const ServiceView& svc, const std::string& command,
                                                const std::string& params) {
  tev::log::R().Debugf("applying service {} operation ...", svc.Name());
  auto api = svc.API();
  tev::service::OpsReply reply = [&] {
    CallTimer timer(*callDurations_, CallKind::kOps);
    return GuardPluginCall(
        svc.Name(), "ApplyServiceOps", [&] { return api->ApplyServiceOps(command, params); },
        [](Error err) { return tev::service::OpsReply{"", std::move(err)}; });
  }();
  if (!reply.error.ok()) {
    tev::log::R().Errorf("service {} apply ops failed, err: {}", svc.Name(), reply.error.message());
  }
  return reply;
}

// Puts a new stop source in the record and starts a detached thread that waits for one runtime
// error. The caller's write lock guards RunningChan while it is swapped.
void TEVNode::watchRuntimeErrors(const NodeService::WriteView& view, tev::service::RuntimeErrors errors) {
  // A new start supersedes the watch of the previous one (a configuration update restarts the
  // plugin without stopping it).
  auto& running = view.RunningChan();
  if (running) running->request_stop();
  std::stop_source stop;
  // Stored before the check for an empty source, so the old watch is replaced even when this start
  // gives nothing to watch.
  running = stop;
  if (!errors) return;
  // A strong pointer would keep the node alive for as long as the thread waits for an error.
  std::weak_ptr<TEVNode> weak = weak_from_this();
  try {
    // The thread takes the record and not the view, because the view's lock belongs to the caller
    // and is released when its transition ends.
    std::thread([weak, svc = view.Record(), errors, token = stop.get_token()] {
      auto value = errors->Receive(token);
      // Receiving nothing, or an ok error, ends the watch and leaves the state as it is.
      if (!value || value->ok()) return;
      auto node = weak.lock();
      if (!node) return;
      tev::log::R().Errorf("service {} runtime err, {}", svc->Name, value->message());
      // Waits for the transition in progress. If the plugin reports an error right after Start
      // returned, the transition still writes its own final state first, and kError then follows
      // it instead of being overwritten.
      NodeService::WriteView locked(svc);
      // A stop (or a newer start) that began while the error was on its way has the last word.
      if (token.stop_requested()) return;
      locked.SetState(S::kError);
      // Reported while the record is still locked, so the report goes out before another
      // transition can begin.
      node->updateServiceState(svc->Name, S::kError, false, value->message());
      locked.RunningChan().reset();
    }).detach();
  } catch (const std::system_error& e) {
    tev::log::R().Errorf("service {} runtime errors not watched: {}", view.Name(), e.what());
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
  if (!isConnected_.load()) return;
  if (ControllerLoanPtr loan = controller()) {
    loan->Call([&](ControllerClient& client) {
      client.UpdateServiceState(NodeID(), name, state, timeout, err, conf().Controller.RpcTimeout);
    });
  }
}

StateReportFn TEVNode::ownReports() {
  return [this](const std::string& name, const StateReport& r) { updateServiceState(name, r.state, r.timedOut, r.err); };
}

// ---- The transitions ----

const TEVNode::Transition TEVNode::kControllerStart{States({S::kStopped, S::kError}), true, false, true};
// The flags are viaStarting, stop and start, in that order. The controller's stop also accepts a
// service in kStarting and goes to its final state without passing through kStarting.
const TEVNode::Transition TEVNode::kControllerStop{States({S::kStarting, S::kRunning, S::kError}), false, true,
                                                   false};
const TEVNode::Transition TEVNode::kLocalStart{States({S::kStopped, S::kError}), true, false, true};
// The local stop refuses a service in kStarting and, unlike the controller's stop, passes through
// that state itself.
const TEVNode::Transition TEVNode::kLocalStop{States({S::kRunning, S::kError}), true, true, false};
const TEVNode::Transition TEVNode::kLocalRestart{States({S::kRunning, S::kError}), true, true, true};

namespace {
using Step = CommandOutcome::Step;

CommandOutcome Failed(Step step, const CallOutcome& call) {
  return {.state = S::kError, .timedOut = call.timedOut, .failed = step, .err = call.err.message()};
}
}  // namespace

CommandOutcome TEVNode::startAndApplyOps(const NodeService::WriteView& svc, const std::string& config) {
  CallOutcome start = applyServiceStart(svc, config);
  if (start.timedOut || !start.err.ok()) return Failed(Step::kStart, start);
  auto [state, text] = applyPersistedConfigOps(svc);
  return {.state = state, .failed = state == S::kError ? Step::kConfigOps : Step::kNone, .err = text};
}

CommandOutcome TEVNode::runTransition(const NodeService::WriteView& svc, const Transition& t,
                                      const std::string& config, const StateReportFn& report) {
  if (!In(svc.State(), t.allowed)) return CommandOutcome::Refused(svc.State());
  if (t.viaStarting && svc.State() != S::kStarting) {
    svc.SetState(S::kStarting);
    if (report) report(svc.Name(), {S::kStarting, false, ""});
  }
  CommandOutcome out{.state = S::kStopped};
  if (t.stop) {
    CallOutcome stop = applyServiceStop(svc);
    if (stop.timedOut || !stop.err.ok()) {
      out = Failed(Step::kStop, stop);
      svc.SetState(out.state);
      reportEnd(report, svc.Name(), out);
      return out;
    }
  }
  if (t.start) out = startAndApplyOps(svc, config);
  svc.SetState(out.state);
  reportEnd(report, svc.Name(), out);
  return out;
}

void TEVNode::reportEnd(const StateReportFn& report, const std::string& name, const CommandOutcome& out) {
  if (!report) return;
  if (auto r = StateReportOf(out)) report(name, *r);
}

// ---- Controller-driven operations ----

CommandOutcome TEVNode::startService(const std::string& name, const std::string& config,
                                     const StateReportFn& report) {
  auto svc = services_.LockForWrite(name);
  // Stored whatever the state, so the next start (or an auto-start) has it.
  setServiceConfig(name, config);
  if (!svc) return CommandOutcome::NotFound();
  return runTransition(*svc, kControllerStart, config, report);
}

CommandOutcome TEVNode::startStored(const std::string& name, const std::string& config,
                                    const StateReportFn& report) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return CommandOutcome::NotFound();
  return runTransition(*svc, kControllerStart, config, report);
}

CommandOutcome TEVNode::stopService(const std::string& name, const StateReportFn& report) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return CommandOutcome::NotFound();
  return runTransition(*svc, kControllerStop, "", report);
}

CommandOutcome TEVNode::updateService(const std::string& name, const std::string& config,
                                      const StateReportFn& report) {
  tev::log::R().Infof("update service {}", name);
  auto svc = services_.LockForWrite(name);
  setServiceConfig(name, config);
  if (!svc) return CommandOutcome::NotFound();
  if (In(svc->State(), States({S::kNotLoaded, S::kLoaded, S::kStopped}))) return CommandOutcome::Refused(svc->State());
  if (svc->State() != S::kStarting) {
    svc->SetState(S::kStarting);
    if (report) report(name, {S::kStarting, false, ""});
  }
  // Start again with the new text; only a plugin that asks for it is stopped and started afresh,
  // and only then are the stored ops re-applied.
  CallOutcome start = applyServiceStart(*svc, config);
  CommandOutcome out{.state = S::kRunning};
  if (start.timedOut) {
    out = Failed(Step::kStart, start);
  } else if (start.err.Is(tev::service::ErrRestartNeeded)) {
    applyServiceStop(*svc);
    out = startAndApplyOps(*svc, config);
  } else if (!start.err.ok()) {
    out = Failed(Step::kStart, start);
  }
  svc->SetState(out.state);
  reportEnd(report, name, out);
  return out;
}

void TEVNode::resetService(const std::string& name, const StateReportFn& report) {
  tev::log::R().Infof("reset service {}", name);
  bool autoStart, autoStop;
  std::chrono::nanoseconds timeout;
  {
    auto svc = services_.LockForRead(name);
    if (!svc) return;
    autoStart = svc->AutoStart();
    autoStop = svc->AutoStop();
    timeout = svc->Timeout();
  }
  // The load unloads the service first.
  loadService(name, timeout, autoStart, autoStop, report);
}

void TEVNode::unloadServiceAndConfig(const std::string& name) {
  removeServiceConfig(name);
  unloadService(name);
}

CommandOutcome TEVNode::operateService(const std::string& name, const std::string& command,
                                       const std::string& params) {
  auto svc = services_.LockForRead(name);
  if (!svc) return CommandOutcome::NotFound();
  return operate(*svc, command, params);
}

CommandOutcome TEVNode::operate(const ServiceView& svc, const std::string& command, const std::string& params) {
  if (svc.State() != S::kRunning) return CommandOutcome::Refused(svc.State());
  tev::service::OpsReply reply = applyServiceOps(svc, command, params);
  return {.state = S::kRunning,
          .failed = reply.error.ok() ? Step::kNone : Step::kPlugin,
          .err = reply.error.message(),
          .response = reply.response};
}

// ---- Local operations ----

CommandOutcome TEVNode::runLocal(const Transition& t, const std::string& name,
                                 const std::optional<std::string>& config) {
  auto svc = services_.LockForWrite(name);
  if (!svc) return CommandOutcome::NotFound();
  // The text is stored whatever the state, so a refused start still leaves it for the next one.
  if (config) setServiceConfig(name, *config);
  return runTransition(*svc, t, config.value_or(""), nullptr);
}

CommandOutcome TEVNode::StartService(const std::string& name, const std::string& config) {
  return runLocal(kLocalStart, name, config);
}

CommandOutcome TEVNode::StopService(const std::string& name) { return runLocal(kLocalStop, name, std::nullopt); }

CommandOutcome TEVNode::ReStartService(const std::string& name, const std::string& config) {
  return runLocal(kLocalRestart, name, config);
}

CommandOutcome TEVNode::OperateService(const std::string& name, const std::string& command,
                                       const std::string& params) {
  // The write side, as every local command takes it.
  auto svc = services_.LockForWrite(name);
  if (!svc) return CommandOutcome::NotFound();
  return operate(*svc, command, params);
}

}  // namespace tev::node
