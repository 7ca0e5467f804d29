// The three operation tables a time-series provider implements: one object per provider
// connection (dbProviderHandle), per opened database (dbHandle) and per opened collection
// (collectionHandle). The front end only dispatches to them; a provider is plugged in by
// registering its init function for a DBType with a Registry (tsdb.h), so new backends need no
// change to the front end.
//
// Implementations must be safe for concurrent calls: the front end takes no lock around writes,
// queries, counts or retention-policy calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/point.h"
#include "tev/db/tsdb/query.h"
#include "tev/db/tsdb/result.h"
#include "tev/util/err.h"

namespace tev::db::tsdb {

// Per opened collection. The point arguments are not const: a provider may complete a point
// (the file store stamps a zero time with now) and the caller sees the change.
class collectionHandle {
 public:
  virtual ~collectionHandle() = default;
  virtual Result<void> addDataPoint(Point& point, bool useTimeout) = 0;
  virtual Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) = 0;
  virtual Result<std::uint64_t> countDataPoints(const Query& query, bool useTimeout) = 0;
  virtual Result<std::uint64_t> countDataPointsFromJson(std::string_view json, bool useTimeout);
  virtual Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) = 0;
  // The backend's raw answer to a statement in its own language.
  virtual Result<nlohmann::json> findDataPointsBySyntax(std::string_view statement, bool useTimeout) = 0;
  virtual Result<QueryResult> findDataPointsFromJson(std::string_view json, bool useTimeout);
  virtual Result<QueryResult> findDataPointsWithRegex(const Query& query, bool useTimeout) = 0;
  virtual Result<QueryResult> findDataPointsWithRegexFromJson(std::string_view json, bool useTimeout);
  virtual Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsFromJson(std::string_view json, bool useTimeout);
  virtual Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithRegexFromJson(std::string_view json, bool useTimeout);
  virtual Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool useTimeout) = 0;
  // The *FromJson defaults convert with NewQueryFromJsonBytes (its error is returned before the
  // backend is touched) and call the query form; providers override them where that differs.
};
using collectionHandlePtr = std::shared_ptr<collectionHandle>;

// Per opened database.
class dbHandle {
 public:
  virtual ~dbHandle() = default;
  // Database-level writes; each provider says how the point's Measurement picks the target.
  virtual Result<void> addDataPoint(Point& point, bool useTimeout) = 0;
  virtual Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) = 0;
  virtual Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) = 0;
  // Opens or creates the collection; options may be absent (nullptr).
  virtual Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions* options,
                                                       bool useTimeout) = 0;
  virtual Result<void> deleteCollection(const std::string& name, bool useTimeout) = 0;
  virtual Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) = 0;
  virtual Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool useTimeout) = 0;
  virtual Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool useTimeout) = 0;
};
using dbHandlePtr = std::shared_ptr<dbHandle>;

// Per provider connection (one per DBType, Url and Username).
class dbProviderHandle {
 public:
  virtual ~dbProviderHandle() = default;
  // Opens (and, where the backend needs it, creates) the database.
  virtual Result<dbHandlePtr> ConnectDB(const std::string& name, bool useTimeout) = 0;
  virtual Result<void> DisConnectDB(bool useTimeout) = 0;
  virtual Result<void> DropDB(const std::string& name, bool useTimeout) = 0;
};
using dbProviderHandlePtr = std::shared_ptr<dbProviderHandle>;

// Creates a provider connection from a validated configuration.
using ProviderInit = std::function<Result<dbProviderHandlePtr>(const DBConf& conf, bool useTimeout)>;

}  // namespace tev::db::tsdb
