/*
 * Carries out the document store's provider, database and collection operations on a MongoDB
 * server, with GridFS for files. InitMongo connects one client, and the provider, database and
 * collection handles made from it share that client, so closing it at the provider affects them
 * all. Record operations first turn JSON into BSON through the translate functions, then borrow a
 * collection for the one call, so malformed input fails before a connection is taken. Driver
 * failures come back as Result errors. The useTimeout flag of a call selects between a fixed
 * deadline and none at all.
 */
#include "tev/db/docdb/mongodb.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tev/db/docdb/query.h"
#include "tev/db/mongo/bsonjson.h"
#include "tev/util/gojson.h"
#include "translate.h"

namespace tev::db::docdb {
namespace {

namespace m = tev::db::mongo;
using m::Bson;
using m::ErrorOf;
using m::Millis;

// Bounds connecting in InitMongo, the one place it is used.
constexpr Millis kPingDeadline{10000};
// For record reads and writes, existence checks, file searches and dropping a database.
constexpr Millis kCallDeadline{5000};
// For creating and deleting collections and for storing files, which may take longer than a plain
// query.
constexpr Millis kSchemaDeadline{15000};
// Server error code for a collection that does not exist; CreateIndexes tolerates it when dropping
// indexes.
constexpr std::uint32_t kNamespaceNotFound = 26;

Millis DeadlineIf(bool useTimeout, Millis d) { return useTimeout ? d : m::kNoDeadline; }

// Call this only after a driver call has reported failure, since only then is the error struct
// filled in. The untyped unexpected converts to whichever Result the caller returns.
std::unexpected<Err> Failed(const bson_error_t& error) { return std::unexpected(ErrorOf(error)); }

// Reads "type" from a collection specification as listed by the server. A missing or non-string
// type counts as not a time series.
bool IsTimeSeries(const Bson& spec) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, spec.get(), "type") || !BSON_ITER_HOLDS_UTF8(&it)) return false;
  return std::string_view(bson_iter_utf8(&it, nullptr)) == "timeseries";
}

