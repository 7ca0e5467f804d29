/*
 * Lets plugins use the node's document database through service types. Queries, filters and sort
 * orders pass through as they come, while records are turned into JSON on the way in and back into
 * DocRecord on the way out. Three local helpers map the outcomes of the database module to service
 * results, and module errors are translated with ToServiceError at this boundary. A database is
 * opened with initServiceDocDB, and the handle it returns then opens collections through
 * initServiceDocColl.
 */
#include "tev/server/docdb.h"

#include "tev/server/dbhandle.h"
#include "tev/server/server.h"

namespace tev::node {

namespace docdb = tev::db::docdb;
using tev::service::DocRecord;
using tev::service::Error;
template <class T>
using SResult = tev::service::Result<T>;

namespace {

// Finding nothing is a success that holds nullopt, not an error. The error is looked at first, so
// nullopt is returned only when the search itself worked. A stored value that is not a JSON object
// still counts as found and comes out as an empty record, because RecordFromJSON returns one for
// it.
SResult<std::optional<DocRecord>> FoundRecord(const docdb::FindOutcome<nlohmann::json>& out) {
  if (out.error) return std::unexpected(ToServiceError(*out.error));
  if (!out.found || !out.record) return std::nullopt;
  return RecordFromJSON(*out.record);
}

// False means that the call worked but found nothing to change; a failure is reported as an error
// instead.
SResult<bool> Matched(const docdb::MatchOutcome& out) {
  if (out.error) return std::unexpected(ToServiceError(*out.error));
  return out.found;
}

// The order of the results is kept, and no match gives an empty vector rather than an error.
SResult<std::vector<DocRecord>> Records(const Result<std::vector<nlohmann::json>>& found) {
  if (!found) return std::unexpected(ToServiceError(found.error()));
  std::vector<DocRecord> out;
  out.reserve(found->size());
  for (const auto& record : *found) out.push_back(RecordFromJSON(record));
  return out;
}

}  // namespace

// ---- serviceDocColl ----

Error serviceDocColl::AddRecord(const DocRecord& record) { return ToServiceError(coll_.AddRecord(ToJSON(record))); }

// The whole batch is converted first and handed over in a single call, so what happens to the
// other records when one is refused is up to the collection. An empty list still makes that call.
Error serviceDocColl::AddRecords(const std::vector<DocRecord>& records) {
  std::vector<nlohmann::json> all;
  all.reserve(records.size());
  for (const auto& record : records) all.push_back(ToJSON(record));
  return ToServiceError(coll_.AddRecords(all));
}

// Both arguments are JSON text that is forwarded unparsed, so malformed JSON shows up as an error
// of the collection, not of this layer.
Error serviceDocColl::ArrayAppend(const std::string& queryJson, const std::string& newElementJson,
                                  bool ignoreDuplicate) {
  return ToServiceError(coll_.ArrayAppend(queryJson, newElementJson, ignoreDuplicate));
}

Error serviceDocColl::ArrayDelete(const std::string& queryJson, const std::string& elementJson) {
  return ToServiceError(coll_.ArrayDelete(queryJson, elementJson));
}

SResult<bool> serviceDocColl::DeleteRecord(const std::string& queryJson) {
  return Matched(coll_.DeleteRecord(queryJson));
}

Error serviceDocColl::DeleteRecords(const std::string& queryJson) {
  return ToServiceError(coll_.DeleteRecords(queryJson));
}

SResult<std::optional<DocRecord>> serviceDocColl::FindRecord(const std::string& queryJson,
                                                             const tev::service::DocFieldFilter& fieldFilter) {
  return FoundRecord(coll_.FindRecord(queryJson, fieldFilter));
}

SResult<std::optional<DocRecord>> serviceDocColl::FindRecordWithRegex(const std::string& queryJson,
                                                                      const tev::service::DocFieldFilter& fieldFilter) {
  return FoundRecord(coll_.FindRecordWithRegex(queryJson, fieldFilter));
}

// Paging and sorting are left to the collection. No bounds are applied to page and num on the way.
SResult<std::vector<DocRecord>> serviceDocColl::FindRecords(const std::string& queryJson, std::int64_t page,
                                                            std::int64_t num, const std::string& sorting,
                                                            const tev::service::DocFieldFilter& fieldFilter) {
  return Records(coll_.FindRecords(queryJson, page, num, sorting, fieldFilter));
}

SResult<std::vector<DocRecord>> serviceDocColl::FindRecordsWithRegex(const std::string& queryJson, std::int64_t page,
                                                                     std::int64_t num, const std::string& sorting,
                                                                     const tev::service::DocFieldFilter& fieldFilter) {
  return Records(coll_.FindRecordsWithRegex(queryJson, page, num, sorting, fieldFilter));
}

SResult<std::vector<DocRecord>> serviceDocColl::ListAllRecord() { return Records(coll_.ListAllRecord()); }

SResult<bool> serviceDocColl::UpdateRecord(const std::string& queryJson, const std::string& newRecordJson) {
  return Matched(coll_.UpdateRecord(queryJson, newRecordJson));
}

Error serviceDocColl::UpdateRecords(const std::string& queryJson, const std::string& newRecordJson) {
  return ToServiceError(coll_.UpdateRecords(queryJson, newRecordJson));
}

// ---- serviceDocDB ----

Error serviceDocDB::CreateFile(const std::string& fileName, const std::string& metadataJson, const std::string& data) {
  return ToServiceError(db_.CreateFile(fileName, metadataJson, data));
}

Error serviceDocDB::DeleteCollection(const std::string& name) { return ToServiceError(db_.DeleteCollection(name)); }

SResult<tev::service::DocFiles> serviceDocDB::FindFiles(const std::string& queryJson) {
  auto found = db_.FindFiles(queryJson);
  if (!found) return std::unexpected(ToServiceError(found.error()));
  // The result is a local, so both parts are moved out of it instead of copying the file contents.
  return tev::service::DocFiles{std::move(found->metadata), std::move(found->contents)};
}

SResult<tev::service::DocCollectionPtr> serviceDocDB::FindOrCreateCollection(
    const std::string& name, const std::optional<tev::service::DocCollOptions>& options) {
  // Any error is already a service error here, so it is passed on without a second translation.
  // The service name given at opening goes along to the collection.
  auto coll = initServiceDocColl(db_, serviceName_, name, options);
  if (!coll) return std::unexpected(coll.error());
  return *coll;
}

SResult<std::vector<std::string>> serviceDocDB::ListCollections() { return db_.ListCollections(); }

// ---- Opening ----

SResult<std::shared_ptr<serviceDocDB>> initServiceDocDB(TEVNode& node, const std::string& serviceName,
                                                        const std::string& name) {
  const auto& conf = node.conf().DBs.DocDB;
  // This holds what is particular to docdb: whether it is enabled, the two error texts and the
  // NodeService member concerned. The steps shared between kinds of database are in openServiceDB,
  // which gets the actual opening as a callback.
  const ServiceDBKind<docdb::Database> kind{conf.Enabled, "docdb not enabled", "doc db already exists",
                                            &NodeService::DocDBs};
  // The callback must use the dbName it is given for both steps, not the outer name, so that the
  // configuration is registered under the same name that is opened.
  auto db = openServiceDB(node, serviceName, name, kind, [&](const std::string& dbName) -> Result<docdb::Database> {
    tev::db::DBConf dbConf{.DBType = conf.Provider,
                           .DBName = dbName,
                           .Url = conf.Url,
                           .Username = conf.Username,
                           .Password = conf.Password};
    // This has to come before InitDatabase, which receives only a name and no URL or credentials.
    if (auto registered = docdb::InitFromDBConf(std::move(dbConf)); !registered) return Fail(registered.error());
    return docdb::InitDatabase(dbName, false);
  });
  if (!db) return std::unexpected(db.error());
  return std::make_shared<serviceDocDB>(serviceName, std::move(*db));
}

// Opens the collection with the plugin's options translated field by field into those of the
// module. A new option in DocCollOptions has no effect until it is copied here too.
SResult<std::shared_ptr<serviceDocColl>> initServiceDocColl(const docdb::Database& db, const std::string& serviceName,
                                                            const std::string& collName,
                                                            const std::optional<tev::service::DocCollOptions>& options) {
  // Without options this stays nullopt, which leaves the choice to the module. Options that are
  // given but list no indexes are different: the module then gets a filled value with an empty
  // index map.
  std::optional<docdb::CollOptions> moduleOptions;
  if (options) {
    moduleOptions.emplace();
    for (const auto& [field, index] : options->Indexes) {
      moduleOptions->Indexes[field] = docdb::IndexOptions{.Sparse = index.Sparse, .Unique = index.Unique};
    }
    moduleOptions->UseRawFormat = options->UseRawFormat;
    // Plugins have no say in this; it is false whatever options they pass.
    moduleOptions->RebuildIndex = false;
  }
  // The element type is plain JSON, which is what ToJSON produces and Records and FoundRecord
  // expect.
  auto coll = db.FindOrCreateCollection<nlohmann::json>(collName, moduleOptions);
  if (!coll) return std::unexpected(ToServiceError(coll.error()));
  return std::make_shared<serviceDocColl>(serviceName, std::move(*coll));
}

}  // namespace tev::node
