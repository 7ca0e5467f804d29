// What the document and time-series adapters of a service share: the value conversion between the
// plugin-facing DBValue and the storage modules' JSON values, and the
// opening of a service's database under its record.
//
// The functions are pure, except openServiceDB, which takes the service's database lock (see there).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tev/server/node_errors.h"
#include "tev/server/server.h"
#include "tev/service/dbvalue.h"
#include "tev/service/error.h"
#include "tev/util/err.h"

namespace tev::node {

nlohmann::json ToJSON(const tev::service::DBValue& value);
nlohmann::json ToJSON(const tev::service::DocRecord& record);
tev::service::DBValue FromJSON(const nlohmann::json& json);
// The members of a JSON object; anything else gives an empty record.
tev::service::DocRecord RecordFromJSON(const nlohmann::json& json);

// The differences between the two stores when a service opens one of its databases.
template <class DB>
struct ServiceDBKind {
  bool enabled;
  const char* disabledReason;  // "docdb not enabled"
  const char* existsReason;    // "doc db already exists"
  std::map<std::string, DB> NodeService::*slot;
};

// Opens database `name` of `serviceName` with `open` (given the store's database name: the
// service name, then "_" and `name` when that is not empty) and keeps it in the record's slot.
// Fails when the store is disabled, the service is not loaded, or the service already opened that
// name; `open`'s error is passed on unchanged. Holds the record's database lock (not the record's
// own lock) while opening, so a plugin may open its stores from inside Init, Start or an
// operation, and a name is still opened once.
template <class DB, class Open>
tev::service::Result<DB> openServiceDB(TEVNode& node, const std::string& serviceName, const std::string& name,
                                       const ServiceDBKind<DB>& kind, Open open) {
  namespace code = tev::errors::code;
  if (!kind.enabled) {
    return std::unexpected(ToServiceError(ServiceErr(code::kRequestFeatureDisabled, serviceName, kind.disabledReason)));
  }
  NodeServicePtr svc = node.FindService(serviceName);
  if (!svc) return std::unexpected(ToServiceError(ServiceErr(code::kServiceNotFound, serviceName)));

  std::lock_guard lock(svc->dbMu);
  auto& dbs = (*svc).*kind.slot;
  if (dbs.contains(name)) {
    return std::unexpected(ToServiceError(tev::common::NewError(
        std::string(code::kResourceAlreadyExists), tev::errors::WithMeta(std::string(tev::errors::meta::kName), name),
        tev::errors::WithReason(kind.existsReason))));
  }
  const std::string dbName = name.empty() ? serviceName : serviceName + "_" + name;
  Result<DB> db = open(dbName);
  if (!db) return std::unexpected(ToServiceError(db.error()));
  dbs.emplace(name, *db);
  return std::move(*db);
}

}  // namespace tev::node
