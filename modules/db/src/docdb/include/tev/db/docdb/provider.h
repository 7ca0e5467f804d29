// The boundary between the document database front end and its storage providers ("filedb",
// later "mongodb"). A provider implements three tables of operations: one connection shared by
// databases (dbProviderHandle), one open database (dbHandle) and one open collection
// (collectionHandle). The front end only dispatches; queries, update documents, sortings and field
// filters travel as the texts and values the caller gave.
//
// Every call carries the useTimeout flag of its database: providers that talk to a server put a
// deadline on the call when it is set; local providers ignore it.
//
// Thread-safety: implementations must be safe for concurrent calls on one handle; the front end
// takes no lock around collection operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/util/err.h"

namespace tev::db::docdb {

struct IndexOptions {
  bool Sparse = false;
  bool Unique = false;
};

struct CollOptions {
  // Key: field paths joined by ";" (one compound index, every field ascending).
  std::map<std::string, IndexOptions> Indexes{};
  // Records travel as raw BSON documents instead of JSON text ("mongodb" only).
  bool UseRawFormat = false;
  bool RebuildIndex = false;
};

// Projection: no entries returns whole records; true entries keep, false entries remove fields.
using FieldFilter = std::map<std::string, bool>;

// A record as handed to the add operations. Member order is kept for providers that store it.
using RecordValue = nlohmann::ordered_json;

// Files found by a query: each file's metadata as JSON text and its contents, in the same order.
struct FoundFiles {
  std::vector<std::string> metadata;
  std::vector<std::string> contents;
};

class collectionHandle {
 public:
  virtual ~collectionHandle() = default;

  virtual Result<void> addRecord(const RecordValue& record, bool useTimeout) = 0;
  virtual Result<void> addRecords(const std::vector<RecordValue>& records, bool useTimeout) = 0;
  virtual Result<void> arrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate,
                                   bool useTimeout) = 0;
  virtual Result<void> arrayDelete(std::string_view queryJson, std::string_view newRecord, bool useTimeout) = 0;
  virtual Result<void> deleteRecord(std::string_view queryJson, bool useTimeout) = 0;
  virtual Result<void> deleteRecords(std::string_view queryJson, bool useTimeout) = 0;
  // Record texts: JSON text, or raw BSON bytes for raw-format collections.
  virtual Result<std::vector<std::string>> findRecords(std::string_view queryJson, std::int64_t page,
                                                       std::int64_t num, std::string_view sorting,
                                                       const FieldFilter& fieldFilter, bool useTimeout) = 0;
  virtual Result<std::vector<std::string>> findRecordsWithRegex(std::string_view queryJson, std::int64_t page,
                                                                std::int64_t num, std::string_view sorting,
                                                                const FieldFilter& fieldFilter,
                                                                bool useTimeout) = 0;
  virtual Result<void> updateRecord(std::string_view queryJson, std::string_view newRecord, bool useTimeout) = 0;
  virtual Result<void> updateRecords(std::string_view queryJson, std::string_view newRecord, bool useTimeout) = 0;
  // One raw-format record text as a JSON value. The default reads plain BSON; a provider whose
  // documents hold BSON-only values (object identifiers, date-times) gives them a JSON form.
  virtual Result<RecordValue> decodeRawRecord(std::string_view bytes) const;
};
using collectionHandlePtr = std::shared_ptr<collectionHandle>;

class dbHandle {
 public:
  virtual ~dbHandle() = default;

  virtual Result<bool> collectionExists(const std::string& name, bool useTimeout) = 0;
  virtual Result<collectionHandlePtr> createCollection(const std::string& name,
                                                       const std::optional<CollOptions>& options,
                                                       bool useTimeout) = 0;
  virtual Result<void> createFile(const std::string& fileName, std::string_view metadata, std::string_view data,
                                  bool useTimeout) = 0;
  virtual Result<void> deleteCollection(const std::string& name, bool useTimeout) = 0;
  virtual Result<FoundFiles> findFiles(std::string_view queryJson, bool useTimeout) = 0;
};
using dbHandlePtr = std::shared_ptr<dbHandle>;

class dbProviderHandle {
 public:
  virtual ~dbProviderHandle() = default;

  virtual Result<dbHandlePtr> ConnectDB(const std::string& dbName, bool useTimeout) = 0;
  virtual Result<void> DisConnectDB(bool useTimeout) = 0;
  virtual Result<void> DropDB(const std::string& dbName, bool useTimeout) = 0;
};
using dbProviderHandlePtr = std::shared_ptr<dbProviderHandle>;

// Creates the connection of one provider type from a validated DBConf.
using ProviderInit = std::function<Result<dbProviderHandlePtr>(const DBConf& conf, bool useTimeout)>;

}  // namespace tev::db::docdb
