/*
 * Keeps the process-wide registry that connects configured databases to storage backends.
 * InitFromDBConf records a configuration, InitDatabase looks it up by name, starts a provider if
 * none exists for its ProviderKey and hands out a Database, and Destroy removes the database and
 * shuts the provider down once no other database uses it. These tables share one lock, while a
 * Database guards its own collections with another. The JSON variants of the queries parse their
 * text and pass the result to the matching Query call.
 */
#include "tev/db/tsdb/tsdb.h"

#include <fmt/format.h>

#include <mutex>

#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/influxv2.h"
#include "tev/db/tsdb/mongots.h"
#include "tev/db/tsdb/prometheus.h"
#include "tev/db/tsdb/tsfiledb.h"

namespace tev::db::tsdb {
namespace {

// The process-wide tables, guarded by dbInitLock.
struct Module {
  std::shared_mutex dbInitLock;
  DBConfs allConfs;
  std::map<std::string, std::shared_ptr<dbProvider>> dbProviders;
  std::map<std::string, ProviderInit> inits;  // by DBType

  // The built-in backends are registered here, before M() returns for the first time;
  // RegisterProviderInit can add to them or replace them.
  Module() {
    inits[kTsFileDB] = [](const DBConf& conf, bool) -> Result<dbProviderHandlePtr> {
      auto p = NewTsFileDBProvider(conf, SystemClock());
      if (!p) return Fail(p.error());
      return dbProviderHandlePtr(*p);
    };
    inits[kMongoDB] = InitMongoTS;
    inits[kInfluxDBv1] = NewInfluxDBv1Provider;
    inits[kInfluxDBv2] = NewInfluxDBv2Provider;
    inits[kPrometheus] = NewPrometheusProvider;
  }
};

Module& M() {
  static Module m;
  return m;
}

// Caller holds dbInitLock.
Result<void> initDBProvider(const DBConf& conf, bool useTimeout) {
  Module& m = M();
  auto init = m.inits.find(conf.DBType);
  if (init == m.inits.end()) return Fail(fmt::format("provider type {} not supported", conf.DBType));
  auto provider = std::make_shared<dbProvider>();
  provider->Name = conf.DBType;
  provider->active = true;
  auto handle = init->second(conf, useTimeout);
  if (!handle) return Fail(handle.error());
  provider->handle = std::move(*handle);
  // The provider enters the table last, so a failed init leaves no entry and a later InitDatabase
  // tries again.
  m.dbProviders[ProviderKey(conf)] = std::move(provider);
  return {};
}

// Caller holds dbInitLock.
Result<void> finishDBProviderLocked(const DBConf& conf, bool useTimeout) {
  Module& m = M();
  const std::string key = ProviderKey(conf);
  auto it = m.dbProviders.find(key);
  if (it == m.dbProviders.end()) return Fail(fmt::format("failed to find provider <{}>", key));
  // Databases still listed keep the provider alive; this is what lets Destroy call here after each
  // database and have the last one close it.
  if (!it->second->dbs.empty()) return Fail("cannot delete a db provider in use");
  if (auto r = it->second->handle->DisConnectDB(useTimeout); !r) return r;
  m.dbProviders.erase(it);
  return {};
}

}  // namespace

void RegisterProviderInit(const std::string& dbType, ProviderInit init) {
  Module& m = M();
  std::unique_lock lock(m.dbInitLock);
  m.inits[dbType] = std::move(init);
}

Result<void> InitFromDBConf(DBConf conf) {
  Module& m = M();
  std::unique_lock lock(m.dbInitLock);
  if (auto r = ValidDBConf(conf); !r) return r;
  // The name is copied out because conf is moved from in the next statement. A second
  // configuration with the same name replaces the first.
  std::string name = conf.DBName;
  m.allConfs[name] = std::move(conf);
  return {};
}

Result<DatabasePtr> InitDatabase(const std::string& dbName, bool useTimeout) {
  Module& m = M();
  std::unique_lock lock(m.dbInitLock);
  auto conf = m.allConfs.find(dbName);
  if (conf == m.allConfs.end()) return Fail("dbname does not match the name set in the config file");
  const std::string key = ProviderKey(conf->second);
  if (!m.dbProviders.contains(key)) {
    if (auto r = initDBProvider(conf->second, useTimeout); !r) return Fail(r.error());
  }
  const std::shared_ptr<dbProvider>& provider = m.dbProviders.at(key);
  // A database opened before is returned as it is, so callers share one object per name and
  // useTimeout has no effect this time.
  if (auto db = provider->dbs.find(dbName); db != provider->dbs.end()) return db->second;
  auto db = std::make_shared<Database>(dbName, provider, conf->second, useTimeout);
  auto handle = provider->handle->ConnectDB(dbName, useTimeout);
  if (!handle) return Fail(handle.error());
  db->Handle = std::move(*handle);
  // Listed only after ConnectDB has succeeded; a database that could not connect does not keep its
  // provider in use.
  provider->dbs[dbName] = db;
  return db;
}

Result<void> finishDBProvider(const DBConf& conf, bool useTimeout) {
  std::unique_lock lock(M().dbInitLock);
  return finishDBProviderLocked(conf, useTimeout);
}

Result<void> Database::Destroy(bool useTimeout) {
  std::unique_lock db_lock(lock_);
  Module& m = M();
  // lock_ is taken before dbInitLock; code that needs both must keep this order, or two threads
  // can block each other.
  std::unique_lock lock(m.dbInitLock);
  if (auto it = m.dbProviders.find(ProviderKey(Config)); it != m.dbProviders.end()) {
    // The name must leave dbs first, or finishDBProviderLocked would still see the provider in
    // use. Its refusal while other databases remain is expected, so the result is dropped.
    it->second->dbs.erase(Name);
    (void)finishDBProviderLocked(Config, useTimeout);
  }
  return {};
}

Result<CollectionPtr> Database::FindOrCreateCollection(const std::string& name, const CollOptions* options) {
  std::unique_lock lock(lock_);
  // An already known collection wins, and options passed with a later call are ignored.
  if (auto it = Colls.find(name); it != Colls.end()) return it->second;
  auto handle = Handle->createCollection(name, options, timeout);
  if (!handle) return Fail(handle.error());
  auto coll = std::make_shared<Collection>(name, std::move(*handle), timeout);
  Colls[name] = coll;
  return coll;
}

Result<void> Database::DeleteCollection(const std::string& name) {
  std::unique_lock lock(lock_);
  // The backend goes first: if it fails, the collection stays in Colls.
  if (auto r = Handle->deleteCollection(name, timeout); !r) return r;
  Colls.erase(name);
  return {};
}

Result<std::vector<std::string>> Database::ListCollections() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> names;
  names.reserve(Colls.size());
  // The names come from Colls, so collections that exist in the backend but were not opened
  // through this object are missing.
  for (const auto& [name, coll] : Colls) names.push_back(name);
  return names;
}

