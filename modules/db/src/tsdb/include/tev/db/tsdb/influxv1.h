// The InfluxDB 1.x provider ("influxdbv1"): a database is an InfluxDB database of the same name
// (created on first connection), a collection is a measurement, retention policies are the
// server's. Reads are InfluxQL statements built from a Query; writes are line protocol.
//
// Every name and value that goes into a statement is quoted in InfluxQL's own way (identifiers in
// double quotes, strings in single quotes, patterns between slashes), so data never changes what a
// statement reads, creates or drops. The statement builders below are pure functions.
//
// A find sends the tag and field key listings and its select statement in one request; the
// statement is made from the keys the collection's last find saw, and sent again on its own only
// when the listings show other keys. Answers are always those of the current keys.
// A plain answer is read in one pass straight into the find's series; anything else (errors,
// partial results, odd shapes) is read from the decoded document, with the same results and texts.
//
// Thread safety: every handle may be used from any thread at once (the HTTP client pools its
// connections); a collection's last-seen keys have a lock of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/tsdb/provider.h"

namespace tev::db::tsdb {

namespace influxql {

// "name" with \, " and line breaks escaped.
std::string Ident(std::string_view name);
// 'text' with \, ' and line breaks escaped.
std::string String(std::string_view text);
// /pattern/ with an unescaped "/" escaped; the pattern itself is left as it is.
std::string Regex(std::string_view pattern);
// "rp"."measurement", or "measurement" when rp is empty.
std::string Source(std::string_view rp, std::string_view measurement);

// The conditions of a query (tags, then time) joined with " and "; empty when there are none.
// Fails on a step.
Result<std::string> WhereClause(const Query& query, bool regex);
// select <fields>, <tag keys> from <source> [where ..] [order by desc ] [limit n [offset m]].
Result<std::string> SelectStatement(const Query& query, const std::vector<std::string>& fields,
                                    const std::vector<std::string>& tagKeys, std::string_view measurement,
                                    bool regex);
// select count("field") from <source> [where ..]; fails without a field.
Result<std::string> CountStatement(const Query& query, std::string_view measurement);

}  // namespace influxql

// A number of an answer: integral values become 64-bit integers, others stay floats; anything
// else is returned unchanged.
nlohmann::json ConvertNumber(const nlohmann::json& v);

// Connects to "http://" + Url with the configuration's user name and password and pings the
// server. With useTimeout every request is limited to 10 seconds, for the provider's lifetime.
Result<dbProviderHandlePtr> NewInfluxDBv1Provider(const DBConf& conf, bool useTimeout);

}  // namespace tev::db::tsdb
