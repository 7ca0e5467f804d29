#include "tev/server/service_table.h"

#include "tev/host/isolated.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace tev::node {

std::optional<NodeService::WriteView> NodeService::WriteView::TryWithin(const NodeServicePtr& svc,
                                                                        std::chrono::nanoseconds limit) {
  std::unique_lock lock(svc->lock_, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Tries at least once, even with a zero limit, and can overrun by one sleep: with 25 ms it tries
  // at about 0, 10, 20 and 30 ms, then gives up.
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WriteView(svc, std::move(lock));
}

NodeServicePtr ServiceTable::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second;
}

std::optional<std::map<std::string, NodeServicePtr>> ServiceTable::CopyWithin(std::chrono::nanoseconds bound) const {
  std::shared_lock lock(mu_, bound);
  if (!lock.owns_lock()) return std::nullopt;
  return map_;
}

std::map<std::string, NodeServicePtr> ServiceTable::Copy() const {
  std::shared_lock lock(mu_);
  return map_;
}

std::optional<NodeService::WriteView> ServiceTable::LockForWrite(const std::string& name) const {
  NodeServicePtr svc = Find(name);
  if (!svc) return std::nullopt;
  return NodeService::WriteView(std::move(svc));
}

std::optional<NodeService::ReadView> ServiceTable::LockForRead(const std::string& name) const {
  NodeServicePtr svc = Find(name);
  if (!svc) return std::nullopt;
  return NodeService::ReadView(std::move(svc));
}

std::vector<ServiceSummary> ServiceTable::Summaries() const {
  std::vector<ServiceSummary> out;
  for (auto& [name, svc] : Copy()) {
    NodeService::ReadView view(svc);
    out.push_back({name, view.State(), view.Version(), tev::host::IsIsolated(view.API().get())});
  }
  return out;
}

void ServiceTable::Put(NodeServicePtr svc) {
  std::unique_lock lock(mu_);
  auto& slot = map_[svc->Name];
  // API never changes once a record is in the table, so the old one is read without its lock.
  if (slot && slot->API) replacedAPIs_.push_back(slot->API);
  slot = std::move(svc);
}

void ServiceTable::Remove(const NodeServicePtr& svc) {
  std::unique_lock lock(mu_);
  auto it = map_.find(svc->Name);
  // A record put under the same name in the meantime is a different one and must stay.
  if (it != map_.end() && it->second == svc) map_.erase(it);
}

}  // namespace tev::node
