// The time-series front end: registered configurations, live provider connections, and the
// Database and Collection handles that dispatch to a provider's operation tables.
//
//   tsdb::InitFromDBConf({.DBType = "tsfiledb", .DBName = "metrics", .Url = "/var/lib/tev/ts"});
//   auto db = tsdb::InitDatabase("metrics", false);
//   auto coll = (*db)->FindOrCreateCollection("cpu");
//   auto found = (*coll)->FindDataPoints(query);
//
// Providers are chosen by DBType through init functions; "tsfiledb" is built into every Registry,
// Registry::Default() also offers the server providers ("mongodb", "influxdbv1", "influxdbv2",
// "prometheus"), and others are added with RegisterProviderInit without changing this front end.
//
// Thread safety: a Registry's tables are guarded by its one lock (dbInitLock: InitFromDBConf,
// InitDatabase, Destroy, provider release). A Database is one shared object: every caller that
// opens the same name gets the same one; its collection table is guarded by its own lock
// (FindOrCreateCollection, DeleteCollection, Destroy exclusively, ListCollections shared). Writes,
// queries, counts and retention-policy calls take no front-end lock; their safety under concurrent
// callers is the provider's. Lock order: a database's lock before its registry's lock.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/provider.h"

namespace tev::db::tsdb {

class Database;
using DatabasePtr = std::shared_ptr<Database>;

namespace internal {
struct RegistryState;
}  // namespace internal

// One live provider connection and the databases opened through it. The registry's table owns its
// providers and a provider its databases; a database points back weakly, so no cycle outlives
// the table.
struct dbProvider {
  std::string Name;  // the DBType
  dbProviderHandlePtr handle;
  bool active = false;
  std::map<std::string, DatabasePtr> dbs;
};

class Collection {
 public:
  Collection(std::string name, collectionHandlePtr handle, bool timeout)
      : Name(std::move(name)), Handle(std::move(handle)), timeout(timeout) {}

  Result<void> AddDataPoint(Point& point) { return Handle->addDataPoint(point, timeout); }
  Result<void> AddDataPoints(std::vector<Point>& points) { return Handle->addDataPoints(points, timeout); }
  Result<nlohmann::json> FindDataPointsBySyntax(std::string_view statement) {
    return Handle->findDataPointsBySyntax(statement, timeout);
  }
  Result<PivotQueryResult> FindInfluxv2PivotDataPoints(std::string_view statement) {
    return Handle->findPivotDataPointsWithSyntax(statement, timeout);
  }
  Result<QueryResult> FindDataPoints(const Query& q) { return Handle->findDataPoints(q, timeout); }
  Result<QueryResult> FindDataPointsFromJson(std::string_view json) { return Handle->findDataPointsFromJson(json, timeout); }
  Result<QueryResult> FindDataPointsWithRegex(const Query& q) { return Handle->findDataPointsWithRegex(q, timeout); }
  Result<QueryResult> FindDataPointsWithRegexFromJson(std::string_view json) {
    return Handle->findDataPointsWithRegexFromJson(json, timeout);
  }
  Result<PivotQueryResult> FindPivotDataPoints(const Query& q) { return Handle->findPivotDataPoints(q, timeout); }
  Result<PivotQueryResult> FindPivotDataPointsFromJson(std::string_view json) {
    return Handle->findPivotDataPointsFromJson(json, timeout);
  }
  Result<PivotQueryResult> FindPivotDataPointsWithRegex(const Query& q) {
    return Handle->findPivotDataPointsWithRegex(q, timeout);
  }
  Result<PivotQueryResult> FindPivotDataPointsWithRegexFromJson(std::string_view json) {
    return Handle->findPivotDataPointsWithRegexFromJson(json, timeout);
  }
  Result<std::uint64_t> CountDataPoints(const Query& q) { return Handle->countDataPoints(q, timeout); }
  Result<std::uint64_t> CountDataPointsFromJson(std::string_view json) {
    return Handle->countDataPointsFromJson(json, timeout);
  }

