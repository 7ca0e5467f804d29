// The node's counters and its snapshot for the status line and the metrics endpoint.
#include "tev/server/stats.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tev/host/isolated.h"
#include "tev/log/log.h"
#include "tev/server/server.h"

namespace tev::node {

const char* CallKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kInit:
      return "init";
    case CallKind::kStart:
      return "start";
    case CallKind::kStop:
      return "stop";
    case CallKind::kOps:
      return "ops";
    case CallKind::kConfigOps:
      return "config_ops";
    case CallKind::kSharedData:
      return "shared_data";
    // kCount is the number of kinds and sizes the arrays; it is not a kind of its own.
    case CallKind::kCount:
      break;
  }
  return "unknown";
}

// Adds one call to its kind's histogram without a lock; each counter is atomic by itself.
void CallDurations::Observe(CallKind kind, std::chrono::nanoseconds took) {
  Kind& k = kinds_[static_cast<std::size_t>(kind)];
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the duration, so a value equal to a bound belongs to that
  // bound's bucket. With bounds 0.1, 0.5 and 1, a call of 0.5 s goes to index 1 and one of 2 s to
  // index 3, which is why there must be one bucket more than there are bounds.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(kBounds.begin(), kBounds.end(), seconds) -
                                               kBounds.begin());
  k.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration counts as zero, since the unsigned cast would turn it into a huge number.
  k.sumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())),
                       std::memory_order_relaxed);
  k.count.fetch_add(1, std::memory_order_relaxed);
}

// The counters are read one by one, so a call observed meanwhile may show in a bucket but not yet
// in the count. Each bucket holds only its own calls, not a running total.
std::array<CallDurations::Histogram, static_cast<std::size_t>(CallKind::kCount)> CallDurations::Snapshot() const {
  std::array<Histogram, static_cast<std::size_t>(CallKind::kCount)> out{};
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    const Kind& k = kinds_[i];
    out[i].count = k.count.load(std::memory_order_relaxed);
    out[i].sumSeconds = static_cast<double>(k.sumNanos.load(std::memory_order_relaxed)) / 1e9;
    for (std::size_t b = 0; b < k.buckets.size(); ++b) out[i].buckets[b] = k.buckets[b].load(std::memory_order_relaxed);
  }
  return out;
}

void WarnAbandonedCalls(const std::string& service, const ServiceCallStats& stats) {
  const std::int64_t running = stats.abandoned.load();
  if (running <= 0) return;
  tev::log::R().Warnf("service {} has {} abandoned plugin calls still running", service, running);
}

std::int64_t NodeStats::AbandonedCalls() const {
  std::int64_t n = 0;
  for (const auto& s : services) n += s.abandoned;
  return n;
}

const char* StateWord(ServiceState state) {
  switch (state) {
    case ServiceState::kNotLoaded:
      return "not loaded";
    case ServiceState::kLoaded:
      return "loaded";
    case ServiceState::kStopped:
      return "stopped";
    case ServiceState::kStarting:
      return "starting";
    case ServiceState::kRunning:
      return "running";
    case ServiceState::kError:
      return "error";
  }
  return "unknown";
}

std::string StatusSummary(const NodeStats& stats) {
  constexpr ServiceState kOrder[] = {ServiceState::kRunning, ServiceState::kStarting, ServiceState::kError,
                                     ServiceState::kStopped, ServiceState::kLoaded,   ServiceState::kNotLoaded};
  std::string out = "services:";
  bool any = false;
  for (ServiceState state : kOrder) {
    const auto n = std::count_if(stats.services.begin(), stats.services.end(),
                                 [state](const NodeStats::Service& s) { return s.state == state; });
    if (n == 0) continue;
    out += fmt::format("{} {} {}", any ? "," : "", n, StateWord(state));
    any = true;
  }
  if (!any) out += " none";
  out += "; controller: ";
  out += !stats.cluster ? "none" : stats.controllerConnected ? "connected" : "disconnected";
  out += fmt::format("; slaves up: {}; abandoned calls: {}", stats.slaveLinksUp, stats.AbandonedCalls());
  if (stats.isolatedServices > 0 || stats.hostRestarts > 0) {
    out += fmt::format("; isolated: {}, host restarts: {}", stats.isolatedServices, stats.hostRestarts);
  }
  return out;
}

// ---- TEVNode ----

ServiceCallStatsPtr TEVNode::callStatsFor(const std::string& name) {
  std::lock_guard lock(statsMu_);
  auto& stats = callStats_[name];
  // Created on first request; later requests for the name share the same counters, whatever
  // happens to the service's record.
  if (!stats) stats = std::make_shared<ServiceCallStats>();
  return stats;
}

TEVNode::LocalStreamToken TEVNode::OpenLocalStream() {
  localStreams_.fetch_add(1);
  // The token holds a pointer to the node's counter, so it must not outlive the node.
  return LocalStreamToken(&localStreams_);
}

void TEVNode::SetSlaveLinksUpFn(std::function<std::size_t()> fn) {
  std::lock_guard lock(statsMu_);
  slaveLinksUp_ = std::move(fn);
}

std::optional<NodeStats> TEVNode::Stats(std::chrono::nanoseconds bound) const {
  auto table = services_.CopyWithin(bound);
  if (!table) return std::nullopt;
  NodeStats stats;
  std::map<std::string, ServiceCallStatsPtr> calls;
  std::function<std::size_t()> slaves;
  {
    std::lock_guard lock(statsMu_);
    calls = callStats_;
    slaves = slaveLinksUp_;
  }
  for (const auto& [name, record] : *table) {
    // The atomic state: a record busy in a plugin call is not waited for.
    NodeStats::Service s{name, record->CurrentState(), record->Calls->timeouts.load(), record->Calls->abandoned.load()};
    stats.services.push_back(std::move(s));
    if (record->CurrentState() != ServiceState::kNotLoaded && tev::host::IsIsolated(record->API.get())) {
      ++stats.isolatedServices;
    }
    calls.erase(name);
  }
  for (const auto& [name, c] : calls) {
    const std::int64_t abandoned = c->abandoned.load();
    if (abandoned > 0) stats.services.push_back({name, ServiceState::kNotLoaded, c->timeouts.load(), abandoned});
  }
  stats.cluster = conf_->General.Mode == tev::nodeconfig::kModeCluster;
  stats.controllerConnected = isConnected_.load();
  const std::uint64_t registrations = registrations_.load();
  stats.reregistrations = registrations > 0 ? registrations - 1 : 0;
  stats.messagesBuffered = msgBuf_.Size();
  stats.messagesDropped = msgBuf_.Dropped();
  stats.localStreams = localStreams_.load();
  stats.slaveLinksUp = slaves ? slaves() : slaves_.LinksUp();
  stats.callDurations = callDurations_->Snapshot();
  stats.hostRestarts = hostRestarts_.load();
  return stats;
}

}  // namespace tev::node
