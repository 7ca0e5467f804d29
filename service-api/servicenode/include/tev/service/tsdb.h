// The time-series database of a service, as a plugin sees it: TSDBHandler (one database, obtained
// with TEVServiceNode::InitTSDB), TSCollection (one series family), and the TSPoint and TSQuery
// objects they make.
//
//   auto db = node->InitTSDB("metrics");                 // e.g. from Init
//   auto cpu = (*db)->FindOrCreateCollection("cpu", std::nullopt);
//   auto p = (*cpu)->NewPoint();
//   p->AddTag("host", "a");
//   p->AddField("load", 0.5);
//   (*cpu)->AddDataPoint(p);
//   auto q = (*cpu)->NewQuery();
//   q->SetField("load");
//   auto found = (*cpu)->FindDataPoints(q);   // field -> series key -> {tags, points}
//
// Points and queries are accepted only when made by NewPoint / NewQuery of these handles; any
// other implementation of the interfaces is refused ("ts point not supported", "ts query not
// supported").
//
// Thread-safety: handles may be used from any thread at the same time. A TSPoint or TSQuery is for
// one thread at a time, like any plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tev/service/dbvalue.h"
#include "tev/service/error.h"

namespace tev::service {

// Milliseconds since the Unix epoch.
using TSTime = std::int64_t;
// An integer, float, text or boolean.
using TSSampleValue = DBValue;

struct TSSamplePoint {
  TSTime Timestamp = 0;
  TSSampleValue Value;
  bool operator==(const TSSamplePoint&) const = default;
};

// One series: its tag set and its points in time order (newest first for descending queries).
struct TSSamples {
  std::map<std::string, std::string> Tags;
  std::vector<TSSamplePoint> Values;
};

// Series key to series. The server backends key a series by its tag set as JSON text (keys
// ascending, e.g. {"host":"a","zone":"b"}); the file store keys it by its tag directory name: the
// tag values joined by '_' in tag-name order ("a_b"), or the collection's name for a point
// without tags. Read the tags from TSSamples::Tags rather than parsing the key.
using TSMatrix = std::map<std::string, TSSamples>;

struct TSQueryResult {
  std::map<std::string, TSMatrix> Results;  // field name to its series
};

// Rows of column name (time, tags, fields) to value.
using TSPivotRow = std::map<std::string, DBValue>;
using TSPivotQueryResult = std::vector<TSPivotRow>;

struct TSMongoOptions {
  std::string TimeField;
  std::vector<std::string> Indexes;
  std::string MetaField;
  std::string Granularity;
  std::string Expired;
};

struct TSFileDBOptions {
  std::int64_t Retention = 0;  // minutes (at most 60); 0 keeps data for ever
};

struct TSCollOptions {
  TSMongoOptions MongoTsOpts;
  TSFileDBOptions TSFileDBOpts;
};

struct TSRetentionPolicy {
  std::string Duration;  // e.g. "7d"
  std::string ShardGroupDuration;
  std::string Name;
  std::int64_t Replicas = 0;
  std::string CollName;
};

using TSClock = std::chrono::system_clock;

// One measurement to write. Deleting an absent name is no error.
class TSPoint {
 public:
  virtual ~TSPoint() = default;

  virtual void AddField(const std::string& name, const TSSampleValue& value) = 0;
  virtual void AddFields(const std::map<std::string, TSSampleValue>& fields) = 0;
  virtual void AddTag(const std::string& name, const std::string& value) = 0;
  virtual void AddTags(const std::map<std::string, std::string>& tags) = 0;
  virtual void DeleteField(const std::string& name) = 0;
  virtual void DeleteFields(const std::vector<std::string>& names) = 0;
  virtual void DeleteTag(const std::string& name) = 0;
  virtual void DeleteTags(const std::vector<std::string>& names) = 0;
  virtual void ResetMeasurement() = 0;
  virtual void ResetRPName() = 0;
  // Not set: the store stamps the point when it is written.
  virtual void ResetTime() = 0;
  // Used by database-level writes; collection writes use the collection's name.
  virtual void SetMeasurement(const std::string& name) = 0;
  virtual void SetRPName(const std::string& name) = 0;
  virtual void SetTime(TSClock::time_point time) = 0;
};
using TSPointPtr = std::shared_ptr<TSPoint>;

// A tag condition: one value, or a list of values of which any may match.
using TSTagValue = std::variant<std::string, std::vector<std::string>>;

// What to read: one field or all, a time range with an optional step, tag conditions, order,
// limit and page.
class TSQuery {
 public:
  virtual ~TSQuery() = default;

