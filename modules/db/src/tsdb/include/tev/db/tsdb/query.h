// Query: what to read from a time-series collection (one field or all, a time range with an
// optional step, tag conditions, order, limit and page), and its JSON form. A plain value for one
// user at a time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tev/db/tsdb/time.h"
#include "tev/util/err.h"

namespace tev::db::tsdb {

// Bits of TimeRange::bitmap.
using QueryType = std::uint8_t;
inline constexpr QueryType QueryLazy = 0;
inline constexpr QueryType QueryFromStart = 1;
inline constexpr QueryType QueryToEnd = 2;
inline constexpr QueryType QueryRange = 3;
inline constexpr QueryType QueryRangeWithStep = 7;
inline constexpr QueryType kStartBit = 1, kStopBit = 2, kStepBit = 4;

struct TimeRange {
  TimePoint start;
  TimePoint stop;
  Nanos step{0};
  QueryType bitmap = QueryLazy;
};

// A tag condition: one value (equal, or matching as a pattern in the regex operations) or a list
// of values (any of them).
using TagValue = std::variant<std::string, std::vector<std::string>>;

struct Query {
  std::string field;  // empty: every field
  TimeRange timeRange;
  std::vector<std::string> tagNames;
  std::vector<TagValue> tagValues;  // parallel to tagNames
  std::string rpName;
  bool desc = false;
  std::uint64_t limit = 0;  // 0: no limit
  std::int64_t page = -1;   // -1: no paging

  Result<void> AddTag(std::string name, TagValue value);
  // For values of open type (JSON, plugin values): a string is one value; anything else, an
  // array included, fails with "tag value only supports 'string' or '[]string' type".
  Result<void> AddTagJSON(std::string name, const nlohmann::json& value);
  // Pairs by position; values beyond the names are ignored.
  Result<void> AddTags(const std::vector<std::string>& names, const std::vector<TagValue>& values);
  // Stops at the first value of another type; the pairs before it stay.
  Result<void> AddTagsJSON(const std::vector<std::string>& names, const std::vector<nlohmann::json>& values);
  Result<void> DeleteTag(const std::string& name);
  Result<void> DeleteTags(const std::vector<std::string>& names);
  void SetField(std::string name) { field = std::move(name); }
  void SetStart(TimePoint t);
  void ResetStart();
  void SetStop(TimePoint t);
  void ResetStop();
  // "15m", "2h", "1d", "30s".
  Result<void> SetStep(std::string_view text);
  void ResetStep();
  Result<void> SetRPName(std::string name);
  Result<void> ResetRPName();
  void SetDesc() { desc = true; }
  void SetLimit(std::uint64_t n) { limit = n; }
  Result<void> SetPage(std::int64_t n);
};

inline Query NewQuery() { return Query{}; }

// The JSON form: keys Field, Start, Stop, Step, TagNames, TagValues, Desc, Limit, Page, RP,
// matched without regard to case, all optional.
Result<Query> NewQueryFromJsonBytes(std::string_view json);

// "7d" -> 604800, "2h" -> 7200; units s, m, h, d.
Result<std::int64_t> timeStringToSeconds(std::string_view text);

}  // namespace tev::db::tsdb