// ^[a-zA-Z_:][a-zA-Z0-9_:]*$ by hand: it runs for every field of every point written.
bool MatchesMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // Digits are allowed from the second character on: "cpu0" passes, "0cpu" does not.
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// collectionHandle defaults: convert the JSON form, then the query form.
Result<std::uint64_t> collectionHandle::countDataPointsFromJson(std::string_view json, bool useTimeout) {
  auto q = NewQueryFromJsonBytes(json);
  if (!q) return Fail(q.error());
  return countDataPoints(*q, useTimeout);
}

Result<QueryResult> collectionHandle::findDataPointsFromJson(std::string_view json, bool useTimeout) {
  auto q = NewQueryFromJsonBytes(json);
  if (!q) return Fail(q.error());
  return findDataPoints(*q, useTimeout);
}

Result<QueryResult> collectionHandle::findDataPointsWithRegexFromJson(std::string_view json, bool useTimeout) {
  auto q = NewQueryFromJsonBytes(json);
  if (!q) return Fail(q.error());
  return findDataPointsWithRegex(*q, useTimeout);
}

Result<PivotQueryResult> collectionHandle::findPivotDataPointsFromJson(std::string_view json, bool useTimeout) {
  auto q = NewQueryFromJsonBytes(json);
  if (!q) return Fail(q.error());
  return findPivotDataPoints(*q, useTimeout);
}

Result<PivotQueryResult> collectionHandle::findPivotDataPointsWithRegexFromJson(std::string_view json,
                                                                               bool useTimeout) {
  auto q = NewQueryFromJsonBytes(json);
  if (!q) return Fail(q.error());
  return findPivotDataPointsWithRegex(*q, useTimeout);
}

}  // namespace tev::db::tsdb
