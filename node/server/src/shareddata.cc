// Data shared between services: the node finds the running target, calls its callback under the
// target's time limit and hands the result back. It neither stores, copies nor closes the values.
#include "tev/server/plugin_call.h"
#include "tev/server/server.h"
#include "tev/server/timed_call.h"
#include "tev/log/log.h"

namespace tev::node {

using tev::service::Error;
using tev::service::ErrServiceNotFound;

namespace {

// Runs `call` (the plugin's `what`) on the running target under its time limit. `failed` makes the result carrying an
// error: ErrServiceNotFound for a missing or stopped target, or a failure of the call itself.
// After a time-out the result is empty, without error.
//
// The target's record lock is not taken: the caller is a plugin inside one of its own calls, for
// which the node may hold the caller's record lock, and the target may be doing the same towards
// the caller. The state is read as it is at the moment of the request.
template <class R, class Call, class Failed>
R WithRunningTarget(const NodeServicePtr& svc, const CallDurationsPtr& durations, const char* what, Call call,
                    Failed failed) {
  if (!svc || svc->CurrentState() != ServiceState::kRunning) return failed(ErrServiceNotFound);
  auto api = svc->API;
  auto result = CallWithTimeLimit<R>(
      svc->Timeout,
      [api, call, failed, what, name = svc->Name]() -> R {
        return GuardPluginCall(name, what, [&] { return call(*api); }, failed);
      },
      failed(Error::New("cannot start a thread for the shared-data call")),
      CallAccount{svc->Calls, durations, CallKind::kSharedData});
  if (!result) {
    tev::log::R().Errorf("{} get shared data timeout", svc->Name);
    WarnAbandonedCalls(svc->Name, *svc->Calls);
    return R{};
  }
  return std::move(*result);
}

}  // namespace

tev::service::Result<tev::service::SharedDataKeys> TEVNode::getSharedData(const std::string& target) {
  using R = tev::service::Result<tev::service::SharedDataKeys>;
  return WithRunningTarget<R>(
      FindService(target), callDurations_, "SharedData",
      [](tev::service::TEVService& api) -> R {
        auto res = api.StaticResource();
        if (!res) return R{};
        return res->SharedData();
      },
      [](const Error& err) -> R { return std::unexpected(err); });
}

tev::service::SharedDataReply TEVNode::queryServiceSharedData(const std::string& target,
                                                              const std::vector<std::string>& keys) {
  using R = tev::service::SharedDataReply;
  return WithRunningTarget<R>(
      FindService(target), callDurations_, "OnQuerySharedData",
      [keys](tev::service::TEVService& api) { return api.OnQuerySharedData(keys); },
      [](const Error& err) { return R{{}, err}; });
}

tev::service::SharedDataSubscription TEVNode::subscribeServiceSharedData(const std::string& target,
                                                                         const std::vector<std::string>& keys) {
  using R = tev::service::SharedDataSubscription;
  return WithRunningTarget<R>(
      FindService(target), callDurations_, "OnSubscribeSharedData",
      [keys](tev::service::TEVService& api) { return api.OnSubscribeSharedData(keys); },
      [](const Error& err) { return R{{}, err}; });
}

}  // namespace tev::node
