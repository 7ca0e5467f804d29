// How the InfluxDB 1.x provider reads the decoded answer of a query: error texts, the first result
// and series of a listing, a find's series, pivot rows. A find's plain answer may be read in one pass
// instead (influxv1_fast_answer.h); FindResult picks the way, with the same results and texts.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tev/db/tsdb/result.h"
#include "tev/util/err.h"

namespace tev::db::tsdb::influxv1 {

class FastAnswer;

// The type names of the messages, as the server's JSON decoder sees values.
std::string TypeName(const nlohmann::json& v);

// The error text of an answer object or of one of its results, if any.
std::optional<std::string> ErrorText(const nlohmann::json& object);

// answer["results"], or null.
template <class Json>
Json* ResultsOf(Json& answer) {
  auto rs = answer.find("results");
  return rs != answer.end() && rs->is_array() ? &*rs : nullptr;
}

// The first error text of an answer, at top level or in any result.
std::optional<std::string> AnswerError(const nlohmann::json& answer);

// results[0], or null.
const nlohmann::json& FirstResult(const nlohmann::json& answer);
// result.series[0], or null.
const nlohmann::json* FirstSeriesOf(const nlohmann::json& result);
// results[0].series[0], or null.
const nlohmann::json* FirstSeries(const nlohmann::json& answer);
// The rows and the column names of a series; empty when absent.
const nlohmann::json& Rows(const nlohmann::json& series);
const nlohmann::json& Columns(const nlohmann::json& series);

// Appends the series of a decoded result to `out`. Columns are the time, the fields, then
// `tagCount` tag keys.
Result<void> AppendSeries(const nlohmann::json& result, std::size_t tagCount, QueryResult& out);

// A find's result of results[index] of an answer body: from `fast` (the body read in one pass, or
// null) when it reads plainly, else from the decoded body.
Result<QueryResult> FindResult(const std::string& body, const FastAnswer* fast, std::size_t index, std::size_t tagCount);

// Pivot rows of every result, series and row; the time stays as the server's text.
Result<PivotQueryResult> PivotRows(const nlohmann::json& answer);

}  // namespace tev::db::tsdb::influxv1