// Keys "a;b" make one compound index with every field ascending.
Result<void> CreateIndexes(const m::PooledClient& client, const std::string& db, const std::string& name,
                           const CollOptions& options, Millis deadline) {
  // The drop must come before the creation below, or it would remove the new indexes too. "*"
  // drops everything except the index on _id, so a rebuild with an empty Indexes list leaves just
  // that one.
  if (options.RebuildIndex) {
    auto coll = client.Collection(db, name);
    bson_error_t error;
    Bson opts;
    m::AppendMaxTime(opts, deadline);
    // A collection the server has not made yet has no index to drop.
    if (!mongoc_collection_drop_index_with_opts(coll.get(), "*", opts.get(), &error) &&
        error.code != kNamespaceNotFound) {
      return Failed(error);
    }
  }
  // The server rejects createIndexes with an empty list, so there must be at least one entry to go
  // on.
  if (options.Indexes.empty()) return {};
  Bson cmd;
  // The command name has to be the first key of the document, because the server takes the first
  // key as the command.
  bson_append_utf8(cmd.get(), "createIndexes", -1, name.data(), static_cast<int>(name.size()));
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &list);
  std::size_t i = 0;
  for (const auto& [fields, index] : options.Indexes) {
    Bson keys;
    std::size_t start = 0;
    // Splits at each semicolon, keeping the order, which matters in a compound index. For "a;b",
    // semi is 1 and the part is "a"; start becomes 2, no further semicolon is found, and the part
    // "b" ends the loop. A key without a semicolon gives one part.
    while (true) {
      const std::size_t semi = fields.find(';', start);
      const std::string part = fields.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      if (auto r = mongo::CheckFieldPath(part); !r) {
        // The array is still open inside cmd here and has to be closed before cmd is destroyed on
        // return.
        bson_append_array_end(cmd.get(), &list);
        return r;
      }
      // The value 1 means ascending. For "a;b" the keys become a: 1, b: 1, which gives the index
      // name a_1_b_1.
      bson_append_int32(keys.get(), part.data(), static_cast<int>(part.size()), 1);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // The name the server would give it; older servers insist on one.
    char* indexName = mongoc_collection_keys_to_index_string(keys.get());
    bson_t spec;
    // BSON arrays are documents keyed "0", "1" and so on, so the running number serves as the key.
    const std::string idx = std::to_string(i++);
    bson_append_document_begin(&list, idx.c_str(), -1, &spec);
    BSON_APPEND_DOCUMENT(&spec, "key", keys.get());
    BSON_APPEND_UTF8(&spec, "name", indexName);
    if (index.Sparse) BSON_APPEND_BOOL(&spec, "sparse", true);
    if (index.Unique) BSON_APPEND_BOOL(&spec, "unique", true);
    bson_append_document_end(&list, &spec);
    // The driver allocated the name, and appending copied it into spec, so it can be released
    // here.
    bson_free(indexName);
  }
  bson_append_array_end(cmd.get(), &list);
  // All indexes go out in one command; its reply is not needed beyond success or failure.
  auto r = m::RunCommand(client, db, cmd, deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Holds just names, the raw-format flag and a share of the client. No collection object is kept
// between calls; WithCollection obtains one for each operation.
class MongoCollectionHandle final : public collectionHandle {
 public:
  MongoCollectionHandle(m::ClientPtr client, std::string db, std::string name, bool useRawFormat)
      : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)), useRawFormat_(useRawFormat) {}

  Result<void> addRecord(const RecordValue& record, bool useTimeout) override {
    auto doc = mongo::recordDocument(record, useRawFormat_);
    if (!doc) return std::unexpected(doc.error());
    return WithCollection(useTimeout, [&](mongoc_collection_t* coll) -> Result<void> {
      bson_error_t error;
      if (!mongoc_collection_insert_one(coll, doc->get(), nullptr, nullptr, &error)) return Failed(error);
      return {};
    });
  }

  Result<void> addRecords(const std::vector<RecordValue>& records, bool useTimeout) override {
    // The driver treats an insert of zero documents as an error, while here an empty batch
    // succeeds without contacting the server.
    if (records.empty()) return {};
    std::vector<Bson> docs;
    docs.reserve(records.size());
    // The whole batch is converted before anything is sent, so one bad record means none are
    // written.
    for (const auto& record : records) {
      auto doc = mongo::recordDocument(record, useRawFormat_);
      if (!doc) return std::unexpected(doc.error());
      docs.push_back(std::move(*doc));
    }
    return WithCollection(useTimeout, [&](mongoc_collection_t* coll) { return m::InsertMany(coll, docs); });
  }

  Result<void> arrayAppend(std::string_view queryJson, std::string_view newRecord, bool ignoreDuplicate,
                           bool useTimeout) override {
    auto update = mongo::arrayAppendUpdate(newRecord, ignoreDuplicate);
    if (!update) return std::unexpected(update.error());
    // The append applies to each record matching the query, not just the first.
    return UpdateMany(queryJson, *update, useTimeout);
  }

  Result<void> arrayDelete(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override {
    auto update = mongo::arrayDeleteUpdate(newRecord);
    if (!update) return std::unexpected(update.error());
    return UpdateMany(queryJson, *update, useTimeout);
  }

  Result<void> deleteRecord(std::string_view queryJson, bool useTimeout) override {
    return Delete(queryJson, useTimeout, mongoc_collection_delete_one);
  }

  Result<void> deleteRecords(std::string_view queryJson, bool useTimeout) override {
    return Delete(queryJson, useTimeout, mongoc_collection_delete_many);
  }

  Result<std::vector<std::string>> findRecords(std::string_view queryJson, std::int64_t page, std::int64_t num,
                                               std::string_view sorting, const FieldFilter& fieldFilter,
                                               bool useTimeout) override {
    // The filter is passed on as a Result, so Find checks for a failed translation in one place
    // for both the plain and the regex query.
    return Find(mongo::queryJsonToMongoBson(queryJson), page, num, sorting, fieldFilter, useTimeout);
  }

  Result<std::vector<std::string>> findRecordsWithRegex(std::string_view queryJson, std::int64_t page,
                                                        std::int64_t num, std::string_view sorting,
                                                        const FieldFilter& fieldFilter, bool useTimeout) override {
    return Find(mongo::queryJsonToMongoBsonWithRegex(queryJson), page, num, sorting, fieldFilter, useTimeout);
  }

  // Changes at most one matching record. Without options there is no upsert, and the reply is not
  // requested, so a query that matches nothing still returns success.
  Result<void> updateRecord(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override {
    auto filter = mongo::queryJsonToMongoBson(queryJson);
    if (!filter) return std::unexpected(filter.error());
    auto update = mongo::setUpdate(newRecord);
    if (!update) return std::unexpected(update.error());
    return WithCollection(useTimeout, [&](mongoc_collection_t* coll) -> Result<void> {
      bson_error_t error;
      if (!mongoc_collection_update_one(coll, filter->get(), update->get(), nullptr, nullptr, &error)) {
        return Failed(error);
      }
      return {};
    });
  }

  Result<void> updateRecords(std::string_view queryJson, std::string_view newRecord, bool useTimeout) override {
    auto update = mongo::setUpdate(newRecord);
    if (!update) return std::unexpected(update.error());
    return UpdateMany(queryJson, *update, useTimeout);
  }

  Result<RecordValue> decodeRawRecord(std::string_view bytes) const override { return mongo::decodeRawRecord(bytes); }

 private:
  // The return type is that of the callback. The f(nullptr) in the declaration is never run; it
  // only lets the compiler deduce the type.
  template <class F>
  auto WithCollection(bool useTimeout, F&& f) -> decltype(f(nullptr)) {
    return client_->WithCollection(db_, name_, DeadlineIf(useTimeout, kCallDeadline), std::forward<F>(f));
  }

  using DeleteFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*, bson_error_t*);
  // The driver's delete-one and delete-many functions have the same signature, so the caller picks
  // the scope by passing one of them. Deleting nothing is a success.
  Result<void> Delete(std::string_view queryJson, bool useTimeout, DeleteFn del) {
    auto filter = mongo::queryJsonToMongoBson(queryJson);
    if (!filter) return std::unexpected(filter.error());
    return WithCollection(useTimeout, [&](mongoc_collection_t* coll) -> Result<void> {
      bson_error_t error;
      if (!del(coll, filter->get(), nullptr, nullptr, &error)) return Failed(error);
      return {};
    });
  }

  // One unordered bulk write with a single update-many model.
  Result<void> UpdateMany(std::string_view queryJson, const Bson& update, bool useTimeout) {
    auto filter = mongo::queryJsonToMongoBson(queryJson);
    if (!filter) return std::unexpected(filter.error());
    return WithCollection(useTimeout, [&](mongoc_collection_t* coll) -> Result<void> {
      Bson opts;
      BSON_APPEND_BOOL(opts.get(), "ordered", false);
      m::BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll, opts.get()));
      bson_error_t error;
      // Only queues the update in the bulk; the driver can already refuse it here, for example
      // when the update document is malformed. Nothing is sent until execute.
      if (!mongoc_bulk_operation_update_many_with_opts(bulk.get(), filter->get(), update.get(), nullptr, &error)) {
        return Failed(error);
      }
      bson_t reply;
      // Execute returns 0 on failure and a nonzero server id otherwise. The reply is initialised
      // in both cases, so it is destroyed before the result is examined.
      const bool ok = mongoc_bulk_operation_execute(bulk.get(), &reply, &error) != 0;
      bson_destroy(&reply);
      if (!ok) return Failed(error);
      return {};
    });
  }

  Result<std::vector<std::string>> Find(Result<Bson> filter, std::int64_t page, std::int64_t num,
                                        std::string_view sorting, const FieldFilter& fieldFilter, bool useTimeout) {
    if (!filter) return std::unexpected(filter.error());
    auto opts = mongo::buildFindOptions(page, num, sorting, fieldFilter);
    if (!opts) return std::unexpected(opts.error());
    const Millis deadline = DeadlineIf(useTimeout, kCallDeadline);
    // The limit also goes into the find options, so that the server itself stops a query that runs
    // too long.
    m::AppendMaxTime(*opts, deadline);
    return WithCollection(useTimeout, [&](mongoc_collection_t* coll) -> Result<std::vector<std::string>> {
      m::CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter->get(), opts->get(), nullptr));
      std::vector<std::string> out;
      const bson_t* doc = nullptr;
      // The document belongs to the cursor and is valid only until the next step, so both branches
      // below copy what they keep.
      while (mongoc_cursor_next(cursor.get(), &doc)) {
        if (useRawFormat_) {
          // Raw mode returns the BSON bytes themselves, not text. They may contain zero bytes,
          // hence the explicit length; decodeRawRecord is the way back to a record.
          out.emplace_back(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
        } else {
          out.push_back(mongo::recordText(doc));
        }
      }
      bson_error_t error;
      // The loop ends in the same way at the last document and on a failure, so the cursor has to
      // be asked which it was. On an error the records gathered so far are dropped.
      if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(ErrorOf(error));
      return out;
    });
  }

  const m::ClientPtr client_;
  const std::string db_;
  const std::string name_;
  const bool useRawFormat_;
};

