// How the Prometheus provider reads its server's answers. A query answer is read in one pass when it
// is a plain success: an hour of one series is thousands of [time, "value"] pairs, and a decoded
// document of them cost more than the request. Everything else (errors, warnings, shapes or keys
// that are not the plain ones) is read from the decoded document, which words every message, so
// results and error texts are the same either way.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev/db/tsdb/httpclient.h"
#include "tev/db/tsdb/result.h"
#include "tev/util/err.h"

namespace tev::db::tsdb::promanswer {

struct Series {
  std::string name;
  std::map<std::string, std::string> tags;
  std::vector<std::pair<Time, double>> samples;  // NaN included
};

// The data of a query answer: its type and, for vectors and matrices, its series.
struct Answer {
  std::string type;
  std::vector<Series> series;
};

// A sample value's text as strtod reads it ("0.5", "NaN", "+Inf").
double TextFloat(std::string_view text);

// The data object of a decoded answer; whatever does not fit is skipped.
Answer FromData(const nlohmann::json& data);

// A plain successful answer read in one pass into `out`. False for anything else, which only the
// decoded document reads right (`out` then holds nothing of use).
bool ReadPlain(const std::string& body, Answer& out);

// The decoded answer of an API call, or the server's error as "<type>: <message>".
Result<nlohmann::json> Decode(const http::Response& r);

// The data of a query answer; the server's error, or its warnings, are an error. `selector` is the
// query as the error texts name it.
Result<Answer> ReadQueryAnswer(const http::Response& r, const std::string& selector);

}  // namespace tev::db::tsdb::promanswer
