// A service's document databases: InitDocDB opens one on the store of section dbs.doc and keeps it
// in the service's record; serviceDocDB and serviceDocColl are the plugin's handles, thin adapters
// over the document module's Database and Collection (one operation each, the same behaviour).
//
// Thread-safety: the adapters add no locking of their own; the module's Database and Collection
// are safe for concurrent use. initServiceDocDB takes the service's database lock only, so it
// may be called from inside any plugin call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev/db/docdb/docdb.h"
#include "tev/service/docdb.h"

namespace tev::node {

class TEVNode;

class serviceDocColl final : public tev::service::DocCollection {
 public:
  serviceDocColl(std::string serviceName, tev::db::docdb::Collection<nlohmann::json> coll)
      : serviceName_(std::move(serviceName)), coll_(std::move(coll)) {}

  tev::service::Error AddRecord(const tev::service::DocRecord& record) override;
  tev::service::Error AddRecords(const std::vector<tev::service::DocRecord>& records) override;
  tev::service::Error ArrayAppend(const std::string& queryJson, const std::string& newElementJson,
                                  bool ignoreDuplicate) override;
  tev::service::Error ArrayDelete(const std::string& queryJson, const std::string& elementJson) override;
  tev::service::Result<bool> DeleteRecord(const std::string& queryJson) override;
  tev::service::Error DeleteRecords(const std::string& queryJson) override;
  tev::service::Result<std::optional<tev::service::DocRecord>> FindRecord(
      const std::string& queryJson, const tev::service::DocFieldFilter& fieldFilter) override;
  tev::service::Result<std::optional<tev::service::DocRecord>> FindRecordWithRegex(
      const std::string& queryJson, const tev::service::DocFieldFilter& fieldFilter) override;
  tev::service::Result<std::vector<tev::service::DocRecord>> FindRecords(
      const std::string& queryJson, std::int64_t page, std::int64_t num, const std::string& sorting,
      const tev::service::DocFieldFilter& fieldFilter) override;
  tev::service::Result<std::vector<tev::service::DocRecord>> FindRecordsWithRegex(
      const std::string& queryJson, std::int64_t page, std::int64_t num, const std::string& sorting,
      const tev::service::DocFieldFilter& fieldFilter) override;
  tev::service::Result<std::vector<tev::service::DocRecord>> ListAllRecord() override;
  tev::service::Result<bool> UpdateRecord(const std::string& queryJson, const std::string& newRecordJson) override;
  tev::service::Error UpdateRecords(const std::string& queryJson, const std::string& newRecordJson) override;

 private:
  const std::string serviceName_;
  const tev::db::docdb::Collection<nlohmann::json> coll_;
};

class serviceDocDB final : public tev::service::DocDBHandler {
 public:
  serviceDocDB(std::string serviceName, tev::db::docdb::Database db)
      : serviceName_(std::move(serviceName)), db_(std::move(db)) {}

  tev::service::Error CreateFile(const std::string& fileName, const std::string& metadataJson,
                                 const std::string& data) override;
  tev::service::Error DeleteCollection(const std::string& name) override;
  tev::service::Result<tev::service::DocFiles> FindFiles(const std::string& queryJson) override;
  tev::service::Result<tev::service::DocCollectionPtr> FindOrCreateCollection(
      const std::string& name, const std::optional<tev::service::DocCollOptions>& options) override;
  tev::service::Result<std::vector<std::string>> ListCollections() override;

 private:
  const std::string serviceName_;
  const tev::db::docdb::Database db_;
};

// Opens database `name` of `serviceName` (store name: the service name, plus "_" and `name` when
// given) on the configured document store. Errors: "shared.request.feature_disabled" (store not
// enabled), "shared.service.not_found", "shared.resource.already_exists" (the service opened that
// name before), and the module's own configuration and connection errors unchanged.
tev::service::Result<std::shared_ptr<serviceDocDB>> initServiceDocDB(TEVNode& node, const std::string& serviceName,
                                                                     const std::string& name);

// Opens (or finds) collection `collName` of `db`, converting the options.
tev::service::Result<std::shared_ptr<serviceDocColl>> initServiceDocColl(
    const tev::db::docdb::Database& db, const std::string& serviceName, const std::string& collName,
    const std::optional<tev::service::DocCollOptions>& options);

}  // namespace tev::node