// Works on one database by name. Each operation acquires a pooled client for its own duration, and
// handles for collections receive a share of the same client.
class MongoDBHandle final : public dbHandle {
 public:
  MongoDBHandle(m::ClientPtr client, std::string db) : client_(std::move(client)), db_(std::move(db)) {}

  Result<bool> collectionExists(const std::string& name, bool useTimeout) override {
    auto client = client_->Acquire(DeadlineIf(useTimeout, kCallDeadline));
    if (!client) return std::unexpected(client.error());
    auto specs = m::ListCollections(*client, db_, name, DeadlineIf(useTimeout, kCallDeadline));
    if (!specs) return std::unexpected(specs.error());
    return CheckSpecs(*specs);
  }

  // Sends no create command: MongoDB makes a collection on its first insert or index creation. The
  // listing serves to refuse a time-series collection of that name, and without options nothing
  // changes on the server.
  Result<collectionHandlePtr> createCollection(const std::string& name, const std::optional<CollOptions>& options,
                                               bool useTimeout) override {
    const Millis deadline = DeadlineIf(useTimeout, kSchemaDeadline);
    auto client = client_->Acquire(deadline);
    if (!client) return std::unexpected(client.error());
    auto specs = m::ListCollections(*client, db_, name, deadline);
    if (!specs) return std::unexpected(specs.error());
    auto exists = CheckSpecs(*specs);
    if (!exists) return std::unexpected(exists.error());
    if (options && (*exists || !options->Indexes.empty() || options->RebuildIndex)) {
      if (auto r = CreateIndexes(*client, db_, name, *options, deadline); !r) return std::unexpected(r.error());
    }
    // Raw format is off unless the options ask for it. The choice belongs to this handle and is
    // not stored in the database.
    return std::make_shared<MongoCollectionHandle>(client_, db_, name, options ? options->UseRawFormat : false);
  }

