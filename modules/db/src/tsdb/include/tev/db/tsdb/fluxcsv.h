// Flux answers in annotated CSV (the "#datatype", "#group" and "#default" annotations, then one
// header row per table): every data row becomes a record of typed column values. A table with the
// columns "error" and "reference" is the server's error. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tev/db/tsdb/time.h"
#include "tev/util/err.h"

namespace tev::db::tsdb {

struct FluxRecord {
  // Every column but the annotation column: long as 64-bit integer, unsignedLong as unsigned,
  // double as float, boolean, everything else as text (dateTime as the server's RFC 3339 text).
  // An empty cell takes the column's default, or null without one.
  std::map<std::string, nlohmann::json> values;
  std::map<std::string, TimePoint> times;  // the dateTime columns
};

Result<std::vector<FluxRecord>> ParseAnnotatedCSV(std::string_view text);

}  // namespace tev::db::tsdb
