/*
 * Stores points in MongoDB time-series collections and reads them back through the C driver.
 * InitMongoTS connects one client, and the provider, its database handles and their collection
 * handles all work through it. A database handle routes a write by the point's measurement to a
 * collection handle it has registered, so createCollection has to succeed on that same handle
 * before points can be written through it. A collection handle keeps the layout of its collection,
 * and the mongots functions use that layout to turn points and queries into BSON and documents
 * back into results.
 */
#include "tev/db/tsdb/mongots.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "mongots_build.h"

namespace tev::db::tsdb {
namespace {

namespace m = tev::db::mongo;
using m::Bson;
using m::ErrorOf;
using m::Millis;
using mongots::Layout;

// The ping deadline bounds the connect. Short is for a single insert, a find and dropping a
// database; medium for batches, counts and collMod; long for creating, listing and dropping
// collections.
constexpr Millis kPingDeadline{10000};
constexpr Millis kShortDeadline{5000};
constexpr Millis kMediumDeadline{10000};
constexpr Millis kLongDeadline{15000};

// Without useTimeout the result is kNoDeadline, which callers pass on like any other deadline, to
// the client and to AppendMaxTime alike.
Millis DeadlineIf(bool useTimeout, Millis d) { return useTimeout ? d : m::kNoDeadline; }

// Wall-clock milliseconds since the Unix epoch; the cast drops the rest, so 1999.9 ms gives 1999.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Its fields are const, so calls need no lock for the handle's own state. The layout is fixed for
// the handle's life: registering the name again makes a new handle, and holders of the old one
// keep the old layout.
class MongoCollectionHandle final : public collectionHandle {
 public:
  MongoCollectionHandle(m::ClientPtr client, std::string db, std::string name, Layout layout)
      : client_(std::move(client)), db_(std::move(db)), name_(std::move(name)), layout_(std::move(layout)) {}

  const std::string& name() const { return name_; }
  const Layout& layout() const { return layout_; }

  // The clock is read anew for each point, so points of one batch may be given different current
  // times.
  Result<Bson> Document(const Point& point) const { return mongots::pointDocument(point, layout_, NowMillis()); }

  // The document is built before the client is used, so a point that cannot be converted fails
  // without a request.
  Result<void> addDataPoint(Point& point, bool useTimeout) override {
    auto doc = Document(point);
    if (!doc) return std::unexpected(doc.error());
    return client_->WithCollection(db_, name_, DeadlineIf(useTimeout, kShortDeadline),
                                   [&](mongoc_collection_t* coll) -> Result<void> {
                                     bson_error_t error;
                                     if (!mongoc_collection_insert_one(coll, doc->get(), nullptr, nullptr, &error)) {
                                       return std::unexpected(ErrorOf(error));
                                     }
                                     return {};
                                   });
  }

  // All points are converted before the first is sent: if the third of five fails to convert, none
  // of the five is written.
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override {
    std::vector<Bson> docs;
    docs.reserve(points.size());
    for (const auto& p : points) {
      auto doc = Document(p);
      if (!doc) return std::unexpected(doc.error());
      docs.push_back(std::move(*doc));
    }
    return client_->WithCollection(db_, name_, DeadlineIf(useTimeout, kMediumDeadline),
                                   [&](mongoc_collection_t* coll) { return m::InsertMany(coll, docs); });
  }

  Result<std::uint64_t> countDataPoints(const Query& query, bool useTimeout) override {
    if (query.field.empty()) return Fail("must specify a field");
    auto filter = mongots::queryJsonToMongoBson(query, layout_);
    if (!filter) return std::unexpected(filter.error());
    const Millis deadline = DeadlineIf(useTimeout, kMediumDeadline);
    return client_->WithCollection(db_, name_, deadline, [&](mongoc_collection_t* coll) -> Result<std::uint64_t> {
      Bson opts;
      // The deadline is applied twice: WithCollection gets it on the client side, and the options
      // carry it to the server as the time limit of the count.
      m::AppendMaxTime(opts, deadline);
      bson_error_t error;
      const std::int64_t n =
          mongoc_collection_count_documents(coll, filter->get(), opts.get(), nullptr, nullptr, &error);
      // The driver answers -1 on failure. The sign must be tested before the cast, which would
      // turn -1 into 18446744073709551615.
      if (n < 0) return std::unexpected(ErrorOf(error));
      return static_cast<std::uint64_t>(n);
    });
  }

  Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) override {
    QueryResult result;
    // An error from addDocument ends the read, and the documents gathered so far are dropped with
    // the result.
    auto r = Find(query, useTimeout, [&](const bson_t* doc) { return mongots::addDocument(result, doc, layout_); });
    if (!r) return std::unexpected(r.error());
    return result;
  }

