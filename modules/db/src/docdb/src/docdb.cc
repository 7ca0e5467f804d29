/*
 * Keeps the registry of configurations, provider connections and open databases, and runs a
 * database's operations on its collections. A configuration stored by InitFromDBConf lets
 * InitDatabase find or create the connection for its key and open the database on it;
 * FindOrCreateCollection then opens collections on that database. Database objects for one open
 * database share a DatabaseState, so they see the same collections. Destroy needs two locks and
 * takes the database's first, the registry's second. Destroying the last database of a provider
 * also disconnects the provider.
 */
#include "tev/db/docdb/docdb.h"

#include <fmt/format.h>

#include "state.h"
#include "tev/db/docdb/filedb.h"
#include "tev/db/docdb/mongodb.h"

namespace tev::db::docdb {

using internal::CollectionCore;
using internal::CollectionEntry;
using internal::DatabaseState;
using internal::dbProvider;
using internal::RegistryState;

namespace {

// Releases the provider under `key` once no database uses it. Called with the registry lock held.
Result<void> FinishProvider(RegistryState& reg, const std::string& key, bool useTimeout) {
  auto it = reg.dbProviders.find(key);
  if (it == reg.dbProviders.end()) return Fail(fmt::format("failed to find provider <{}>", key));
  // Databases opened under the same key share this connection, so the last one to leave is the one
  // that closes it.
  if (!it->second->dbs.empty()) return Fail("cannot delete a db provider in use");
  // A failed disconnect returns before the erase, so the provider stays registered and can be
  // tried again.
  if (auto r = it->second->handle->DisConnectDB(useTimeout); !r) return r;
  it->second->active = false;
  reg.dbProviders.erase(it);
  return {};
}

}  // namespace

// ---- Registry ----

Registry::Registry() : state_(std::make_shared<RegistryState>()) {
  state_->inits[kFileDB] = [](const DBConf& conf, bool) { return InitFileDB(conf); };
}

Registry::~Registry() = default;

Registry& Registry::Default() {
  static Registry registry;
  // The comma expression exists for its side effect: as a static's initialiser it registers
  // MongoDB once, even with concurrent first calls. A Registry constructed directly starts with
  // filedb alone.
  static const bool mongo = (registry.RegisterProviderInit(kMongoDB, InitMongo), true);
  (void)mongo;
  return registry;
}

void Registry::RegisterProviderInit(const std::string& type, ProviderInit init) {
  std::unique_lock lock(state_->lock);
  state_->inits[type] = std::move(init);
}

Result<void> Registry::InitFromDBConf(DBConf conf) {
  std::unique_lock lock(state_->lock);
  // Checked before storing, so a refused configuration leaves an earlier one of the same name in
  // place.
  if (auto r = ValidDBConf(conf); !r) return r;
  state_->allConfs[conf.DBName] = std::move(conf);
  return {};
}

Result<Database> Registry::InitDatabase(const std::string& dbName, bool useTimeout) {
  // Held exclusively through connecting, so two calls for one name cannot both open it.
  std::unique_lock lock(state_->lock);
  auto conf_it = state_->allConfs.find(dbName);
  if (conf_it == state_->allConfs.end()) return Fail("dbname does not match the name set in the config file");
  const DBConf& conf = conf_it->second;

  // Configurations that give the same key share one connection; the init function runs just for
  // the first of them.
  const std::string key = ProviderKey(conf);
  auto prov_it = state_->dbProviders.find(key);
  if (prov_it == state_->dbProviders.end()) {
    auto init = state_->inits.find(conf.DBType);
    if (init == state_->inits.end()) {
      return Fail(fmt::format("provider type {} not supported", conf.DBType));
    }
    auto handle = init->second(conf, useTimeout);
    if (!handle) return std::unexpected(handle.error());
    auto record = std::make_shared<dbProvider>();
    record->name = conf.DBType;
    record->handle = std::move(*handle);
    prov_it = state_->dbProviders.emplace(key, std::move(record)).first;
  }
  const std::shared_ptr<dbProvider>& provider = prov_it->second;

  // An open database is returned as it is: useTimeout and any newer configuration have no effect
  // on it until it is destroyed and opened again.
  if (auto db = provider->dbs.find(dbName); db != provider->dbs.end()) return Database(db->second);

  auto db_handle = provider->handle->ConnectDB(dbName, useTimeout);
  if (!db_handle) return std::unexpected(db_handle.error());
  auto state = std::make_shared<DatabaseState>();
  state->name = dbName;
  state->providerKey = key;
  state->providerName = provider->name;
  // Held weakly, like registry below: the registry owns the provider and the provider owns this
  // state, so strong references back would form a cycle that never gets freed.
  state->provider = provider;
  state->connection = provider->handle;
  state->handle = std::move(*db_handle);
  state->config = conf;
  state->timeout = useTimeout;
  state->registry = state_;
  provider->dbs[dbName] = state;
  return Database(std::move(state));
}

bool Registry::HasProvider(const std::string& providerKey) const {
  std::shared_lock lock(state_->lock);
  return state_->dbProviders.contains(providerKey);
}

void RegisterProviderInit(const std::string& type, ProviderInit init) {
  Registry::Default().RegisterProviderInit(type, std::move(init));
}
Result<void> InitFromDBConf(DBConf conf) { return Registry::Default().InitFromDBConf(std::move(conf)); }
Result<Database> InitDatabase(const std::string& dbName, bool useTimeout) {
  return Registry::Default().InitDatabase(dbName, useTimeout);
}

// ---- Database ----

const std::string& Database::Name() const { return state_->name; }
const DBConf& Database::Config() const { return state_->config; }
const std::string& Database::ProviderName() const { return state_->providerName; }
bool Database::Timeout() const { return state_->timeout; }

void Database::Destroy(bool useTimeout) const {
  std::unique_lock db_lock(state_->lock);
  auto registry = state_->registry.lock();
  if (!registry) return;
  std::unique_lock reg_lock(registry->lock);
  // Only this database's own entry leaves: a later database of the same name is not ours to drop.
  if (auto provider = state_->provider.lock()) {
    if (auto it = provider->dbs.find(state_->name); it != provider->dbs.end() && it->second == state_) {
      provider->dbs.erase(it);
    }
  }
  // A provider still in use, or already gone, stays as it is.
  (void)FinishProvider(*registry, state_->providerKey, useTimeout);
}

Result<void> Database::DeleteCollection(const std::string& name) const {
  std::unique_lock lock(state_->lock);
  // The provider goes first: if it fails, the entry stays and the collection remains listed.
  if (auto r = state_->handle->deleteCollection(name, state_->timeout); !r) return r;
  state_->colls.erase(name);
  return {};
}

std::vector<std::string> Database::ListCollections() const {
  std::shared_lock lock(state_->lock);
  std::vector<std::string> names;
  names.reserve(state_->colls.size());
  for (const auto& [name, entry] : state_->colls) names.push_back(name);
  return names;
}

// No lock here: the state's handle is set once in InitDatabase, and providers accept concurrent
// calls.
Result<void> Database::CreateFile(const std::string& fileName, std::string_view metadata, std::string_view file) const {
  return state_->handle->createFile(fileName, metadata, file, state_->timeout);
}

Result<FoundFiles> Database::FindFiles(std::string_view queryString) const {
  return state_->handle->findFiles(queryString, state_->timeout);
}

template <class T>
Result<Collection<T>> Database::FindOrCreateCollection(const std::string& name,
                                                       const std::optional<CollOptions>& options) const {
  // Held exclusively through creation, so that concurrent calls for one name end up with one entry
  // and one type.
  std::unique_lock lock(state_->lock);
  if (auto it = state_->colls.find(name); it != state_->colls.end()) {
    // The first call for a name fixes the type: after an nlohmann::json collection, asking for the
    // same name as ordered_json fails until DeleteCollection removes the entry. Options are not
    // compared for an existing entry.
    if (it->second.type != std::type_index(typeid(T))) {
      return Fail(fmt::format("collection <{}> is not a collection of given type", name));
    }
    return Collection<T>(it->second.core);
  }
  auto handle = state_->handle->createCollection(name, options, state_->timeout);
  if (!handle) return std::unexpected(handle.error());
  CollectionCore core{
      .name = name,
      .providerName = state_->providerName,
      .handle = std::move(*handle),
      .timeout = state_->timeout,
      .useRawFormat = options ? options->UseRawFormat : false,
  };
  state_->colls.insert_or_assign(name, CollectionEntry{core, std::type_index(typeid(T))});
  return Collection<T>(std::move(core));
}

template Result<Collection<nlohmann::json>> Database::FindOrCreateCollection<nlohmann::json>(
    const std::string&, const std::optional<CollOptions>&) const;
template Result<Collection<nlohmann::ordered_json>> Database::FindOrCreateCollection<nlohmann::ordered_json>(
    const std::string&, const std::optional<CollOptions>&) const;

}  // namespace tev::db::docdb
