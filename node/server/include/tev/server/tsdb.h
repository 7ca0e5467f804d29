// A service's time-series databases: InitTSDB opens one on the store of section dbs.ts and keeps it
// in the service's record; serviceTSDB and serviceTSColl are the plugin's handles, thin adapters
// over the time-series module's Database and Collection. The TSPoint and TSQuery objects they make
// wrap the module's Point and Query; operations refuse any other implementation.
//
// Thread-safety: the adapters add no locking of their own; the module's Database and Collection
// are safe for concurrent use. initServiceTSDB takes the service's database lock only, so it
// may be called from inside any plugin call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tev/db/tsdb/tsdb.h"
#include "tev/service/tsdb.h"

namespace tev::node {

class TEVNode;

class serviceTSColl final : public tev::service::TSCollection {
 public:
  serviceTSColl(std::string serviceName, tev::db::tsdb::CollectionPtr coll)
      : serviceName_(std::move(serviceName)), coll_(std::move(coll)) {}

  tev::service::Error AddDataPoint(const tev::service::TSPointPtr& point) override;
  tev::service::Error AddDataPoints(const std::vector<tev::service::TSPointPtr>& points) override;
  tev::service::Result<std::uint64_t> CountDataPoints(const tev::service::TSQueryPtr& query) override;
  tev::service::Result<std::uint64_t> CountDataPointsFromJson(const std::string& queryJson) override;
  tev::service::Result<tev::service::TSQueryResult> FindDataPoints(const tev::service::TSQueryPtr& query) override;
  tev::service::Result<tev::service::DBValue> FindDataPointsBySyntax(const std::string& statement) override;
  tev::service::Result<tev::service::TSQueryResult> FindDataPointsFromJson(const std::string& queryJson) override;
  tev::service::Result<tev::service::TSQueryResult> FindDataPointsWithRegex(
      const tev::service::TSQueryPtr& query) override;
  tev::service::Result<tev::service::TSQueryResult> FindDataPointsWithRegexFromJson(
      const std::string& queryJson) override;
  tev::service::Result<tev::service::TSPivotQueryResult> FindInfluxv2PivotDataPoints(
      const std::string& statement) override;
  tev::service::Result<tev::service::TSPivotQueryResult> FindPivotDataPoints(
      const tev::service::TSQueryPtr& query) override;
  tev::service::Result<tev::service::TSPivotQueryResult> FindPivotDataPointsFromJson(
      const std::string& queryJson) override;
  tev::service::Result<tev::service::TSPivotQueryResult> FindPivotDataPointsWithRegex(
      const tev::service::TSQueryPtr& query) override;
  tev::service::Result<tev::service::TSPivotQueryResult> FindPivotDataPointsWithRegexFromJson(
      const std::string& queryJson) override;
  tev::service::TSPointPtr NewPoint() override;
  tev::service::TSQueryPtr NewQuery() override;

 private:
  const std::string serviceName_;
  const tev::db::tsdb::CollectionPtr coll_;
};

class serviceTSDB final : public tev::service::TSDBHandler {
 public:
  serviceTSDB(std::string serviceName, tev::db::tsdb::DatabasePtr db)
      : serviceName_(std::move(serviceName)), db_(std::move(db)) {}

  tev::service::Error AddDataPoint(const tev::service::TSPointPtr& point, bool useTimeout) override;
  tev::service::Error AddDataPoints(const std::vector<tev::service::TSPointPtr>& points, bool useTimeout) override;
  tev::service::Error AddRetentionPolicies(const std::vector<tev::service::TSRetentionPolicy>& policies) override;
  tev::service::Error DeleteCollection(const std::string& name) override;
  tev::service::Error DeleteRetentionPolicies(const std::vector<tev::service::TSRetentionPolicy>& policies) override;
  tev::service::Result<tev::service::TSCollectionPtr> FindOrCreateCollection(
      const std::string& name, const std::optional<tev::service::TSCollOptions>& options) override;
  tev::service::Result<std::vector<std::string>> ListCollections() override;
  tev::service::TSPointPtr NewPoint() override;

 private:
  const std::string serviceName_;
  const tev::db::tsdb::DatabasePtr db_;
};

// Opens database `name` of `serviceName` (store name: the service name, plus "_" and `name` when
// given) on the configured time-series store. Errors: "shared.request.feature_disabled" (store
// not enabled), "shared.service.not_found", "shared.resource.already_exists" (the service opened
// that name before), and the module's own configuration and connection errors unchanged.
tev::service::Result<std::shared_ptr<serviceTSDB>> initServiceTSDB(TEVNode& node, const std::string& serviceName,
                                                                   const std::string& name);

// Opens (or finds) collection `collName` of `db`, converting the options.
tev::service::Result<std::shared_ptr<serviceTSColl>> initServiceTSColl(
    const tev::db::tsdb::DatabasePtr& db, const std::string& serviceName, const std::string& collName,
    const std::optional<tev::service::TSCollOptions>& options);

// The module's result in the plugin's records: per field and series key, the series' tags and a
// copy of its points in the same order.
tev::service::TSQueryResult tsdbQueryResultToServiceTSQueryResult(const tev::db::tsdb::QueryResult& result);

}  // namespace tev::node