  // Metadata is parsed and converted first, so invalid JSON fails before any upload starts.
  Result<void> createFile(const std::string& fileName, std::string_view metadata, std::string_view data,
                          bool useTimeout) override {
    Bson meta;
    try {
      auto parsed = nlohmann::ordered_json::parse(metadata);
      auto doc = m::DocumentFromJSON(parsed, m::Numbers::kDoubles);
      if (!doc) return std::unexpected(doc.error());
      meta = std::move(*doc);
    } catch (const nlohmann::json::exception& e) {
      return Fail(JSONParseMessage(e));
    }
    auto client = client_->Acquire(DeadlineIf(useTimeout, kSchemaDeadline));
    if (!client) return std::unexpected(client.error());
    auto bucket = Bucket(*client);
    if (!bucket) return std::unexpected(bucket.error());
    Bson opts;
    // GridFS keeps this under "metadata" in the file entry, which is where findFiles looks for it.
    BSON_APPEND_DOCUMENT(opts.get(), "metadata", meta.get());
    bson_error_t error;
    m::StreamPtr stream(
        mongoc_gridfs_bucket_open_upload_stream(bucket->get(), fileName.c_str(), opts.get(), nullptr, &error));
    if (!stream) return Failed(error);
    std::size_t written = 0;
    // A write may accept fewer bytes than offered, so the loop continues from what was taken.
    // Empty data skips the loop, and closing still creates an entry for an empty file.
    while (written < data.size()) {
      const ssize_t n = mongoc_stream_write(stream.get(), const_cast<char*>(data.data() + written),
                                            data.size() - written, 0);
      if (n <= 0) {
        mongoc_gridfs_bucket_stream_error(stream.get(), &error);
        return Failed(error);
      }
      written += static_cast<std::size_t>(n);
    }
    // Closing writes the last chunk and the file entry.
    if (mongoc_stream_close(stream.get()) != 0) {
      mongoc_gridfs_bucket_stream_error(stream.get(), &error);
      return Failed(error);
    }
    return {};
  }

  Result<void> deleteCollection(const std::string& name, bool useTimeout) override {
    auto client = client_->Acquire(DeadlineIf(useTimeout, kSchemaDeadline));
    if (!client) return std::unexpected(client.error());
    return m::DropCollection(*client, db_, name);
  }

