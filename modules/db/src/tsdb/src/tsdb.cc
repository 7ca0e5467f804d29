/*
 * Keeps the configured databases, the providers that serve them and the open collections. A config
 * must be stored with InitFromDBConf before InitDatabase can open it by name; opening creates the
 * provider on first need and shares it between databases with the same provider key.
 * Database::Destroy undoes this, and the provider goes once no database is left on it. The
 * registry tables are guarded by dbInitLock, a database's collections by its own lock_. The free
 * functions act on the default registry.
 */
#include "tev/db/tsdb/tsdb.h"

#include <fmt/format.h>

#include <mutex>

#include "tev/db/tsdb/tsfiledb.h"

namespace tev::db::tsdb {

namespace internal {

// A registry's tables, guarded by dbInitLock (used exclusively).
struct RegistryState {
  std::shared_mutex dbInitLock;
  // Keyed by DBName. Destroying a database leaves its entry here, so the name can be opened again.
  DBConfs allConfs;
  // Keyed by ProviderKey(conf), not by database name, so several databases can share one entry.
  std::map<std::string, std::shared_ptr<dbProvider>> dbProviders;
  std::map<std::string, ProviderInit> inits;  // by DBType
};

}  // namespace internal

namespace {

using internal::RegistryState;

// Caller holds dbInitLock.
Result<void> initDBProvider(RegistryState& reg, const DBConf& conf, bool useTimeout) {
  // The entry is stored only after the init function succeeded, so a failure leaves dbProviders as
  // it was and a later call can try again.
  auto init = reg.inits.find(conf.DBType);
  if (init == reg.inits.end()) return Fail(fmt::format("provider type {} not supported", conf.DBType));
  auto provider = std::make_shared<dbProvider>();
  provider->Name = conf.DBType;
  provider->active = true;
  auto handle = init->second(conf, useTimeout);
  if (!handle) return Fail(handle.error());
  provider->handle = std::move(*handle);
  reg.dbProviders[ProviderKey(conf)] = std::move(provider);
  return {};
}

// Caller holds dbInitLock.
Result<void> finishDBProviderLocked(RegistryState& reg, const DBConf& conf, bool useTimeout) {
  const std::string key = ProviderKey(conf);
  auto it = reg.dbProviders.find(key);
  if (it == reg.dbProviders.end()) return Fail(fmt::format("failed to find provider <{}>", key));
  // Databases still listed on the provider keep it alive; each must be taken out of dbs first.
  if (!it->second->dbs.empty()) return Fail("cannot delete a db provider in use");
  // Disconnecting comes before the erase: if it fails, the provider stays registered and the error
  // goes to the caller.
  if (auto r = it->second->handle->DisConnectDB(useTimeout); !r) return r;
  reg.dbProviders.erase(it);
  return {};
}

}  // namespace

Registry::Registry() : state_(std::make_shared<RegistryState>()) {
  // No lock is needed here, as no other thread can reach the state during construction. This
  // built-in type ignores the useTimeout flag.
  state_->inits[kTsFileDB] = [](const DBConf& conf, bool) -> Result<dbProviderHandlePtr> {
    auto p = NewTsFileDBProvider(conf, SystemClock());
    if (!p) return Fail(p.error());
    return dbProviderHandlePtr(*p);
  };
}

Registry::~Registry() = default;

void Registry::RegisterProviderInit(const std::string& dbType, ProviderInit init) {
  std::unique_lock lock(state_->dbInitLock);
  // Registering a type again replaces its init function, but only for providers created
  // afterwards; existing ones keep their handle.
  state_->inits[dbType] = std::move(init);
}

Result<void> Registry::InitFromDBConf(DBConf conf) {
  std::unique_lock lock(state_->dbInitLock);
  if (auto r = ValidDBConf(conf); !r) return r;
  std::string name = conf.DBName;
  // A second config with the same name replaces the first.
  state_->allConfs[name] = std::move(conf);
  return {};
}

// Returns the already open database if there is one, so repeated calls with one name yield the
// same object. dbInitLock is held throughout, connecting included, so two callers cannot create
// the same provider or database twice, but a slow connect holds up the other registry calls.
Result<DatabasePtr> Registry::InitDatabase(const std::string& dbName, bool useTimeout) {
  RegistryState& reg = *state_;
  std::unique_lock lock(reg.dbInitLock);
  auto conf = reg.allConfs.find(dbName);
  if (conf == reg.allConfs.end()) return Fail("dbname does not match the name set in the config file");
  const std::string key = ProviderKey(conf->second);
  if (!reg.dbProviders.contains(key)) {
    if (auto r = initDBProvider(reg, conf->second, useTimeout); !r) return Fail(r.error());
  }
  const std::shared_ptr<dbProvider>& provider = reg.dbProviders.at(key);
  if (auto db = provider->dbs.find(dbName); db != provider->dbs.end()) return db->second;
  auto db = std::make_shared<Database>(dbName, provider, conf->second, useTimeout, state_);
  auto handle = provider->handle->ConnectDB(dbName, useTimeout);
  if (!handle) return Fail(handle.error());
  db->Handle = std::move(*handle);
  // Listed only once connected. After a failed connect the new object is dropped, while the
  // provider stays registered for the next attempt.
  provider->dbs[dbName] = db;
  return db;
}

Result<void> Registry::finishDBProvider(const DBConf& conf, bool useTimeout) {
  std::unique_lock lock(state_->dbInitLock);
  return finishDBProviderLocked(*state_, conf, useTimeout);
}

bool Registry::HasProvider(const std::string& providerKey) const {
  std::unique_lock lock(state_->dbInitLock);
  return state_->dbProviders.contains(providerKey);
}

void RegisterProviderInit(const std::string& dbType, ProviderInit init) {
  Registry::Default().RegisterProviderInit(dbType, std::move(init));
}

Result<void> InitFromDBConf(DBConf conf) { return Registry::Default().InitFromDBConf(std::move(conf)); }

Result<DatabasePtr> InitDatabase(const std::string& dbName, bool useTimeout) {
  return Registry::Default().InitDatabase(dbName, useTimeout);
}

Result<void> finishDBProvider(const DBConf& conf, bool useTimeout) {
  return Registry::Default().finishDBProvider(conf, useTimeout);
}

Result<void> Database::Destroy(bool useTimeout) {
  // Lock order is the database's lock_ first, then dbInitLock. Code that holds dbInitLock must not
  // take a database's lock_, or the two could deadlock.
  std::unique_lock db_lock(lock_);
  auto reg = registry_.lock();
  if (!reg) return {};  // the registry, and with it the provider, is gone already
  std::unique_lock lock(reg->dbInitLock);
  if (auto it = reg->dbProviders.find(ProviderKey(Config)); it != reg->dbProviders.end()) {
    // The database has to leave dbs first, since finishDBProviderLocked refuses a provider in use.
    // That refusal is the normal outcome while other databases share the provider, so its result
    // is dropped.
    it->second->dbs.erase(Name);
    (void)finishDBProviderLocked(*reg, Config, useTimeout);
  }
  return {};
}

// The options count only when the collection is not yet known here; for a known name the existing
// object is returned and they are ignored. Holding the lock across createCollection keeps two
// callers from creating one name twice.
Result<CollectionPtr> Database::FindOrCreateCollection(const std::string& name, const CollOptions* options) {
  std::unique_lock lock(lock_);
  if (auto it = Colls.find(name); it != Colls.end()) return it->second;
  auto handle = Handle->createCollection(name, options, timeout);
  if (!handle) return Fail(handle.error());
  auto coll = std::make_shared<Collection>(name, std::move(*handle), timeout);
  Colls[name] = coll;
  return coll;
}

Result<void> Database::DeleteCollection(const std::string& name) {
  std::unique_lock lock(lock_);
  // The provider deletes first; if that fails, the collection stays in Colls and can still be
  // found.
  if (auto r = Handle->deleteCollection(name, timeout); !r) return r;
  Colls.erase(name);
  return {};
}

// Lists the collections opened through this object, without asking the provider what else it
// stores.
Result<std::vector<std::string>> Database::ListCollections() const {
  std::shared_lock lock(lock_);
  std::vector<std::string> names;
  names.reserve(Colls.size());
  for (const auto& [name, coll] : Colls) names.push_back(name);
  return names;
}

// ^[a-zA-Z_:][a-zA-Z0-9_:]*$ by hand: it runs for every field of every point written.
bool MatchesMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    // Digits are allowed from the second character on: "cpu_1" matches, "1cpu" does not.
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// collectionHandle defaults: convert the JSON form, then the query form.
Result<std::uint64_t> collectionHandle::countDataPointsFromJson(std::string_view json, bool useTimeout) {
  // Text that does not parse is reported here, before the query form is called; the four methods
  // below work the same way.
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