  Result<nlohmann::json> findDataPointsBySyntax(std::string_view, bool) override { return nlohmann::json(); }

  Result<QueryResult> findDataPointsWithRegex(const Query&, bool) override { return NoRegex(); }
  Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view, bool) override { return NoRegex(); }

  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) override {
    PivotQueryResult result;
    auto r = Find(query, useTimeout, [&](const bson_t* doc) -> Result<void> {
      auto row = mongots::pivotRow(doc, layout_);
      if (!row) return std::unexpected(row.error());
      // The row is wrapped twice: the outer layer is success or error, the inner one may be empty.
      // An empty row skips its document and the read goes on.
      if (*row) result.Rows.push_back(std::move(**row));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return result;
  }

  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query&, bool) override { return NoRegex(); }
  Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view, bool) override { return NoRegex(); }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail("unsupported");
  }

 private:
  static std::unexpected<Err> NoRegex() { return Fail("mongo ts do not support metadata query with regexp"); }

  // Options first, then the filter: a paging error comes before a tag or step error.
  template <class F>
  Result<void> Find(const Query& query, bool useTimeout, F&& each) {
    auto opts = mongots::findOptions(query, layout_);
    if (!opts) return std::unexpected(opts.error());
    auto filter = mongots::queryJsonToMongoBson(query, layout_);
    if (!filter) return std::unexpected(filter.error());
    const Millis deadline = DeadlineIf(useTimeout, kShortDeadline);
    m::AppendMaxTime(*opts, deadline);
    return client_->WithCollection(db_, name_, deadline, [&](mongoc_collection_t* coll) -> Result<void> {
      m::CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter->get(), opts->get(), nullptr));
      const bson_t* doc = nullptr;
      // The cursor owns the document and may reuse its memory at the next step, so the callback
      // must copy whatever it keeps.
      while (mongoc_cursor_next(cursor.get(), &doc)) {
        // Leaving early is fine for the cursor, whose owning pointer frees it on each way out.
        if (auto r = each(doc); !r) return r;
      }
      // A failed cursor is an error, not a shorter answer.
      bson_error_t error;
      if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(ErrorOf(error));
      return {};
    });
  }

  const m::ClientPtr client_;
  const std::string db_;
  const std::string name_;
  const Layout layout_;
};

// The lock guards the map alone and is not held during requests, so a slow server does not block
// lookups. Handles are shared pointers: one already fetched stays alive when its entry is erased
// or replaced.
class MongoTSDBHandle final : public dbHandle {
 public:
  MongoTSDBHandle(m::ClientPtr client, std::string db) : client_(std::move(client)), db_(std::move(db)) {}

  Result<void> addDataPoint(Point& point, bool useTimeout) override {
    auto coll = Open(point.Measurement);
    if (!coll) return Fail("init collection please");
    return coll->addDataPoint(point, useTimeout);
  }

