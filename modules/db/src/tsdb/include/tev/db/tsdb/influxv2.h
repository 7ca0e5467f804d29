// The InfluxDB 2.x provider ("influxdbv2"): a database is a bucket of the same name in the
// configured organisation (created on first connection), a collection is a measurement, the
// bucket's single retention rule is the retention policy. Writes are line protocol, reads are
// Flux statements built from a Query, answered in annotated CSV.
//
// Names and values go into Flux as string or regex literals, never as code. The builders below
// are pure functions.
//
// Thread safety: the provider keeps no mutable state after start. Queries of one collection are
// serialised by the collection's query lock; everything else may run from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/provider.h"

namespace tev::db::tsdb {

namespace flux {

// "text" with \, ", $ and control characters escaped.
std::string String(std::string_view text);
// /pattern/ with an unescaped "/" escaped.
std::string Regex(std::string_view pattern);
// The statement of the find operations (regex: tag values and the field are patterns; pivot:
// fields side by side per time).
Result<std::string> FindStatement(const Query& query, std::string_view bucket, std::string_view measurement,
                                  bool regex, bool pivot);
// The distinct field names of the measurement in the query's time range.
Result<std::string> FieldListing(const Query& query, std::string_view bucket, std::string_view measurement);
// The number of points of the query's field; fails without one.
Result<std::string> CountStatement(const Query& query, std::string_view bucket, std::string_view measurement);
// The delete predicate of a measurement.
std::string MeasurementPredicate(std::string_view measurement);
// The JSON body of a query request: the Flux text, answered in annotated CSV.
std::string QueryBody(std::string_view text);

}  // namespace flux

// Connects to "http://" + Url with the configuration's Token and Organization and pings the
// server (10 seconds at most).
Result<dbProviderHandlePtr> NewInfluxDBv2Provider(const DBConf& conf, bool useTimeout);

}  // namespace tev::db::tsdb