  virtual Error AddTag(const std::string& name, const TSTagValue& value) = 0;
  // Pairs by position; names beyond the values are ignored.
  virtual Error AddTags(const std::vector<std::string>& names, const std::vector<TSTagValue>& values) = 0;
  // Removes the first condition on `name`; fails when there is none.
  virtual Error DeleteTag(const std::string& name) = 0;
  // In order; stops at the first failure, earlier deletions stay.
  virtual Error DeleteTags(const std::vector<std::string>& names) = 0;
  virtual Error ResetRPName() = 0;
  virtual void ResetStart() = 0;
  virtual void ResetStep() = 0;
  virtual void ResetStop() = 0;
  // Newest first.
  virtual void SetDesc() = 0;
  // Empty: every field.
  virtual void SetField(const std::string& name) = 0;
  // 0: no limit.
  virtual void SetLimit(std::uint64_t limit) = 0;
  // Skips page times limit points; needs a limit. Below 0 fails and leaves the page unchanged.
  virtual Error SetPage(std::int64_t page) = 0;
  virtual Error SetRPName(const std::string& name) = 0;
  virtual void SetStart(TSClock::time_point time) = 0;
  // "30s", "15m", "2h", "1d".
  virtual Error SetStep(const std::string& step) = 0;
  virtual void SetStop(TSClock::time_point time) = 0;
};
using TSQueryPtr = std::shared_ptr<TSQuery>;

// One collection. The JSON forms of the queries have the optional keys Field, Start, Stop (RFC
// 3339), Step, TagNames, TagValues, Desc, Limit, Page and RP.
class TSCollection {
 public:
  virtual ~TSCollection() = default;

  virtual Error AddDataPoint(const TSPointPtr& point) = 0;
  // Points are written in order; the first one that fails stops the call and its error is
  // returned. The points before it stay written (nothing is rolled back).
  virtual Error AddDataPoints(const std::vector<TSPointPtr>& points) = 0;
  virtual Result<std::uint64_t> CountDataPoints(const TSQueryPtr& query) = 0;
  virtual Result<std::uint64_t> CountDataPointsFromJson(const std::string& queryJson) = 0;
  virtual Result<TSQueryResult> FindDataPoints(const TSQueryPtr& query) = 0;
  // A query in the backend's own language; the backend's answer as it comes.
  virtual Result<DBValue> FindDataPointsBySyntax(const std::string& statement) = 0;
  virtual Result<TSQueryResult> FindDataPointsFromJson(const std::string& queryJson) = 0;
  // Tag values of the query are read as regular expressions.
  virtual Result<TSQueryResult> FindDataPointsWithRegex(const TSQueryPtr& query) = 0;
  virtual Result<TSQueryResult> FindDataPointsWithRegexFromJson(const std::string& queryJson) = 0;
  // A Flux query (InfluxDB 2 only).
  virtual Result<TSPivotQueryResult> FindInfluxv2PivotDataPoints(const std::string& statement) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPoints(const TSQueryPtr& query) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPointsFromJson(const std::string& queryJson) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPointsWithRegex(const TSQueryPtr& query) = 0;
  virtual Result<TSPivotQueryResult> FindPivotDataPointsWithRegexFromJson(const std::string& queryJson) = 0;
  virtual TSPointPtr NewPoint() = 0;
  // A query of every field, without range, limit or paging.
  virtual TSQueryPtr NewQuery() = 0;
};
using TSCollectionPtr = std::shared_ptr<TSCollection>;

class TSDBHandler {
 public:
  virtual ~TSDBHandler() = default;

  // The point's measurement selects the target. useTimeout puts the backend's deadline on the call.
  virtual Error AddDataPoint(const TSPointPtr& point, bool useTimeout) = 0;
  // Stops at the first failing point and keeps the ones before it, as TSCollection::AddDataPoints.
  virtual Error AddDataPoints(const std::vector<TSPointPtr>& points, bool useTimeout) = 0;
  virtual Error AddRetentionPolicies(const std::vector<TSRetentionPolicy>& policies) = 0;
  virtual Error DeleteCollection(const std::string& name) = 0;
  virtual Error DeleteRetentionPolicies(const std::vector<TSRetentionPolicy>& policies) = 0;
  // The collection opened earlier under this name, or a new one (options apply only then).
  virtual Result<TSCollectionPtr> FindOrCreateCollection(const std::string& name,
                                                         const std::optional<TSCollOptions>& options) = 0;
  // The collections opened through this database since the node started, in no order.
  virtual Result<std::vector<std::string>> ListCollections() = 0;
  virtual TSPointPtr NewPoint() = 0;
};
using TSDBHandlerPtr = std::shared_ptr<TSDBHandler>;

}  // namespace tev::service
