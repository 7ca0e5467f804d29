// ServiceTable is the node's table of loaded services: service name -> record. It hands out
// records and locked views of them; the record's own lock guards the record, the table's lock
// only the table.
//
// Thread-safety: every method may be called from any thread. The table's lock (serviceMapLock,
// reader/writer) is held only to look up or change the table, never while waiting for a record's
// lock or around a plugin call: the Lock* methods look the record up under the table's read lock,
// release it, and only then wait for the record. Lock order: server.h.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tev/server/service.h"

namespace tev::node {

class ServiceTable {
 public:
  ServiceTable() = default;
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // The record of `name`, or null.
  NodeServicePtr Find(const std::string& name) const;
  // A copy of the table: a new map of the same record references.
  std::map<std::string, NodeServicePtr> Copy() const;
  // The same, or nothing when the table's lock cannot be had within `bound` (a check that the
  // node still answers).
  std::optional<std::map<std::string, NodeServicePtr>> CopyWithin(std::chrono::nanoseconds bound) const;
  // The record of `name` locked for writing (or reading); nothing when absent. The record may
  // have left the table by the time its lock is had (an unload's last step); its state then says
  // so (0).
  std::optional<NodeService::WriteView> LockForWrite(const std::string& name) const;
  std::optional<NodeService::ReadView> LockForRead(const std::string& name) const;
  // Name, state and version of every service, each read under its record's read lock.
  std::vector<ServiceSummary> Summaries() const;

  // Puts `svc` under its name, replacing any record of that name. The replaced record's plugin
  // object is neither stopped nor finished, so it is kept alive rather than destroyed under its
  // own running threads.
  void Put(NodeServicePtr svc);
  // Removes `svc` if it is still the record under its name (a load may have replaced it).
  void Remove(const NodeServicePtr& svc);

 private:
  mutable std::shared_timed_mutex mu_;  // serviceMapLock
  std::map<std::string, NodeServicePtr> map_;
  std::vector<std::shared_ptr<tev::service::TEVService>> replacedAPIs_;  // guarded by mu_
};

}  // namespace tev::node
