// NodeService is the node's record of one loaded service: its plugin object, state, config ops,
// databases and time limit.
//
// Thread-safety: `Lock` guards every field below it, with these exceptions, which node services
// read or change from inside a plugin call while the node may hold `Lock` around that call:
//  - State may be read without `Lock` (it is atomic); it is still changed only under `Lock`
//    held for writing.
//  - ConfigOps is changed only with both `Lock` (write) and `configOpsMu` held, and may be read
//    with `configOpsMu` alone (ConfigOpParams).
//  - DocDBs and TSDBs are guarded by `dbMu` alone.
//  - API is set before the record enters the service table and never changes afterwards.
//  - Timeout is atomic: a controller registration may change it under `Lock` while the unload's
//    wait bound and shared-data calls read it without.
// Operations that change the record or call the plugin hold `Lock` for writing for their whole
// duration; readers hold it for reading. configOpsMu and dbMu are leaf locks: nothing else is
// taken while one is held (dbMu is held while a store opens, inside the storage modules only).
// The lock order across the node is in server.h.
//
// DocDBs and TSDBs hold the databases the plugin opened (InitDocDB, InitTSDB) by the name it asked
// for; they go with the record at unload. The handles given to the plugin refer to the same
// databases.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "tev/db/docdb/docdb.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/service/servicenode.h"

namespace tev::node {

using ServiceState = tev::service::ServiceState;

// A ServiceState that may be read while another thread changes it. Reads and writes look like
// those of a plain ServiceState.
class AtomicServiceState {
 public:
  AtomicServiceState(ServiceState s) : v_(s) {}  // NOLINT: used like the plain value
  AtomicServiceState& operator=(ServiceState s) {
    v_.store(s);
    return *this;
  }
  operator ServiceState() const { return v_.load(); }  // NOLINT
  explicit operator std::int64_t() const { return static_cast<std::int64_t>(v_.load()); }

 private:
  std::atomic<ServiceState> v_;
};

struct NodeService {
  explicit NodeService(std::string name, std::chrono::nanoseconds timeout, bool autoStart, bool autoStop)
      : Name(std::move(name)), AutoStart(autoStart), AutoStop(autoStop), Timeout(timeout) {}
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  const std::string Name;
  mutable std::shared_mutex Lock;

  tev::service::Version Version;
  AtomicServiceState State{ServiceState::kNotLoaded};
  bool AutoStart = false;
  bool AutoStop = true;
  std::map<std::string, std::string> ConfigOps;  // op identifier -> op parameter
  std::atomic<std::chrono::nanoseconds> Timeout;
  // Shared with the threads of plugin calls that outlive their time limit, so the object stays
  // alive until the last of them returns. Fixed once the record is in the table.
  std::shared_ptr<tev::service::TEVService> API;
  // Ends the runtime-error watch of the current start; none while no watch runs.
  std::optional<std::stop_source> runningChan;

  mutable std::mutex configOpsMu;

  // Not under `Lock`: a plugin opens its stores from inside Init or an operation.
  mutable std::mutex dbMu;
  std::map<std::string, tev::db::docdb::Database> DocDBs;     // guarded by dbMu
  std::map<std::string, tev::db::tsdb::DatabasePtr> TSDBs;    // guarded by dbMu

  // Replaces ConfigOps; the caller holds Lock for writing.
  void SetConfigOps(std::map<std::string, std::string> ops) {
    std::lock_guard lock(configOpsMu);
    ConfigOps = std::move(ops);
  }
  // The op parameters, readable without Lock.
  std::vector<std::string> ConfigOpParams() const {
    std::lock_guard lock(configOpsMu);
    std::vector<std::string> params;
    params.reserve(ConfigOps.size());
    for (const auto& [id, param] : ConfigOps) params.push_back(param);
    return params;
  }
};

using NodeServicePtr = std::shared_ptr<NodeService>;

}  // namespace tev::node
