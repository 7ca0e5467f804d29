// The document database of a service, as a plugin sees it: DocDBHandler (one database, obtained
// with TEVServiceNode::InitDocDB) and DocCollection (one collection of JSON records).
//
//   auto db = node->InitDocDB("inventory");              // e.g. from Init
//   auto hosts = (*db)->FindOrCreateCollection("hosts", std::nullopt);
//   (*hosts)->AddRecord({{"name", "a"}, {"cores", 8}});
//   auto one = (*hosts)->FindRecord(R"({"name":"a"})", {});   // record, nullopt or error
//
// Queries are JSON texts of field paths and values to match ("{}" matches everything); update
// documents, array elements and sortings are JSON texts too. A field filter keeps (true) or
// removes (false) fields of the records returned; an empty filter returns whole records.
//
// Thread-safety: handles may be used from any thread at the same time; they add no locking of
// their own, so concurrent writers to one collection see the store's own ordering.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tev/service/dbvalue.h"
#include "tev/service/error.h"

namespace tev::service {

struct DocIndexOptions {
  bool Sparse = false;
  bool Unique = false;
};

struct DocCollOptions {
  // Key: field paths joined by ";" (one compound index).
  std::map<std::string, DocIndexOptions> Indexes;
  // Records travel as raw BSON documents (MongoDB only).
  bool UseRawFormat = false;
};

// Files found by FindFiles: each file's metadata as a JSON text and its contents, in one order.
struct DocFiles {
  std::vector<std::string> Metadata;
  std::vector<std::string> Contents;
};

using DocFieldFilter = std::map<std::string, bool>;

class DocCollection {
 public:
  virtual ~DocCollection() = default;

  virtual Error AddRecord(const DocRecord& record) = 0;
  virtual Error AddRecords(const std::vector<DocRecord>& records) = 0;
  virtual Error ArrayAppend(const std::string& queryJson, const std::string& newElementJson,
                            bool ignoreDuplicate) = 0;
  virtual Error ArrayDelete(const std::string& queryJson, const std::string& elementJson) = 0;
  // Whether a record was deleted; a query matching several records fails.
  virtual Result<bool> DeleteRecord(const std::string& queryJson) = 0;
  virtual Error DeleteRecords(const std::string& queryJson) = 0;
  // The one matching record, or std::nullopt when none matches.
  virtual Result<std::optional<DocRecord>> FindRecord(const std::string& queryJson,
                                                      const DocFieldFilter& fieldFilter) = 0;
  // Same, with every text value of the query read as a regular expression.
  virtual Result<std::optional<DocRecord>> FindRecordWithRegex(const std::string& queryJson,
                                                               const DocFieldFilter& fieldFilter) = 0;
  // page < 0: no paging (num > 0 still limits); sorting: {"fields":[..],"asc":[..]} or "".
  virtual Result<std::vector<DocRecord>> FindRecords(const std::string& queryJson, std::int64_t page,
                                                     std::int64_t num, const std::string& sorting,
                                                     const DocFieldFilter& fieldFilter) = 0;
  virtual Result<std::vector<DocRecord>> FindRecordsWithRegex(const std::string& queryJson, std::int64_t page,
                                                              std::int64_t num, const std::string& sorting,
                                                              const DocFieldFilter& fieldFilter) = 0;
  virtual Result<std::vector<DocRecord>> ListAllRecord() = 0;
  // Whether a record was updated; a query matching several records fails.
  virtual Result<bool> UpdateRecord(const std::string& queryJson, const std::string& newRecordJson) = 0;
  virtual Error UpdateRecords(const std::string& queryJson, const std::string& newRecordJson) = 0;
};
using DocCollectionPtr = std::shared_ptr<DocCollection>;

class DocDBHandler {
 public:
  virtual ~DocDBHandler() = default;

  virtual Error CreateFile(const std::string& fileName, const std::string& metadataJson, const std::string& data) = 0;
  virtual Error DeleteCollection(const std::string& name) = 0;
  virtual Result<DocFiles> FindFiles(const std::string& queryJson) = 0;
  // The collection opened earlier under this name, or a new one (options apply only then).
  virtual Result<DocCollectionPtr> FindOrCreateCollection(const std::string& name,
                                                          const std::optional<DocCollOptions>& options) = 0;
  // The collections opened through this database since the node started, in no order.
  virtual Result<std::vector<std::string>> ListCollections() = 0;
};
using DocDBHandlerPtr = std::shared_ptr<DocDBHandler>;

}  // namespace tev::service
