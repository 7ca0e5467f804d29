// The Prometheus provider ("prometheus"): writes go to the server's remote-write receiver (one
// series per point field, named after the field, labelled with the point's tags), reads are
// PromQL through the HTTP query API. Databases and collections are views on the one server.
//
// Label values go into PromQL as quoted strings, and the values of a plain (non-regex) list are
// quoted as regex literals, so data never widens what a query reads or a delete removes. Metric
// and label names must be valid names. The builders below are pure functions.
//
// Thread safety: no mutable state after start; every handle may be used from any thread at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/provider.h"

namespace tev::db::tsdb {

namespace promql {

// "text" with PromQL (Go) string escapes.
std::string String(std::string_view text);
// The text as a regular expression that matches exactly it.
std::string QuoteMeta(std::string_view text);
// The selector of the find operations (regex: tag values are patterns, the field is matched by
// __name__); "{}" becomes {__name__=~".+"}.
Result<std::string> Selector(const Query& query, bool regex);
// field{conditions} for counting; fails without a field.
Result<std::string> CountSelector(const Query& query);

}  // namespace promql

// The remote-write request (protobuf, not yet compressed) for the points; a zero point time is
// `now`. Points without fields are skipped; the first point that cannot be converted fails the
// whole request.
Result<std::string> RemoteWriteRequest(const std::vector<Point>& points, const TimePoint& now);

// Connects to "http://" + Url and reads the server's configuration (10 seconds at most with
// useTimeout).
Result<dbProviderHandlePtr> NewPrometheusProvider(const DBConf& conf, bool useTimeout);

}  // namespace tev::db::tsdb
