/*
 * Adapts the tsdb module's databases, collections, points and queries to the interfaces that
 * services use. Points and queries handed out wrap the module's own objects; when they come back,
 * a dynamic_cast recovers the wrapped object, and a handle of another type is refused before the
 * module is called. Results are copied into service types and module errors become service errors.
 * A service starts from initServiceTSDB, opens collections through that database, and can create
 * points and queries from either.
 */
#include "tev/server/tsdb.h"

#include <chrono>

#include "tev/server/dbhandle.h"
#include "tev/server/server.h"

namespace tev::node {

namespace tsdb = tev::db::tsdb;
using tev::service::Error;
using tev::service::TSPivotQueryResult;
using tev::service::TSQueryResult;
template <class T>
using SResult = tev::service::Result<T>;

namespace {

// The count since the epoch is carried over as nanoseconds, so 1.5 s becomes 1500000000, and the
// local zone is attached. This relies on both clocks counting from the same epoch.
tsdb::TimePoint ModuleTime(tev::service::TSClock::time_point t) {
  return tsdb::TimePoint(tsdb::SysNanos(std::chrono::duration_cast<tsdb::Nanos>(t.time_since_epoch())),
                         tsdb::Zone::Local());
}

// The TSPoint handed to plugins: the module's Point itself.
class servicePoint final : public tev::service::TSPoint {
 public:
  void AddField(const std::string& name, const tev::service::TSSampleValue& value) override {
    point.AddField(name, ToJSON(value));
  }
  void AddFields(const std::map<std::string, tev::service::TSSampleValue>& fields) override {
    // Fields go in one by one because each value has to be converted to JSON first; tags are plain
    // strings and pass through as a whole map.
    for (const auto& [name, value] : fields) point.AddField(name, ToJSON(value));
  }
  void AddTag(const std::string& name, const std::string& value) override { point.AddTag(name, value); }
  void AddTags(const std::map<std::string, std::string>& tags) override { point.AddTags(tags); }
  void DeleteField(const std::string& name) override { point.DeleteField(name); }
  void DeleteFields(const std::vector<std::string>& names) override { point.DeleteFields(names); }
  void DeleteTag(const std::string& name) override { point.DeleteTag(name); }
  void DeleteTags(const std::vector<std::string>& names) override { point.DeleteTags(names); }
  void ResetMeasurement() override { point.ResetMeasurement(); }
  void ResetRPName() override { point.ResetRPName(); }
  void ResetTime() override { point.ResetTime(); }
  void SetMeasurement(const std::string& name) override { point.SetMeasurement(name); }
  void SetRPName(const std::string& name) override { point.SetRPName(name); }
  void SetTime(tev::service::TSClock::time_point time) override { point.SetTime(ModuleTime(time)); }

  // Public so that ModulePoint can hand out its address. That address is valid only as long as
  // this wrapper lives.
  tsdb::Point point = tsdb::NewPoint();
};

// The TSQuery handed to plugins: the module's Query itself.
class serviceQuery final : public tev::service::TSQuery {
 public:
  // In this class, changes the module can refuse return its error translated by ToServiceError;
  // the void ones have no failure to report.
  Error AddTag(const std::string& name, const tev::service::TSTagValue& value) override {
    return ToServiceError(query.AddTag(name, value));
  }
  Error AddTags(const std::vector<std::string>& names, const std::vector<tev::service::TSTagValue>& values) override {
    return ToServiceError(query.AddTags(names, values));
  }
  Error DeleteTag(const std::string& name) override { return ToServiceError(query.DeleteTag(name)); }
  Error DeleteTags(const std::vector<std::string>& names) override { return ToServiceError(query.DeleteTags(names)); }
  Error ResetRPName() override { return ToServiceError(query.ResetRPName()); }
  void ResetStart() override { query.ResetStart(); }
  void ResetStep() override { query.ResetStep(); }
  void ResetStop() override { query.ResetStop(); }
  void SetDesc() override { query.SetDesc(); }
  void SetField(const std::string& name) override { query.SetField(name); }
  void SetLimit(std::uint64_t limit) override { query.SetLimit(limit); }
  Error SetPage(std::int64_t page) override { return ToServiceError(query.SetPage(page)); }
  Error SetRPName(const std::string& name) override { return ToServiceError(query.SetRPName(name)); }
  void SetStart(tev::service::TSClock::time_point time) override { query.SetStart(ModuleTime(time)); }
  Error SetStep(const std::string& step) override { return ToServiceError(query.SetStep(step)); }
  void SetStop(tev::service::TSClock::time_point time) override { query.SetStop(ModuleTime(time)); }