  const std::string Name;
  const collectionHandlePtr Handle;
  const bool timeout;
};
using CollectionPtr = std::shared_ptr<Collection>;

class Database {
 public:
  Database(std::string name, const std::shared_ptr<dbProvider>& provider, DBConf config, bool timeout,
           std::weak_ptr<internal::RegistryState> registry)
      : Name(std::move(name)), Provider(provider), Config(std::move(config)), timeout(timeout),
        connection_(provider->handle), registry_(std::move(registry)) {}

  // Unregisters the database and closes the provider connection once its last database is gone.
  // Provider errors are ignored; always succeeds.
  Result<void> Destroy(bool useTimeout);

  Result<void> AddRetentionPolicies(const std::vector<RetentionPolicy>& policies) {
    return Handle->addRetentionPolicies(policies, timeout);
  }
  Result<void> DeleteRetentionPolicies(const std::vector<RetentionPolicy>& policies) {
    return Handle->deleteRetentionPolicies(policies, timeout);
  }
  Result<std::vector<RetentionPolicy>> GetRetentionPolicies(const std::string& name) {
    return Handle->getRetentionPolicies(name, timeout);
  }

  // An already opened collection is returned as it is (the options are then ignored).
  Result<CollectionPtr> FindOrCreateCollection(const std::string& name, const CollOptions* options = nullptr);
  Result<void> DeleteCollection(const std::string& name);
  // Only the collections opened through this database in this process, in no fixed order.
  Result<std::vector<std::string>> ListCollections() const;

  Result<void> AddDataPoint(Point& point, bool useTimeout) { return Handle->addDataPoint(point, useTimeout); }
  Result<void> AddDataPoints(std::vector<Point>& points, bool useTimeout) {
    return Handle->addDataPoints(points, useTimeout);
  }

  const std::string Name;
  const std::weak_ptr<dbProvider> Provider;  // the owner; expired once the provider is released
  dbHandlePtr Handle;  // set once by InitDatabase before the database is shared
  std::map<std::string, CollectionPtr> Colls;
  const DBConf Config;
  const bool timeout;

 private:
  mutable std::shared_mutex lock_;
  const dbProviderHandlePtr connection_;  // keeps the provider's client alive for Handle
  const std::weak_ptr<internal::RegistryState> registry_;  // the tables it was opened from
};

// Registered configurations and live provider connections. The process uses Registry::Default();
// tests build their own.
class Registry {
 public:
  // With the built-in "tsfiledb" init.
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process's registry, with every provider of this module.
  static Registry& Default();

  // Adds or replaces the init function of a DBType.
  void RegisterProviderInit(const std::string& dbType, ProviderInit init);

  // Validates the configuration (making a "tsfiledb" Url absolute) and registers it under DBName,
  // replacing an earlier one.
  Result<void> InitFromDBConf(DBConf conf);

  // Opens the database registered under dbName, connecting its provider on first use. Opening a
  // name twice returns the same database; its timeout flag stays as first opened.
  Result<DatabasePtr> InitDatabase(const std::string& dbName, bool useTimeout);

  // Closes a provider connection that no database uses any more; exposed for tests.
  Result<void> finishDBProvider(const DBConf& conf, bool useTimeout);

  // Whether a provider connection is live under the key (see ProviderKey).
  bool HasProvider(const std::string& providerKey) const;

 private:
  std::shared_ptr<internal::RegistryState> state_;
};

// The same operations on Registry::Default().
void RegisterProviderInit(const std::string& dbType, ProviderInit init);
Result<void> InitFromDBConf(DBConf conf);
Result<DatabasePtr> InitDatabase(const std::string& dbName, bool useTimeout);
Result<void> finishDBProvider(const DBConf& conf, bool useTimeout);

// The pattern of metric names: "^[a-zA-Z_:][a-zA-Z0-9_:]*$".
bool MatchesMetricName(std::string_view name);

}  // namespace tev::db::tsdb