  // Works in passes. The first looks up every measurement, so an unregistered one fails the batch
  // before any document is built; the second builds the documents; then the groups are sent.
  // Points of cpu, mem, cpu become two documents for cpu and one for mem.
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override {
    std::map<std::string, std::pair<std::shared_ptr<MongoCollectionHandle>, std::vector<Bson>>> groups;
    for (const auto& p : points) {
      auto coll = Open(p.Measurement);
      if (!coll) return Fail(fmt::format("please init <{}> collection at first", p.Measurement));
      auto& group = groups[p.Measurement];
      group.first = coll;
    }
    for (const auto& p : points) {
      auto& group = groups[p.Measurement];
      auto doc = group.first->Document(p);
      if (!doc) return std::unexpected(doc.error());
      group.second.push_back(std::move(*doc));
    }
    // One client, so one deadline, for every group.
    auto client = client_->Acquire(DeadlineIf(useTimeout, kMediumDeadline));
    if (!client) return std::unexpected(client.error());
    // Groups go out in name order with no transaction around them: if mem fails after cpu, the
    // points of cpu stay stored.
    for (const auto& [name, group] : groups) {
      auto coll = client->Collection(db_, name);
      if (auto r = m::InsertMany(coll.get(), group.second); !r) return r;
    }
    return {};
  }

  // Policies are applied one by one and the first error ends the loop; those before it stay in
  // force.
  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override {
    for (const auto& p : policies) {
      auto secs = timeStringToSeconds(p.Duration);
      if (!secs) return std::unexpected(secs.error());
      auto r = SetExpiry(p.CollName, "add", useTimeout,
                         [&](bson_t* cmd) { BSON_APPEND_INT64(cmd, "expireAfterSeconds", *secs); });
      if (!r) return r;
    }
    return {};
  }

