// Database-backed API and entity logs: structured entries kept as points of a time-series
// database ("APIColl" and "EntityColl"), with writes, finds (plain and pivot, single-value and
// multi-value tag conditions), and counts with visit rates. Every Logger carries one object of
// each of the seven kinds below; they work only while the logger's StructuredEnable is set.
//
//   auto db = tsdb::InitDatabase("audit", false);
//   APILogWritePara e{now, {"StartService", "ops", "svc-a"}, {"true", "", "tevsncli", "10.0.0.7", ""}};
//   if (auto r = log::Write().A(**db, {}, e); !r) ...
//
// Thread safety: the operation objects keep no state of their own apart from the logger's shared
// enable flag, which is read atomically; they may be used from any thread. Concurrency of the
// writes and queries themselves is that of the time-series database and its collections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tev/db/tsdb/query.h"
#include "tev/db/tsdb/result.h"
#include "tev/db/tsdb/time.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/util/err.h"

namespace tev::log {

using TimePoint = db::tsdb::TimePoint;
using TSDatabase = db::tsdb::Database;
using QueryResult = db::tsdb::QueryResult;
using PivotQueryResult = db::tsdb::PivotQueryResult;
// Index names for a collection created by the operation (MongoDB time-series collections).
using DBIndexes = std::vector<std::string>;

inline constexpr const char kAPIColl[] = "APIColl";
inline constexpr const char kEntityColl[] = "EntityColl";

// ---- API log entries ------------------------------------------------------------------------

struct APILogDBTags {
  std::string ApiName;
  std::string Account;
  std::string Entity;
};

struct APILogDBFields {
  std::string Success;
  std::string ErrInfo;
  std::string CallerName;
  std::string CallerIP;
  std::string Reserved;
};

struct APILogWritePara {
  TimePoint Timestamp;
  APILogDBTags Tags;
  APILogDBFields Fields;
};

// Each tag lists the values it may take; an empty list sets no condition.
struct APILogDBTagsWithMultiValues {
  std::vector<std::string> ApiName;
  std::vector<std::string> Account;
  std::vector<std::string> Entity;
};

// ---- entity log entries ---------------------------------------------------------------------

struct EntityLogDBTags {
  std::string Subject;
  std::string SubjectType;
  std::string Operation;
  std::string Object;
  std::string ObjectType;
  std::string Data;
  std::string Success;
};

struct EntityLogDBFields {
  std::string ErrInfo;
  std::string Reserved;
};

struct EntityLogWritePara {
  TimePoint Timestamp;
  EntityLogDBTags Tags;
  EntityLogDBFields Fields;
};

struct EntityLogDBTagsWithMultiValues {
  std::vector<std::string> Subject;
  std::vector<std::string> SubjectType;
  std::vector<std::string> Operation;
  std::vector<std::string> Object;
  std::vector<std::string> ObjectType;
  std::vector<std::string> Data;
  std::vector<std::string> Success;
};

// ---- query parameters -----------------------------------------------------------------------

// Tags with an empty value set no condition. Field empty reads every field. With WithPage and a
// positive PageSize, the query reads PageSize points from PageNumber * PageSize on (a negative
// page number reads the first PageSize).
template <class TagsT>
struct LogFindPara {
  TimePoint StartTime;
  TimePoint StopTime;
  TagsT Tags;
  std::string Field;
  bool WithRegex = false;
  bool WithPage = false;
  std::int64_t PageSize = 0;
  std::int64_t PageNumber = 0;
};

template <class TagsT>
struct LogCountPara {
  TimePoint StartTime;
  TimePoint StopTime;
  TagsT Tags;
};

using APILogFindPara = LogFindPara<APILogDBTags>;
using EntityLogFindPara = LogFindPara<EntityLogDBTags>;
using APILogComplexFindPara = LogFindPara<APILogDBTagsWithMultiValues>;
using EntityLogComplexFindPara = LogFindPara<EntityLogDBTagsWithMultiValues>;
using APILogCountPara = LogCountPara<APILogDBTags>;
using EntityLogCountPara = LogCountPara<EntityLogDBTags>;
using APILogComplexCountPara = LogCountPara<APILogDBTagsWithMultiValues>;
using EntityLogComplexCountPara = LogCountPara<EntityLogDBTagsWithMultiValues>;

// The result of a count: the entries in the range and their rate over it. A range of zero length
// gives rates that are not finite.
struct Statistic {
  std::uint64_t TotalVisits = 0;
  struct {
    double VisitsPerHour = 0;
    double VisitsPerMinute = 0;
    double VisitsPerSecond = 0;
  } Frequency;
};

// ---- the seven operation kinds --------------------------------------------------------------
// Each operation opens its collection (created with the log collection options when missing).
// A logger without StructuredEnable fails every write with "log write failed, db for logger is
// not successfully init or not enabled" and every find or count with "log query failed, ...".
// A range whose start is after its stop reads nothing: an empty result (a zero Statistic).

class TEVStructuredWriter {
 public:
  virtual ~TEVStructuredWriter() = default;
  virtual Result<void> A(TSDatabase& db, const DBIndexes& dbIndexes, const APILogWritePara& entry) = 0;
  virtual Result<void> E(TSDatabase& db, const DBIndexes& dbIndexes, const EntityLogWritePara& entry) = 0;
  // One write of all entries; an empty list succeeds without opening anything.
  virtual Result<void> As(TSDatabase& db, const DBIndexes& dbIndexes, const std::vector<APILogWritePara>& entries) = 0;
  virtual Result<void> Es(TSDatabase& db, const DBIndexes& dbIndexes,
                          const std::vector<EntityLogWritePara>& entries) = 0;
};

// Finds and counts: one operation on API entries, one on entity entries.
template <class R, class APIPara, class EntityPara>
class TEVStructuredQuery {
 public:
  virtual ~TEVStructuredQuery() = default;
  virtual Result<R> A(TSDatabase& db, const DBIndexes& dbIndexes, const APIPara& para) = 0;
  virtual Result<R> E(TSDatabase& db, const DBIndexes& dbIndexes, const EntityPara& para) = 0;
};

using TEVStructuredFinder = TEVStructuredQuery<QueryResult, APILogFindPara, EntityLogFindPara>;
using TEVStructuredComplexFinder = TEVStructuredQuery<QueryResult, APILogComplexFindPara, EntityLogComplexFindPara>;
using TEVStructuredPivotFinder = TEVStructuredQuery<PivotQueryResult, APILogFindPara, EntityLogFindPara>;
using TEVStructuredComplexPivotFinder =
    TEVStructuredQuery<PivotQueryResult, APILogComplexFindPara, EntityLogComplexFindPara>;
using TEVStructuredCounter = TEVStructuredQuery<Statistic, APILogCountPara, EntityLogCountPara>;
using TEVStructuredComplexCounter = TEVStructuredQuery<Statistic, APILogComplexCountPara, EntityLogComplexCountPara>;

// The options a log collection is created with: MongoDB time-series options (time field
// "timestamp", meta field "metadata", granularity "seconds", no expiry, the given indexes) and a
// file-store retention of 60 minutes.
db::tsdb::CollOptions LogCollOptions(const DBIndexes& dbIndexes);

}  // namespace tev::log
