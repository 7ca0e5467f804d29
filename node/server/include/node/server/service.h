// NodeService is the node's record of one loaded service: its plugin object, state, config ops and
// time limit.
//
// Thread-safety: `Lock` guards every field below it. Operations that change the record or call
// the plugin hold it for writing for their whole duration; readers hold it for reading. The one
// exception is ConfigOps, which plugins read through GetNodeInfo while the node may hold `Lock`
// around their own Init or Start: ConfigOps is therefore changed only with both `Lock` (write)
// and `configOpsMu` held, and may be read with `configOpsMu` alone (ConfigOpParams).
// Lock order: the node's service-table lock before `Lock` before `configOpsMu`.
//
// DocDBs and TSDBs hold the databases the plugin opened (InitDocDB, InitTSDB) by the name it asked
// for; they go with the record at unload. The handles given to the plugin refer to the same
// databases.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "tev/db/docdb/docdb.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/service/servicenode.h"

namespace tev::node {

using ServiceState = tev::service::ServiceState;

struct NodeService {
  explicit NodeService(std::string name, std::chrono::nanoseconds timeout, bool autoStart, bool autoStop)
      : Name(std::move(name)), AutoStart(autoStart), AutoStop(autoStop), Timeout(timeout) {}
  NodeService(const NodeService&) = delete;
  NodeService& operator=(const NodeService&) = delete;

  const std::string Name;
  mutable std::shared_mutex Lock;

  tev::service::Version Version;
  ServiceState State = ServiceState::kNotLoaded;
  bool AutoStart = false;
  bool AutoStop = true;
  std::map<std::string, std::string> ConfigOps;  // op identifier -> op parameter
  std::chrono::nanoseconds Timeout;
  // Shared with the threads of plugin calls that outlive their time limit, so the object stays
  // alive until the last of them returns.
  std::shared_ptr<tev::service::TEVService> API;
  // Ends the runtime-error watch of the current start; none while no watch runs.
  std::optional<std::stop_source> runningChan;
  std::map<std::string, tev::db::docdb::Database> DocDBs;
  std::map<std::string, tev::db::tsdb::DatabasePtr> TSDBs;

  mutable std::mutex configOpsMu;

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