  // Opens the collection if the server has it and creates it otherwise. For an existing one the
  // layout comes from the server's description and the options are not consulted.
  Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions* options,
                                               bool useTimeout) override {
    const Millis deadline = DeadlineIf(useTimeout, kLongDeadline);
    auto client = client_->Acquire(deadline);
    if (!client) return std::unexpected(client.error());
    auto specs = m::ListCollections(*client, db_, name, deadline);
    if (!specs) return std::unexpected(specs.error());
    std::shared_ptr<MongoCollectionHandle> coll;
    if (!specs->empty()) {
      auto layout = mongots::existingLayout(specs->front().get());
      if (!layout) return std::unexpected(layout.error());
      coll = std::make_shared<MongoCollectionHandle>(client_, db_, name, std::move(*layout));
    } else {
      const MongoTSOptions opts = options ? options->MongoTsOpts : MongoTSOptions{};
      auto create = mongots::createOptions(opts);
      if (!create) return std::unexpected(create.error());
      auto db = client->Database(db_);
      bson_error_t error;
      m::CollectionPtr created(mongoc_database_create_collection(db.get(), name.c_str(), create->get(), &error));
      if (!created) return std::unexpected(ErrorOf(error));
      if (!opts.Indexes.empty()) {
        auto cmd = mongots::indexCommand(name, opts);
        if (!cmd) return std::unexpected(cmd.error());
        if (auto r = m::RunCommand(*client, db_, *cmd, deadline); !r) return std::unexpected(r.error());
      }
      // The layout repeats the time and meta fields the collection was just created with, so no
      // second listing is needed.
      coll = std::make_shared<MongoCollectionHandle>(client_, db_, name, Layout{opts.TimeField, opts.MetaField});
    }
    // Registration comes last, after every step that can fail, so a failed call leaves the map as
    // it was.
    std::lock_guard lock(mu_);
    colls_[name] = coll;
    return coll;
  }

  Result<void> deleteCollection(const std::string& name, bool useTimeout) override {
    auto client = client_->Acquire(DeadlineIf(useTimeout, kLongDeadline));
    if (!client) return std::unexpected(client.error());
    if (auto r = m::DropCollection(*client, db_, name); !r) return r;
    // The entry goes only once the server has dropped the collection; after a failed drop, writes
    // still find their handle.
    std::lock_guard lock(mu_);
    colls_.erase(name);
    return {};
  }

  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override {
    for (const auto& p : policies) {
      // For collMod the text "off", in place of a number, switches expiry off.
      auto r = SetExpiry(p.CollName, "del", useTimeout,
                         [](bson_t* cmd) { BSON_APPEND_UTF8(cmd, "expireAfterSeconds", "off"); });
      if (!r) return r;
    }
    return {};
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail("unsupported");
  }

  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool useTimeout) override {
    const Millis deadline = DeadlineIf(useTimeout, kLongDeadline);
    auto client = client_->Acquire(deadline);
    if (!client) return std::unexpected(client.error());
    auto specs = m::ListCollections(*client, db_, name, deadline);
    if (!specs) return std::unexpected(specs.error());
    // A collection the server does not list has no policies, which is an empty answer and not an
    // error.
    if (specs->empty()) return std::vector<RetentionPolicy>{};
    // Only a layout error that starts with these words is returned; after any other the expiry is
    // still read. The test depends on the wording used by existingLayout.
    if (auto layout = mongots::existingLayout(specs->front().get());
        !layout && layout.error().message().starts_with("here must be")) {
      return std::unexpected(layout.error());
    }
    bson_iter_t it, eas;
    // Servers differ in the integer type they answer with; a whole number of seconds is what counts.
    if (bson_iter_init(&it, specs->front().get()) && bson_iter_find_descendant(&it, "options.expireAfterSeconds", &eas) &&
        (BSON_ITER_HOLDS_INT64(&eas) || BSON_ITER_HOLDS_INT32(&eas))) {
      RetentionPolicy policy;
      // An expiry of 3600 is reported as "3600s".
      policy.Duration = fmt::format("{}s", bson_iter_as_int64(&eas));
      return std::vector<RetentionPolicy>{std::move(policy)};
    }
    return std::vector<RetentionPolicy>{};
  }

 private:
  // collMod of one collection; `expiry` appends its "expireAfterSeconds", `verb` names the change
  // in the error.
  template <class F>
  Result<void> SetExpiry(const std::string& coll, std::string_view verb, bool useTimeout, F&& expiry) {
    Bson cmd;
    // The server takes the command's name from the first key, so collMod must be appended before
    // the expiry. The -1 lets the driver measure the key, while the value is given its length.
    bson_append_utf8(cmd.get(), "collMod", -1, coll.data(), static_cast<int>(coll.size()));
    expiry(cmd.get());
    if (auto r = client_->Command(db_, cmd, DeadlineIf(useTimeout, kMediumDeadline)); !r) {
      // For the verb "add" and the collection cpu the text starts "collMod(add eas to coll cpu)
      // failed".
      return Fail(fmt::format("collMod({} eas to coll {}) failed, err({})", verb, coll, r.error().message()));
    }
    return {};
  }

  // Looks in the map only and never asks the server; null means the name is not registered on this
  // handle.
  std::shared_ptr<MongoCollectionHandle> Open(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = colls_.find(name);
    return it == colls_.end() ? nullptr : it->second;
  }

  const m::ClientPtr client_;
  const std::string db_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<MongoCollectionHandle>> colls_;  // guarded by mu_
};

class MongoTSProvider final : public dbProviderHandle {
 public:
  explicit MongoTSProvider(m::ClientPtr client) : client_(std::move(client)) {}

  Result<dbHandlePtr> ConnectDB(const std::string& name, bool) override {
    // Makes no request. Each call returns a new handle with an empty map, so collections
    // registered on an earlier handle of the same database are unknown to it.
    return std::make_shared<MongoTSDBHandle>(client_, name);
  }
  // Closes the client that the database and collection handles made from this provider also use.
  Result<void> DisConnectDB(bool) override { return client_->Close(); }
  Result<void> DropDB(const std::string& name, bool useTimeout) override {
    return client_->DropDatabase(name, DeadlineIf(useTimeout, kShortDeadline));
  }

 private:
  const m::ClientPtr client_;
};

}  // namespace

// The connect is bounded by the ping deadline whatever the flag says, and a failure is returned
// before any provider exists.
Result<dbProviderHandlePtr> InitMongoTS(const DBConf& conf, bool) {
  auto client =
      m::Client::Connect({.url = conf.Url, .username = conf.Username, .password = conf.Password}, kPingDeadline);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<MongoTSProvider>(std::move(*client));
}

}  // namespace tev::db::tsdb
