// The document database front end: registered connection records, provider connections shared by
// databases on one backend and user, open databases and their collections of JSON records.
//
//   docdb::InitFromDBConf({.DBType = "filedb", .DBName = "inventory", .Url = "/var/lib/tev/doc"});
//   auto db = docdb::InitDatabase("inventory", false);
//   auto coll = db->FindOrCreateCollection<nlohmann::json>("hosts", std::nullopt);
//   coll->AddRecord({{"name", "a"}, {"age", 3}});
//   auto hit = coll->FindRecord(R"({"name":"a"})", {});
//
// Providers are chosen by DBType through init functions; "filedb" is built into every Registry, and
// Registry::Default() also offers "mongodb" (mongodb.h); others are added with
// RegisterProviderInit without changing this front end.
//
// Thread-safety: a Registry is safe for concurrent use (one lock serialises InitFromDBConf,
// InitDatabase and provider release). A Database is a cheap shared handle: copies and every
// InitDatabase of the same name refer to one collection table and one lock, which serialises
// FindOrCreateCollection, DeleteCollection and Destroy. Collection operations take no front-end
// lock; providers guard their own state. A find-then-act operation (DeleteRecord, UpdateRecord)
// makes two provider calls, and another writer may change the collection between them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/docdb/provider.h"
#include "tev/db/docdb/query.h"
#include "tev/util/err.h"

namespace tev::db::docdb {

// Records are JSON objects; nlohmann::json keeps members sorted, nlohmann::ordered_json keeps the
// order they were read in.
template <class T>
inline constexpr bool kIsRecordType =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

using Record = nlohmann::json;

// Outcome of the operations that need a unique match: found travels beside the error, since a
// query matching several records is found and failed at once ("record is not unique, len(N)").
struct MatchOutcome {
  bool found = false;
  std::optional<Err> error{};
};

template <class T>
struct FindOutcome {
  std::optional<T> record{};  // set when exactly one record matched
  bool found = false;
  std::optional<Err> error{};
};

namespace internal {
struct DatabaseState;
struct RegistryState;
struct CollectionCore {
  std::string name;
  std::string providerName;
  collectionHandlePtr handle;
  bool timeout = false;
  bool useRawFormat = false;
};
}  // namespace internal

// A collection of records of type T. A cheap value: copies share the provider's handle.
template <class T>
class Collection {
  static_assert(kIsRecordType<T>, "records are JSON objects: nlohmann::json or nlohmann::ordered_json");

 public:
  const std::string& Name() const { return core_.name; }
  bool UseRawFormat() const { return core_.useRawFormat; }

  Result<void> AddRecord(const T& record) const;
  Result<void> AddRecords(const std::vector<T>& records) const;
  MatchOutcome DeleteRecord(std::string_view queryJson) const;
  Result<void> DeleteRecords(std::string_view queryJson) const;
  FindOutcome<T> FindRecord(std::string_view queryJson, const FieldFilter& fieldFilter) const;
  Result<std::vector<T>> FindRecords(std::string_view queryJson, std::int64_t page, std::int64_t num,
                                     std::string_view sorting, const FieldFilter& fieldFilter) const;
  FindOutcome<T> FindRecordWithRegex(std::string_view queryJson, const FieldFilter& fieldFilter) const;
  Result<std::vector<T>> FindRecordsWithRegex(std::string_view queryJson, std::int64_t page, std::int64_t num,
                                              std::string_view sorting, const FieldFilter& fieldFilter) const;
  MatchOutcome UpdateRecord(std::string_view queryJson, std::string_view newRecord) const;
  Result<void> UpdateRecords(std::string_view queryJson, std::string_view newRecord) const;
  Result<void> ArrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate) const;
  Result<void> ArrayDelete(std::string_view queryJson, std::string_view newRecord) const;
  Result<std::vector<T>> ListAllRecord() const;

 private:
  friend class Database;
  explicit Collection(internal::CollectionCore core) : core_(std::move(core)) {}
  Result<std::vector<T>> Decode(Result<std::vector<std::string>> texts) const;
  FindOutcome<T> FindUnique(std::string_view queryJson, const FieldFilter& fieldFilter, bool regex) const;

  internal::CollectionCore core_;
};

extern template class Collection<nlohmann::json>;
extern template class Collection<nlohmann::ordered_json>;

// One open database. Copies share the collection table and the lock.
class Database {
 public:
  const std::string& Name() const;
  const DBConf& Config() const;
  // The provider type ("filedb", "mongodb").
  const std::string& ProviderName() const;
  bool Timeout() const;

  // Detaches this database from its provider and releases the provider when no other database
  // uses it. Never fails; collections already handed out keep working on their handles.
  void Destroy(bool useTimeout) const;
  Result<void> DeleteCollection(const std::string& name) const;
  // Names of the collections opened through this database in this process, in no order.
  std::vector<std::string> ListCollections() const;
  Result<void> CreateFile(const std::string& fileName, std::string_view metadata, std::string_view file) const;
  Result<FoundFiles> FindFiles(std::string_view queryString) const;

  // Returns the collection opened earlier under this name (with the same record type), or opens
  // it through the provider.
  template <class T>
  Result<Collection<T>> FindOrCreateCollection(const std::string& name,
                                               const std::optional<CollOptions>& options) const;

 private:
  friend class Registry;
  explicit Database(std::shared_ptr<internal::DatabaseState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::DatabaseState> state_;
};

extern template Result<Collection<nlohmann::json>> Database::FindOrCreateCollection<nlohmann::json>(
    const std::string&, const std::optional<CollOptions>&) const;
extern template Result<Collection<nlohmann::ordered_json>> Database::FindOrCreateCollection<nlohmann::ordered_json>(
    const std::string&, const std::optional<CollOptions>&) const;

// Registered configurations and live provider connections. The process uses Registry::Default();
// tests build their own.
class Registry {
 public:
  // With the built-in "filedb" init.
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  static Registry& Default();

  // Adds or replaces the init function of a provider type.
  void RegisterProviderInit(const std::string& type, ProviderInit init);

  // Validates the record and registers it under its DBName, replacing an earlier one.
  Result<void> InitFromDBConf(DBConf conf);
  // Opens (or returns the already open) database registered under dbName.
  Result<Database> InitDatabase(const std::string& dbName, bool useTimeout);

  // Whether a provider connection is live under the key (see ProviderKey).
  bool HasProvider(const std::string& providerKey) const;

 private:
  std::shared_ptr<internal::RegistryState> state_;
};

// The same operations on Registry::Default().
void RegisterProviderInit(const std::string& type, ProviderInit init);
Result<void> InitFromDBConf(DBConf conf);
Result<Database> InitDatabase(const std::string& dbName, bool useTimeout);

}  // namespace tev::db::docdb
