// Shared state behind Registry and Database handles.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>

#include "tev/db/docdb/docdb.h"

namespace tev::db::docdb::internal {

// One provider connection shared by the databases on one backend and user. `dbs` is guarded by
// the registry's lock. Ownership runs one way: the registry owns its providers, a provider its
// databases; a database refers back to its provider weakly, so nothing keeps the two alive in a
// cycle once the registry lets go.
struct dbProvider {
  std::string name;  // provider type
  dbProviderHandlePtr handle;
  bool active = true;
  std::map<std::string, std::shared_ptr<DatabaseState>> dbs;
};

struct RegistryState {
  mutable std::shared_mutex lock;  // dbInitLock; used exclusively
  DBConfs allConfs;
  std::map<std::string, std::shared_ptr<dbProvider>> dbProviders;
  std::map<std::string, ProviderInit> inits;  // by DBType
};

struct CollectionEntry {
  CollectionCore core;
  std::type_index type;
};

struct DatabaseState {
  std::string name;
  std::string providerKey;
  std::string providerName;
  std::weak_ptr<dbProvider> provider;  // the owner; expired once the provider is released
  dbProviderHandlePtr connection;          // keeps the provider's client alive for `handle`
  dbHandlePtr handle;
  DBConf config;
  bool timeout = false;
  std::weak_ptr<RegistryState> registry;

  mutable std::shared_mutex lock;
  std::map<std::string, CollectionEntry> colls;  // guarded by lock
};

}  // namespace tev::db::docdb::internal