  // Public for WithQuery. The lambdas in this file take it as const, so running a query leaves it
  // unchanged and a service can use the same handle again.
  tsdb::Query query = tsdb::NewQuery();
};

// Builds the error for arguments refused here, with the request parameter code, so they read like
// other invalid parameters and not like store failures.
Error ParamInvalid(const char* reason) {
  return ToServiceError(
      tev::common::NewError(std::string(tev::errors::code::kRequestParamInvalid), tev::errors::WithReason(reason)));
}

// The module point behind a handle's point, or null for a point made elsewhere.
tsdb::Point* ModulePoint(const tev::service::TSPointPtr& point) {
  // The cast also gives null for an empty handle, so a null point is refused like a foreign one.
  // The returned pointer doesn't own the point; the caller's handle must outlive it.
  auto* own = dynamic_cast<servicePoint*>(point.get());
  return own ? &own->point : nullptr;
}

// Writes a batch through `write` after checking every point, so a foreign one writes nothing. What
// the store completed (a zero time stamped) is seen in the caller's points, as for single writes.
template <class Write>
Error WritePoints(const std::vector<tev::service::TSPointPtr>& points, Write write) {
  std::vector<tsdb::Point*> own;
  own.reserve(points.size());
  for (const auto& point : points) {
    tsdb::Point* p = ModulePoint(point);
    // Returning from inside the checking loop is what makes the batch all or nothing at this
    // stage: with a foreign point in third place, the two before it are not written either.
    if (!p) return ParamInvalid("ts point not supported");
    own.push_back(p);
  }
  // The module takes a contiguous vector of points, while the caller's are scattered behind
  // handles, so they are copied. `own` keeps the addresses, and batch[i] always belongs to own[i].
  std::vector<tsdb::Point> batch;
  batch.reserve(own.size());
  for (const tsdb::Point* p : own) batch.push_back(*p);
  Result<void> written = write(batch);
  // Runs before the result is looked at, so the caller's points are updated after a failed write
  // too. `write` must keep the batch's size and order, or points would get each other's content.
  // If one handle is listed twice, both copies are written and the later one is what the point
  // holds afterwards.
  for (std::size_t i = 0; i < own.size(); ++i) *own[i] = std::move(batch[i]);
  return ToServiceError(written);
}

// Runs `fn` on the module query behind `query`, or fails for a query made elsewhere.
template <class T, class Fn>
SResult<T> WithQuery(const tev::service::TSQueryPtr& query, Fn fn) {
  // As with points, an empty handle fails the cast and is refused; `fn` then never runs.
  auto* own = dynamic_cast<serviceQuery*>(query.get());
  if (!own) return std::unexpected(ParamInvalid("ts query not supported"));
  // T must be named at each call, since it can't be deduced from the lambda. Whatever `fn` returns
  // has to convert to SResult<T>.
  return fn(own->query);
}

// Takes the module's result by reference and copies out of it, so passing the temporary returned
// by a module call is fine: it lives until this function has returned.
SResult<TSQueryResult> Converted(const Result<tsdb::QueryResult>& found) {
  if (!found) return std::unexpected(ToServiceError(found.error()));
  return tsdbQueryResultToServiceTSQueryResult(*found);
}

SResult<TSPivotQueryResult> Rows(const Result<tsdb::PivotQueryResult>& found) {
  if (!found) return std::unexpected(ToServiceError(found.error()));
  TSPivotQueryResult rows;
  // An empty result gives an empty list and not an error. Rows keep the module's order.
  rows.reserve(found->Rows.size());
  for (const auto& row : found->Rows) {
    auto& out = rows.emplace_back();
    for (const auto& [column, value] : row) out.emplace(column, FromJSON(value));
  }
  return rows;
}

// For results whose type is the same on both sides, such as counts and name lists: just the error
// is translated. `r` is taken by value so that its content can be moved out.
template <class T>
SResult<T> Passed(Result<T> r) {
  if (!r) return std::unexpected(ToServiceError(r.error()));
  return std::move(*r);
}

// Copies field by field because the two policy types are separate structs. Designated initializers
// must follow the declaration order of the module's struct, so reordering its members breaks the
// build here.
std::vector<tsdb::RetentionPolicy> ModulePolicies(const std::vector<tev::service::TSRetentionPolicy>& policies) {
  std::vector<tsdb::RetentionPolicy> out;
  out.reserve(policies.size());
  for (const auto& p : policies) {
    out.push_back(tsdb::RetentionPolicy{.Duration = p.Duration,
                                        .ShardGroupDuration = p.ShardGroupDuration,
                                        .Name = p.Name,
                                        .Replicas = p.Replicas,
                                        .CollName = p.CollName});
  }
  return out;
}

}  // namespace

TSQueryResult tsdbQueryResultToServiceTSQueryResult(const tsdb::QueryResult& result) {
  TSQueryResult out;
  for (const auto& [field, matrix] : result.Results) {
    // Creates the entry even when the matrix is empty, so a field without series still appears in
    // the result. The levels are field, then series key, then tags and samples: one field with two
    // keys gives one outer entry holding two series.
    auto& outMatrix = out.Results[field];
    for (const auto& [key, samples] : matrix) {
      auto& series = outMatrix[key];
      series.Tags = samples.Tags;
      series.Values.reserve(samples.Values.size());
      // Timestamps are copied as they are; just the values need converting from JSON.
      for (const auto& point : samples.Values) series.Values.push_back({point.Timestamp, FromJSON(point.Value)});
    }
  }
  return out;
}

// ---- serviceTSColl ----

Error serviceTSColl::AddDataPoint(const tev::service::TSPointPtr& point) {
  // Points straight into the caller's handle, so whatever the module fills in shows there at once,
  // without the copying back that batches need.
  tsdb::Point* p = ModulePoint(point);
  if (!p) return ParamInvalid("ts point not supported");
  return ToServiceError(coll_->AddDataPoint(*p));
}

Error serviceTSColl::AddDataPoints(const std::vector<tev::service::TSPointPtr>& points) {
  // The batch is passed by non-const reference so that the module's changes reach WritePoints,
  // which copies them back to the caller's points.
  return WritePoints(points, [&](std::vector<tsdb::Point>& batch) { return coll_->AddDataPoints(batch); });
}

SResult<std::uint64_t> serviceTSColl::CountDataPoints(const tev::service::TSQueryPtr& query) {
  // Two steps wrap the module call: WithQuery checks the handle before it, Passed translates the
  // error after it. The other calls that take a query handle are built the same way, with
  // Converted or Rows as the last step.
  return WithQuery<std::uint64_t>(query, [&](const tsdb::Query& q) { return Passed(coll_->CountDataPoints(q)); });
}

SResult<std::uint64_t> serviceTSColl::CountDataPointsFromJson(const std::string& queryJson) {
  // The FromJson variants have no handle to check, so the text goes to the module unseen and a
  // malformed query comes back as the module's error.
  return Passed(coll_->CountDataPointsFromJson(queryJson));
}

SResult<TSQueryResult> serviceTSColl::FindDataPoints(const tev::service::TSQueryPtr& query) {
  return WithQuery<TSQueryResult>(query, [&](const tsdb::Query& q) { return Converted(coll_->FindDataPoints(q)); });
}

SResult<tev::service::DBValue> serviceTSColl::FindDataPointsBySyntax(const std::string& statement) {
  auto found = coll_->FindDataPointsBySyntax(statement);
  if (!found) return std::unexpected(ToServiceError(found.error()));
  // The answer's shape depends on the statement, so it is handed over as one generic value and not
  // as fields and series.
  return FromJSON(*found);
}

SResult<TSQueryResult> serviceTSColl::FindDataPointsFromJson(const std::string& queryJson) {
  return Converted(coll_->FindDataPointsFromJson(queryJson));
}

SResult<TSQueryResult> serviceTSColl::FindDataPointsWithRegex(const tev::service::TSQueryPtr& query) {
  return WithQuery<TSQueryResult>(query,
                                  [&](const tsdb::Query& q) { return Converted(coll_->FindDataPointsWithRegex(q)); });
}

SResult<TSQueryResult> serviceTSColl::FindDataPointsWithRegexFromJson(const std::string& queryJson) {
  return Converted(coll_->FindDataPointsWithRegexFromJson(queryJson));
}

SResult<TSPivotQueryResult> serviceTSColl::FindInfluxv2PivotDataPoints(const std::string& statement) {
  // The statement goes to the module as text, yet the answer has the same row form as the other
  // pivot calls.
  return Rows(coll_->FindInfluxv2PivotDataPoints(statement));
}

SResult<TSPivotQueryResult> serviceTSColl::FindPivotDataPoints(const tev::service::TSQueryPtr& query) {
  return WithQuery<TSPivotQueryResult>(query, [&](const tsdb::Query& q) { return Rows(coll_->FindPivotDataPoints(q)); });
}

SResult<TSPivotQueryResult> serviceTSColl::FindPivotDataPointsFromJson(const std::string& queryJson) {
  return Rows(coll_->FindPivotDataPointsFromJson(queryJson));
}

SResult<TSPivotQueryResult> serviceTSColl::FindPivotDataPointsWithRegex(const tev::service::TSQueryPtr& query) {
  return WithQuery<TSPivotQueryResult>(query,
                                       [&](const tsdb::Query& q) { return Rows(coll_->FindPivotDataPointsWithRegex(q)); });
}

SResult<TSPivotQueryResult> serviceTSColl::FindPivotDataPointsWithRegexFromJson(const std::string& queryJson) {
  return Rows(coll_->FindPivotDataPointsWithRegexFromJson(queryJson));
}

// Each call makes a new point that is not bound to this collection: ModulePoint checks just the
// type, so it can be written through another collection or through the database as well.
tev::service::TSPointPtr serviceTSColl::NewPoint() { return std::make_shared<servicePoint>(); }

tev::service::TSQueryPtr serviceTSColl::NewQuery() { return std::make_shared<serviceQuery>(); }

// ---- serviceTSDB ----

Error serviceTSDB::AddDataPoint(const tev::service::TSPointPtr& point, bool useTimeout) {
  tsdb::Point* p = ModulePoint(point);
  if (!p) return ParamInvalid("ts point not supported");
  // The caller chooses whether the timeout applies; collection writes offer no such choice.
  return ToServiceError(db_->AddDataPoint(*p, useTimeout));
}

Error serviceTSDB::AddDataPoints(const std::vector<tev::service::TSPointPtr>& points, bool useTimeout) {
  return WritePoints(points, [&](std::vector<tsdb::Point>& batch) { return db_->AddDataPoints(batch, useTimeout); });
}

Error serviceTSDB::AddRetentionPolicies(const std::vector<tev::service::TSRetentionPolicy>& policies) {
  return ToServiceError(db_->AddRetentionPolicies(ModulePolicies(policies)));
}

Error serviceTSDB::DeleteCollection(const std::string& name) { return ToServiceError(db_->DeleteCollection(name)); }

// Takes whole policies and not just names, converted exactly as for adding, so the list given to
// AddRetentionPolicies can be passed here again.
Error serviceTSDB::DeleteRetentionPolicies(const std::vector<tev::service::TSRetentionPolicy>& policies) {
  return ToServiceError(db_->DeleteRetentionPolicies(ModulePolicies(policies)));
}

SResult<tev::service::TSCollectionPtr> serviceTSDB::FindOrCreateCollection(
    const std::string& name, const std::optional<tev::service::TSCollOptions>& options) {
  // Passes on this database's service name, so the collection belongs to the same service. The
  // error is already a service error and is returned without translation.
  auto coll = initServiceTSColl(db_, serviceName_, name, options);
  if (!coll) return std::unexpected(coll.error());
  return *coll;
}

SResult<std::vector<std::string>> serviceTSDB::ListCollections() { return Passed(db_->ListCollections()); }

tev::service::TSPointPtr serviceTSDB::NewPoint() { return std::make_shared<servicePoint>(); }

// ---- Opening ----

SResult<std::shared_ptr<serviceTSDB>> initServiceTSDB(TEVNode& node, const std::string& serviceName,
                                                      const std::string& name) {
  const auto& conf = node.conf().DBs.TSDB;
  // Describes this kind of database to the shared opening code: whether it is enabled, the error
  // texts for a disabled and for a duplicate database, and the NodeService member for this kind.
  const ServiceDBKind<tsdb::DatabasePtr> kind{conf.Enabled, "tsdb not enabled", "ts db already exists",
                                              &NodeService::TSDBs};
  // The callback opens the name it is handed, `dbName`, and not the outer `name`. It captures
  // locals by reference, so it must not be kept beyond this call.
  auto db = openServiceDB(node, serviceName, name, kind, [&](const std::string& dbName) -> Result<tsdb::DatabasePtr> {
    tev::db::DBConf dbConf{.DBType = conf.Provider,
                           .DBName = dbName,
                           .Url = conf.Url,
                           .Username = conf.Username,
                           .Password = conf.Password,
                           .Organization = conf.Organization,
                           .Token = conf.Token};
    // Registering the connection settings has to come first: InitDatabase below gets just the
    // name, so it depends on the settings being known by then. If registering fails, no open is
    // tried.
    if (auto registered = tsdb::InitFromDBConf(std::move(dbConf)); !registered) return Fail(registered.error());
    return tsdb::InitDatabase(dbName, false);
  });
  if (!db) return std::unexpected(db.error());
  // The wrapper is made only after a successful open and takes over the database handle by move,
  // so a serviceTSDB returned from here has its database opened already.
  return std::make_shared<serviceTSDB>(serviceName, std::move(*db));
}

SResult<std::shared_ptr<serviceTSColl>> initServiceTSColl(const tsdb::DatabasePtr& db, const std::string& serviceName,
                                                          const std::string& collName,
                                                          const std::optional<tev::service::TSCollOptions>& options) {
  // Declared outside the `if` because the call below takes its address; inside the block it would
  // be destroyed before use.
  std::optional<tsdb::CollOptions> moduleOptions;
  if (options) {
    const auto& mongo = options->MongoTsOpts;
    moduleOptions = tsdb::CollOptions{
        .MongoTsOpts = {.TimeField = mongo.TimeField,
                        .Indexes = mongo.Indexes,
                        .MetaField = mongo.MetaField,
                        .Granularity = mongo.Granularity,
                        .Expired = mongo.Expired},
        .TsFileDBOpts = {.Retention = options->TSFileDBOpts.Retention},
    };
  }
  // Null tells the module that no options were given, which is not the same as passing options
  // whose fields are all at their defaults.
  auto coll = db->FindOrCreateCollection(collName, moduleOptions ? &*moduleOptions : nullptr);
  if (!coll) return std::unexpected(ToServiceError(coll.error()));
  return std::make_shared<serviceTSColl>(serviceName, std::move(*coll));
}

}  // namespace tev::node
