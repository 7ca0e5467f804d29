// The node's side of the controller session. The session itself (registration, the notification
// stream, retries) is in tev_controller; what it changes in the node goes through here.
#include <algorithm>
#include <csignal>
#include <mutex>

#include "tev/log/log.h"
#include "tev/server/server.h"

namespace tev::node {

void TEVNode::SetConnected(const std::string& nodeID) {
  {
    std::lock_guard lock(connectLock_);
    nodeID_ = nodeID;
  }
  std::call_once(registeredSig_, [this] { registered_.set_value(); });
  registrations_.fetch_add(1);
  isConnected_.store(true);
}

void TEVNode::LendControllerClient(ControllerLoanPtr loan) {
  std::lock_guard lock(connectLock_);
  controller_ = std::move(loan);
}

ControllerLoanPtr TEVNode::controller() const {
  std::lock_guard lock(connectLock_);
  return controller_;
}

void TEVNode::RequestStop() {
  if (endChan_) endChan_->TryPut(SIGINT);
}

void TEVNode::applyRegisteredService(const RegisteredService& reg) {
  if (!reg.registered) {
    unloadService(reg.name);
    return;
  }
  NodeServicePtr svc = FindService(reg.name);
  if (!svc) return;
  NodeService::WriteView view(svc);
  view.SetAutoStartStop(reg.autoStart, reg.autoStop);
  // Capped far beyond any real limit, so that it stays representable in nanoseconds.
  constexpr std::int64_t kMaxSeconds = 1'000'000'000;
  if (reg.timeoutSeconds > 0) svc->Timeout = std::chrono::seconds(std::min(reg.timeoutSeconds, kMaxSeconds));
  setServiceConfig(reg.name, reg.config);
}

void TEVNode::autoStartOrReport(const std::string& name, const StateReportFn& report) {
  NodeServicePtr svc = FindService(name);
  if (!svc) return;
  ServiceState state;
  bool autoStart;
  {
    NodeService::ReadView view(svc);
    state = view.State();
    autoStart = view.AutoStart();
  }
  if (autoStart) {
    if (auto config = getServiceConfig(name)) {
      startStored(name, *config, report);
      return;
    }
  }
  report(name, {state, false, ""});
}

std::vector<std::string> TEVNode::AutoStopServices() const {
  std::vector<std::string> names;
  for (const auto& [name, svc] : GetServiceMap()) {
    if (NodeService::ReadView(svc).AutoStop()) names.push_back(name);
  }
  return names;
}

}  // namespace tev::node
