#include "tev/server/server.h"

#include <algorithm>
#include <set>
#include <utility>

#include "tev/log/log.h"
#include "tev/nodeconfig/host_check.h"
#include "tev/server/node_errors.h"

namespace tev::node {

// A promise hands out its future only once, so it is taken here and shared, which lets several
// waiters use it. SetConnected fulfils it. registered_ must be declared before registeredOnce_, as
// members are initialised in that order.
TEVNode::TEVNode(std::shared_ptr<const Conf> conf, const Paths& paths, tev::util::SignalQueue* endChan)
    : conf_(std::move(conf)), paths_(paths), endChan_(endChan), registeredOnce_(registered_.get_future().share()) {}

TEVNode::~TEVNode() = default;

tev::errors::Result<std::shared_ptr<TEVNode>> TEVNode::Init(std::shared_ptr<const Conf> conf, const Paths& paths,
                                                            tev::util::SignalQueue* endChan) {
  std::shared_ptr<TEVNode> node(new TEVNode(std::move(conf), paths, endChan));
  if (auto ok = node->checkInterfaces(); !ok) return std::unexpected(ok.error());
  node->getDeviceParam();
  return node;
}

tev::errors::Result<void> TEVNode::checkInterfaces() const { return tev::nodeconfig::CheckInterfaces(conf().General.Interfaces); }

void TEVNode::getDeviceParam() {
  // Reset first, so a figure that cannot be read keeps its default. Such a failure is only logged
  // and does not stop the node.
  deviceParam_ = {};
  if (auto cpus = CpuCount()) {
    deviceParam_.CpuCore = *cpus;
  } else {
    tev::log::R().Warnf("get cpu info failed: {}", cpus.error().message());
  }
  if (auto mem = TotalMemory()) {
    deviceParam_.Memory = *mem;
  } else {
    tev::log::R().Warnf("get memory info failed: {}", mem.error().message());
  }
  if (auto disk = GetAvailableAndTotalDiskSpace()) {
    deviceParam_.Disk = static_cast<std::int64_t>(disk->total);
  } else {
    tev::log::R().Warnf("get disk info failed: {}", disk.error().message());
  }
}


// The map is a copy that can be walked without a lock on the table. The records in it are shared,
// so their state still has to be read through a view.
std::map<std::string, NodeServicePtr> TEVNode::GetServiceMap() const { return services_.Copy(); }

NodeServicePtr TEVNode::FindService(const std::string& name) const { return services_.Find(name); }

std::vector<ServiceSummary> TEVNode::ServiceSummaries() const { return services_.Summaries(); }

std::int64_t TEVNode::SetStatePushFn(StatePushFn fn) {
  std::unique_lock lock(statePushMu_);
  statePushFn_ = std::move(fn);
  // The token tells the setters apart. If one got 4 and a later one 5, ClearStatePushFn(4) does
  // nothing and the newer callback stays.
  return ++statePushTok_;
}

void TEVNode::ClearStatePushFn(std::int64_t token) {
  std::unique_lock lock(statePushMu_);
  if (token == statePushTok_) statePushFn_ = nullptr;
}

// The qualified name is needed: without it the call would find this method again and recurse.
Result<DiskSpace> TEVNode::GetAvailableAndTotalDiskSpace() const { return tev::node::GetAvailableAndTotalDiskSpace(); }

// Returns a copy made under the lock, because SetConnected may replace the ID at the next
// registration.
std::string TEVNode::NodeID() const {
  std::lock_guard lock(connectLock_);
  return nodeID_;
}

}  // namespace tev::node
