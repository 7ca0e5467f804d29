/*
 * Stores API and entity log entries in a time series database and finds or counts them again. Both
 * kinds share one set of templates: CollOf and NamedOf pick the collection and tags from the
 * argument type, and the shared steps test the enable flag, build a point or query, open the
 * collection and run the operation. The logWriter and logQuery classes put these steps behind the
 * public interfaces. A Logger builds its seven objects on the first call to any accessor, and they
 * read its flag at every operation, so switching it affects objects already handed out.
 */
#include <fmt/format.h>

#include <utility>

#include "logger_parts.h"
#include "structured_ops.h"

namespace tev::log {
namespace {

using db::tsdb::CollectionPtr;
using db::tsdb::CollOptions;
using db::tsdb::Point;
using db::tsdb::Query;
using db::tsdb::TagValue;
using Enabled = std::shared_ptr<const std::atomic<bool>>;

constexpr char kWriteDisabled[] = "log write failed, db for logger is not successfully init or not enabled";
constexpr char kQueryDisabled[] = "log query failed, db for logger is not successfully init or not enabled";
// Both ToPoint overloads write this field, so a count on it works for API and entity entries
// alike.
constexpr char kCountField[] = "Reserved";

// ---- what differs between API and entity entries ---------------------------------------------

const char* CollOf(const APILogDBTags&) { return kAPIColl; }
// Tags with several values per name are a form of query on the same data, so they share the
// collection of the single-value tags.
const char* CollOf(const APILogDBTagsWithMultiValues&) { return kAPIColl; }
const char* CollOf(const EntityLogDBTags&) { return kEntityColl; }
const char* CollOf(const EntityLogDBTagsWithMultiValues&) { return kEntityColl; }

// Tag names with their values, in the order conditions are added to a query.
template <class V>
using NamedTags = std::vector<std::pair<const char*, const V*>>;

// The pairs point into the caller's tag object, so the list must not outlive it. V is one type for
// all tags: a string for a plain entry or query, a vector of strings for one with several values.
template <class V>
NamedTags<V> Named(const V& apiName, const V& account, const V& entity) {
  return {{"ApiName", &apiName}, {"Account", &account}, {"Entity", &entity}};
}
template <class V>
NamedTags<V> Named(const V& subject, const V& subjectType, const V& operation, const V& object,
                   const V& objectType, const V& data, const V& success) {
  return {{"Subject", &subject}, {"SubjectType", &subjectType}, {"Operation", &operation}, {"Object", &object},
          {"ObjectType", &objectType}, {"Data", &data}, {"Success", &success}};
}

template <class T>
auto NamedOf(const T& t) {
  // Decided at compile time by whether the type has an ApiName member. Any other type must have
  // the seven entity tags, or the second branch does not compile.
  if constexpr (requires { t.ApiName; }) {
    return Named(t.ApiName, t.Account, t.Entity);
  } else {
    return Named(t.Subject, t.SubjectType, t.Operation, t.Object, t.ObjectType, t.Data, t.Success);
  }
}

Point ToPoint(const APILogWritePara& e) {
  Point p;
  // Empty values are added to the point as well; leaving out empty ones is done just for queries,
  // in AddCondition.
  for (const auto& [name, value] : NamedOf(e.Tags)) p.AddTag(name, *value);
  const APILogDBFields& f = e.Fields;
  // Success is a field here but a tag in entity entries, so a find can set a condition on it for
  // entity entries and not for API entries.
  p.Fields = {{"Success", f.Success},       {"ErrInfo", f.ErrInfo}, {"CallerName", f.CallerName},
              {"CallerIP", f.CallerIP},     {"Reserved", f.Reserved}};
  p.SetTime(e.Timestamp);
  return p;
}

Point ToPoint(const EntityLogWritePara& e) {
  Point p;
  for (const auto& [name, value] : NamedOf(e.Tags)) p.AddTag(name, *value);
  p.Fields = {{"ErrInfo", e.Fields.ErrInfo}, {"Reserved", e.Fields.Reserved}};
  p.SetTime(e.Timestamp);
  return p;
}

// ---- shared steps ---------------------------------------------------------------------------

Result<CollectionPtr> OpenColl(TSDatabase& db, const char* name, const DBIndexes& dbIndexes) {
  // Writes, finds and counts pass the same options, because whichever comes first may be the one
  // that creates the collection.
  const CollOptions options = LogCollOptions(dbIndexes);
  auto coll = db.FindOrCreateCollection(name, &options);
  if (!coll) {
    return Fail(Err::Wrap(
        fmt::format("connect logDB failed,please check your logDB config: {}", coll.error().message()),
        coll.error()));
  }
  return coll;
}

template <class E>
Result<void> WriteOne(const Enabled& enabled, TSDatabase& db, const DBIndexes& dbIndexes, const E& entry) {
  // Comes before any use of the database, so a disabled logger fails with this text whatever state
  // the database is in.
  if (!enabled->load()) return Fail(kWriteDisabled);
  Point point = ToPoint(entry);
  auto coll = OpenColl(db, CollOf(entry.Tags), dbIndexes);
  if (!coll) return Fail(coll.error());
  return (*coll)->AddDataPoint(point);
}

template <class E>
Result<void> WriteMany(const Enabled& enabled, TSDatabase& db, const DBIndexes& dbIndexes,
                       const std::vector<E>& entries) {
  if (!enabled->load()) return Fail(kWriteDisabled);
  // An empty list succeeds without opening the collection, and the test also protects the call to
  // front() below. It follows the flag test, so a disabled logger reports an error even for an
  // empty list.
  if (entries.empty()) return {};
  std::vector<Point> points;
  points.reserve(entries.size());
  for (const E& e : entries) points.push_back(ToPoint(e));
  // The first entry can stand for the rest, since CollOf looks at the type of the tags and never
  // at their values.
  auto coll = OpenColl(db, CollOf(entries.front().Tags), dbIndexes);
  if (!coll) return Fail(coll.error());
  return (*coll)->AddDataPoints(points);
}

void AddCondition(Query& q, const char* name, const std::string& value) {
  // An empty value means no condition rather than a search for an empty tag. With Account "a1" and
  // the other two API tags empty, the query has one tag condition.
  if (!value.empty()) (void)q.AddTag(name, value);
}
void AddCondition(Query& q, const char* name, const std::vector<std::string>& values) {
  // An empty list likewise puts no condition on the tag.
  if (!values.empty()) (void)q.AddTag(name, values);
}

// Tag conditions in the order of the tag list, and the time range.
template <class TagsT>
Query BaseQuery(const TagsT& tags, const TimePoint& start, const TimePoint& stop) {
  Query q = db::tsdb::NewQuery();
  for (const auto& [name, value] : NamedOf(tags)) AddCondition(q, name, *value);
  q.SetStart(start);
  q.SetStop(stop);
  return q;
}

// Finds of every form: `run` is the collection operation (plain or pivot) given the query and
// whether tag values are patterns.
template <class R, class TagsT, class Run>
Result<R> RunFind(const Enabled& enabled, TSDatabase& db, const DBIndexes& dbIndexes, const LogFindPara<TagsT>& para,
                  Run run) {
  if (!enabled->load()) return Fail(kQueryDisabled);
  // A reversed range gives an empty result, not an error, and the database is not touched. Equal
  // times pass this test and the query runs.
  if (para.StartTime.After(para.StopTime)) return R{};
  Query q = BaseQuery(para.Tags, para.StartTime, para.StopTime);
  if (!para.Field.empty()) q.SetField(para.Field);
  // A page size of zero or less means no limit. The test must stay ahead of the cast, which would
  // turn -1 into the largest 64-bit value.
  if (para.WithPage && para.PageSize > 0) {
    q.SetLimit(static_cast<std::uint64_t>(para.PageSize));
    (void)q.SetPage(para.PageNumber);  // a negative page is refused and leaves the first page
  }
  auto coll = OpenColl(db, CollOf(para.Tags), dbIndexes);
  if (!coll) return Fail(coll.error());
  // The first star unwraps the result and the second the collection pointer. The local variable
  // keeps the pointer until the call has returned.
  return run(**coll, q, para.WithRegex);
}

template <class TagsT>
Result<QueryResult> Find(const Enabled& enabled, TSDatabase& db, const DBIndexes& dbIndexes,
                         const LogFindPara<TagsT>& para) {
  // The result type is spelled out because it cannot be deduced from a lambda, while the tag type
  // follows from the parameters. That lets the same function serve single-value and multi-value
  // tags.
  return RunFind<QueryResult>(enabled, db, dbIndexes, para, [](db::tsdb::Collection& c, const Query& q, bool regex) {
    return regex ? c.FindDataPointsWithRegex(q) : c.FindDataPoints(q);
  });
}

template <class TagsT>
Result<PivotQueryResult> PivotFind(const Enabled& enabled, TSDatabase& db, const DBIndexes& dbIndexes,
                                   const LogFindPara<TagsT>& para) {
  // Differs from Find in the result type and in the two collection methods; the flag, range and
  // page handling in RunFind is common to both.
  return RunFind<PivotQueryResult>(enabled, db, dbIndexes, para,
                                   [](db::tsdb::Collection& c, const Query& q, bool regex) {
                                     return regex ? c.FindPivotDataPointsWithRegex(q) : c.FindPivotDataPoints(q);
                                   });
}

template <class TagsT>
Result<Statistic> Count(const Enabled& enabled, TSDatabase& db, const DBIndexes& dbIndexes,
                        const LogCountPara<TagsT>& para) {
  if (!enabled->load()) return Fail(kQueryDisabled);
  // Tested before the division below, so a reversed range yields zero counts instead of negative
  // rates.
  if (para.StartTime.After(para.StopTime)) return Statistic{};
  Query q = BaseQuery(para.Tags, para.StartTime, para.StopTime);
  q.SetField(kCountField);
  auto coll = OpenColl(db, CollOf(para.Tags), dbIndexes);
  if (!coll) return Fail(coll.error());
  auto n = (*coll)->CountDataPoints(q);
  if (!n) return Fail(n.error());
  // Subtracted as nanoseconds before the conversion to double. A present-day time is about 1.7e18
  // nanoseconds, more than a double holds exactly, so converting each end first would lose
  // precision.
  const double seconds = static_cast<double>(para.StopTime.UnixNano() - para.StartTime.UnixNano()) / 1e9;
  const double perSecond = static_cast<double>(*n) / seconds;
  Statistic s;
  // The rates are averages over the whole range, scaled from one figure: 120 entries in 60 seconds
  // give 2 per second, 120 per minute and 7200 per hour.
  s.TotalVisits = *n;
  s.Frequency.VisitsPerSecond = perSecond;
  s.Frequency.VisitsPerMinute = perSecond * 60;
  s.Frequency.VisitsPerHour = perSecond * 3600;
  return s;
}

// ---- the seven objects ----------------------------------------------------------------------

struct OpBase {
  OpBase(const char* n, Enabled e) : name(n), logDBEnabled(std::move(e)) {}
  const std::string name;
  // A share of the logger's own flag, not a copy of its value. Being const, it lets the operations
  // read the flag but not change it.
  const Enabled logDBEnabled;
};

// The single and batch methods differ in the step they call, and the entry type selects the right
// ToPoint and CollOf, so no method names a collection. OpBase is a private base, which hides the
// name and flag from users of the interface.
class logWriter final : public TEVStructuredWriter, OpBase {
 public:
  explicit logWriter(Enabled e) : OpBase("logWriter", std::move(e)) {}
  Result<void> A(TSDatabase& db, const DBIndexes& i, const APILogWritePara& e) override {
    return WriteOne(logDBEnabled, db, i, e);
  }
  Result<void> E(TSDatabase& db, const DBIndexes& i, const EntityLogWritePara& e) override {
    return WriteOne(logDBEnabled, db, i, e);
  }
  Result<void> As(TSDatabase& db, const DBIndexes& i, const std::vector<APILogWritePara>& es) override {
    return WriteMany(logDBEnabled, db, i, es);
  }
  Result<void> Es(TSDatabase& db, const DBIndexes& i, const std::vector<EntityLogWritePara>& es) override {
    return WriteMany(logDBEnabled, db, i, es);
  }
};

// The finds and counts differ only in the interface and the step they run.
struct FindStep {
  // The call is a template so that one step type accepts API and entity parameters, with single or
  // multiple values.
  template <class P>
  Result<QueryResult> operator()(const Enabled& e, TSDatabase& db, const DBIndexes& i, const P& p) const {
    return Find(e, db, i, p);
  }
};
struct PivotFindStep {
  template <class P>
  Result<PivotQueryResult> operator()(const Enabled& e, TSDatabase& db, const DBIndexes& i, const P& p) const {
    return PivotFind(e, db, i, p);
  }
};
struct CountStep {
  template <class P>
  Result<Statistic> operator()(const Enabled& e, TSDatabase& db, const DBIndexes& i, const P& p) const {
    return Count(e, db, i, p);
  }
};

// Declared without a body on purpose: an interface that is not a TEVStructuredQuery matches no
// definition and fails to compile.
template <class Interface, class Step>
class logQuery;
// Takes the result and parameter types apart from the interface, so an alias needs to give just
// the interface and the step. A step whose result type does not fit the interface is a compile
// error.
template <class R, class APIPara, class EntityPara, class Step>
class logQuery<TEVStructuredQuery<R, APIPara, EntityPara>, Step> final : public TEVStructuredQuery<R, APIPara, EntityPara>,
                                                                         OpBase {
 public:
  logQuery(const char* name, Enabled e) : OpBase(name, std::move(e)) {}
  // The step has no state, so a new one is made for every call and concurrent calls share nothing
  // in it.
  Result<R> A(TSDatabase& db, const DBIndexes& i, const APIPara& p) override { return Step{}(logDBEnabled, db, i, p); }
  Result<R> E(TSDatabase& db, const DBIndexes& i, const EntityPara& p) override {
    return Step{}(logDBEnabled, db, i, p);
  }
};

using logFinder = logQuery<TEVStructuredFinder, FindStep>;
using logComplexFinder = logQuery<TEVStructuredComplexFinder, FindStep>;
using logPivotFinder = logQuery<TEVStructuredPivotFinder, PivotFindStep>;
using logComplexPivotFinder = logQuery<TEVStructuredComplexPivotFinder, PivotFindStep>;
using logCounter = logQuery<TEVStructuredCounter, CountStep>;
using logComplexCounter = logQuery<TEVStructuredComplexCounter, CountStep>;

}  // namespace

CollOptions LogCollOptions(const DBIndexes& dbIndexes) {
  CollOptions o;
  o.MongoTsOpts.TimeField = "timestamp";
  o.MongoTsOpts.MetaField = "metadata";
  o.MongoTsOpts.Granularity = "seconds";
  // The caller's indexes go to the Mongo options alone; the TsFileDBOpts part is the same for
  // every caller.
  o.MongoTsOpts.Indexes = dbIndexes;
  o.TsFileDBOpts.Retention = 60;
  return o;
}

StructuredOps NewStructuredOps(std::shared_ptr<const std::atomic<bool>> logDBEnabled) {
  StructuredOps ops;
  ops.Write = std::make_unique<logWriter>(logDBEnabled);
  ops.Find = std::make_unique<logFinder>("logFinder", logDBEnabled);
  ops.ComplexFind = std::make_unique<logComplexFinder>("logComplexFinder", logDBEnabled);
  ops.PivotFind = std::make_unique<logPivotFinder>("logPivotFinder", logDBEnabled);
  ops.ComplexPivotFind = std::make_unique<logComplexPivotFinder>("logComplexPivotFinder", logDBEnabled);
  ops.Count = std::make_unique<logCounter>("logCounter", logDBEnabled);
  // The move has to stay on the last use. Moved earlier, the pointer would be null for the objects
  // built after it, and they dereference it without a test.
  ops.ComplexCount = std::make_unique<logComplexCounter>("logComplexCounter", std::move(logDBEnabled));
  return ops;
}

namespace {

StructuredOps& OpsOf(Logger::Parts& parts) {
  // Threads that arrive during the first call wait until the objects are complete. If building
  // them throws, the once flag stays unset and the next call tries again.
  std::call_once(parts.ops_once, [&parts] { parts.ops = NewStructuredOps(parts.log_db_enabled); });
  return parts.ops;
}

}  // namespace

// The reference points at an object owned by the logger's parts. It stays the same from call to
// call, because the objects are built once, and must not be used after those parts are gone.
TEVStructuredWriter& Logger::Write() { return *OpsOf(*parts_).Write; }
TEVStructuredFinder& Logger::Find() { return *OpsOf(*parts_).Find; }
TEVStructuredComplexFinder& Logger::ComplexFind() { return *OpsOf(*parts_).ComplexFind; }
TEVStructuredPivotFinder& Logger::PivotFind() { return *OpsOf(*parts_).PivotFind; }
TEVStructuredComplexPivotFinder& Logger::ComplexPivotFind() { return *OpsOf(*parts_).ComplexPivotFind; }
TEVStructuredCounter& Logger::Count() { return *OpsOf(*parts_).Count; }
TEVStructuredComplexCounter& Logger::ComplexCount() { return *OpsOf(*parts_).ComplexCount; }

// These functions stay with the start-up logger, even after Finish has made GetLogger return a
// fresh default. Code that wants the current default has to go through GetLogger.
TEVStructuredWriter& Write() { return StartupLogger().Write(); }
TEVStructuredFinder& Find() { return StartupLogger().Find(); }
TEVStructuredComplexFinder& ComplexFind() { return StartupLogger().ComplexFind(); }
TEVStructuredPivotFinder& PivotFind() { return StartupLogger().PivotFind(); }
TEVStructuredComplexPivotFinder& ComplexPivotFind() { return StartupLogger().ComplexPivotFind(); }
TEVStructuredCounter& Count() { return StartupLogger().Count(); }
TEVStructuredComplexCounter& ComplexCount() { return StartupLogger().ComplexCount(); }

}  // namespace tev::log