  // Loads every matching file completely into memory. Element i of metadata and element i of
  // contents describe the same file. One failed download fails the whole call, with no partial
  // result.
  Result<FoundFiles> findFiles(std::string_view queryJson, bool useTimeout) override {
    auto filter = mongo::queryJsonToMongoBson(queryJson);
    if (!filter) return std::unexpected(filter.error());
    const Millis deadline = DeadlineIf(useTimeout, kCallDeadline);
    auto client = client_->Acquire(deadline);
    if (!client) return std::unexpected(client.error());
    auto bucket = Bucket(*client);
    if (!bucket) return std::unexpected(bucket.error());
    Bson opts;
    m::AppendMaxTime(opts, deadline);
    m::CursorPtr cursor(mongoc_gridfs_bucket_find(bucket->get(), filter->get(), opts.get()));
    FoundFiles found;
    const bson_t* doc = nullptr;
    bson_error_t error;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, doc, "_id")) return Fail("GridFS file entry without _id");
      // Points into the cursor's current document, so it must be used before the cursor moves on.
      const bson_value_t* id = bson_iter_value(&it);
      m::StreamPtr download(mongoc_gridfs_bucket_open_download_stream(bucket->get(), id, &error));
      if (!download) return Failed(error);
      std::string content;
      char buf[64 * 1024];
      while (true) {
        // Asks for at least one byte and accepts up to 64 KiB, so a file of 150000 bytes takes at
        // least three reads, plus one that returns 0 at the end. A negative count is a failure.
        const ssize_t n = mongoc_stream_read(download.get(), buf, sizeof buf, 1, 0);
        if (n == 0) break;
        if (n < 0) {
          mongoc_gridfs_bucket_stream_error(download.get(), &error);
          return Failed(error);
        }
        content.append(buf, static_cast<std::size_t>(n));
      }
      // A file without metadata gets the text null, which keeps the two result lists the same
      // length.
      std::string meta = "null";
      if (bson_iter_init_find(&it, doc, "metadata")) meta = util::GoJSON(m::ValueToJSON(it));
      found.metadata.push_back(std::move(meta));
      found.contents.push_back(std::move(content));
    }
    if (mongoc_cursor_error(cursor.get(), &error)) return Failed(error);
    return found;
  }

 private:
  // Zero or one specification; a time-series collection is not a document collection.
  static Result<bool> CheckSpecs(const std::vector<Bson>& specs) {
    // No specification means the collection does not exist, which is a normal answer and not an
    // error.
    if (specs.empty()) return false;
    if (IsTimeSeries(specs.front())) return Fail("here should not be time serial collection, something is wrong");
    return true;
  }

  // With null options the driver uses its default bucket, "fs". The bucket works over the given
  // client's connection, so callers declare it after the client and it is destroyed first.
  Result<m::BucketPtr> Bucket(const m::PooledClient& client) {
    auto db = client.Database(db_);
    bson_error_t error;
    m::BucketPtr bucket(mongoc_gridfs_bucket_new(db.get(), nullptr, nullptr, &error));
    if (!bucket) return std::unexpected(ErrorOf(error));
    return bucket;
  }

  const m::ClientPtr client_;
  const std::string db_;
};

class MongoProviderHandle final : public dbProviderHandle {
 public:
  explicit MongoProviderHandle(m::ClientPtr client) : client_(std::move(client)) {}

  // Makes no contact with the server, so it succeeds for any name; a database that does not exist
  // yet comes into being on its first write.
  Result<dbHandlePtr> ConnectDB(const std::string& dbName, bool) override {
    return std::make_shared<MongoDBHandle>(client_, dbName);
  }

  // Closes the client that all database and collection handles from this provider share, not just
  // a single database.
  Result<void> DisConnectDB(bool) override { return client_->Close(); }

  Result<void> DropDB(const std::string& dbName, bool useTimeout) override {
    return client_->DropDatabase(dbName, DeadlineIf(useTimeout, kCallDeadline));
  }

 private:
  const m::ClientPtr client_;
};

}  // namespace

// Connects before building the provider, so a failed connection is returned as an error and no
// handle exists. The client then moves into the provider, which hands out shares of it.
Result<dbProviderHandlePtr> InitMongo(const DBConf& conf, bool useTimeout) {
  auto client = m::Client::Connect({.url = conf.Url, .username = conf.Username, .password = conf.Password},
                                   DeadlineIf(useTimeout, kPingDeadline));
  if (!client) return std::unexpected(client.error());
  return std::make_shared<MongoProviderHandle>(std::move(*client));
}

}  // namespace tev::db::docdb
