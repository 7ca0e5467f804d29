/*
 * Turns InfluxDB 1.x JSON answers into query results, error texts and pivot rows. A find enters at
 * FindResult, which first lets the one-pass reader fill the result; failing that, it decodes the
 * body, looks for error texts and passes the series through AppendSeries to ConvertSeries. Lookups
 * such as FirstSeries and Rows hand out references or pointers into the caller's document, which
 * must outlive them.
 */
#include "influxv1_answer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "influxv1_fast_answer.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/time.h"

namespace tev::db::tsdb {

// Whole numbers in int64 range become int64 however they were written: 7 and 7.0 both give 7,
// while 7.5 stays a double. An unsigned value above that range, such as 9223372036854775808,
// becomes a double and may lose low digits. Anything that is not a number passes unchanged.
nlohmann::json ConvertNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds are -2^63, which int64 holds, and 2^63, which it does not, hence >= and <. A cast
    // outside them would be undefined behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return v;
}

namespace influxv1 {

std::string TypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::array: return "[]interface {}";
    case nlohmann::json::value_t::object: return "map[string]interface {}";
    default: return "json.Number";
  }
}

std::optional<std::string> ErrorText(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  // An empty error text counts as no error.
  if (auto e = object.find("error"); e != object.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
    return e->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> AnswerError(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (auto e = ErrorText(answer)) return e;
  if (const auto* rs = ResultsOf(answer)) {
    for (const auto& r : *rs) {
      if (auto e = ErrorText(r)) return e;
    }
  }
  return std::nullopt;
}

const nlohmann::json& FirstResult(const nlohmann::json& answer) {
  // Static, so the reference stays valid after the return; FirstSeriesOf answers nullptr for it
  // because null is not an object.
  static const nlohmann::json kNone;
  const auto* rs = ResultsOf(answer);
  return rs && !rs->empty() ? (*rs)[0] : kNone;
}

const nlohmann::json* FirstSeriesOf(const nlohmann::json& result) {
  if (!result.is_object()) return nullptr;
  auto ss = result.find("series");
  if (ss == result.end() || !ss->is_array() || ss->empty() || !(*ss)[0].is_object()) return nullptr;
  return &(*ss)[0];
}

const nlohmann::json* FirstSeries(const nlohmann::json& answer) { return FirstSeriesOf(FirstResult(answer)); }

const nlohmann::json& Rows(const nlohmann::json& series) {
  static const nlohmann::json kNone = nlohmann::json::array();
  auto v = series.find("values");
  return v != series.end() && v->is_array() ? *v : kNone;
}

const nlohmann::json& Columns(const nlohmann::json& series) {
  static const nlohmann::json kNone = nlohmann::json::array();
  auto v = series.find("columns");
  return v != series.end() && v->is_array() ? *v : kNone;
}


// Columns: time, the fields, then the tag keys.
static Result<void> ConvertSeries(const nlohmann::json& series, std::size_t tagCount, QueryResult& out) {
  const auto& cols = Columns(series);
  if (cols.size() < 1 + tagCount) return Fail("unexpected answer: too few columns");
  // With 5 columns and a tagCount of 2, firstTag is 3: column 0 is the time, 1 and 2 are fields, 3
  // and 4 are tags.
  const std::size_t firstTag = cols.size() - tagCount;
  for (std::size_t i = 1; i < firstTag; ++i) {
    if (!cols[i].is_string()) return Fail("unexpected answer: column name is not text");
    // Leaves alone a field that an earlier series already filled. A field whose cells are all null
    // gets no points, and FindResult drops the empty entry.
    out.Results.try_emplace(cols[i].get<std::string>());
  }
  SeriesAppender append(out);
  const nlohmann::json* lastRow = nullptr;  // the row whose tag cells are the current tags
  for (const auto& row : Rows(series)) {
    if (!row.is_array() || row.size() != cols.size()) return Fail("unexpected answer: row does not match columns");
    if (!row[0].is_string()) return Fail(fmt::format("unexpected answer: time {} is not text", ValueString(row[0])));
    auto t = ParseRFC3339(row[0].get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    // The first row has no predecessor, so tags are set once even when tagCount is 0. Later rows
    // rebuild the map only when a tag cell differs.
    bool sameTags = lastRow != nullptr;
    for (std::size_t i = firstTag; sameTags && i < cols.size(); ++i) sameTags = row[i] == (*lastRow)[i];
    if (!sameTags) {
      std::map<std::string, std::string> tags;
      for (std::size_t i = firstTag; i < cols.size(); ++i) {
        const auto& v = row[i];
        // A null tag is left out of the map, not stored as empty text.
        if (v.is_null()) continue;
        const std::string name = cols[i].is_string() ? cols[i].get<std::string>() : "";
        if (!v.is_string()) {
          return Fail(fmt::format("the value({}) of tag({}) not string type, type is({})", ValueString(v), name,
                                  TypeName(v)));
        }
        tags[name] = v.get<std::string>();
      }
      append.SetTags(std::move(tags));
      lastRow = &row;
    }
    for (std::size_t i = 1; i < firstTag; ++i) {
      if (!row[i].is_null()) append.Add(cols[i].get_ref<const std::string&>(), t->UnixMilli(), ConvertNumber(row[i]));
    }
  }
  return {};
}

// A result without series is a success that adds nothing. The first series that fails ends the
// loop, and `out` keeps what was added before it.
Result<void> AppendSeries(const nlohmann::json& result, std::size_t tagCount, QueryResult& out) {
  if (!result.is_object()) return {};
  auto ss = result.find("series");
  if (ss == result.end() || !ss->is_array()) return {};
  for (const auto& series : *ss) {
    if (auto r = ConvertSeries(series, tagCount, out); !r) return r;
  }
  return {};
}

Result<QueryResult> FindResult(const std::string& body, const FastAnswer* fast, std::size_t index,
                               std::size_t tagCount) {
  QueryResult out = NewQueryResult();
  if (!fast || index >= fast->size() || !fast->AppendSeries(index, tagCount, out)) {
    // The one-pass reader may have added rows before it gave up; without a fresh result they would
    // be added twice.
    out = NewQueryResult();
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (auto e = ErrorText(answer)) return Fail(*e);
    const auto* rs = answer.is_object() ? ResultsOf(answer) : nullptr;
    if (rs && index < rs->size()) {
      // Only the result at `index` is searched, so an error in another statement's result does not
      // fail this one.
      if (auto e = ErrorText((*rs)[index])) return Fail(*e);
      if (auto r = AppendSeries((*rs)[index], tagCount, out); !r) return Fail(r.error());
    }
  }
  std::erase_if(out.Results, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

Result<PivotQueryResult> PivotRows(const nlohmann::json& answer) {
  PivotQueryResult out;
  auto rs = answer.find("results");
  if (rs == answer.end() || !rs->is_array()) return out;
  for (const auto& r : *rs) {
    // The contains test has to come first: operator[] on a const object requires the key to exist.
    if (!r.is_object() || !r.contains("series") || !r["series"].is_array()) continue;
    for (const auto& s : r["series"]) {
      const auto& cols = Columns(s);
      for (const auto& row : Rows(s)) {
        if (!row.is_array()) continue;
        PivotRow pr;
        // A short row fills only the columns it reaches, unlike in ConvertSeries, where a size
        // mismatch is an error. A row of nulls still yields an empty pivot row.
        for (std::size_t i = 0; i < cols.size() && i < row.size(); ++i) {
          if (row[i].is_null() || !cols[i].is_string()) continue;
          pr[cols[i].get<std::string>()] = ConvertNumber(row[i]);
        }
        out.Rows.push_back(std::move(pr));
      }
    }
  }
  return out;
}

}  // namespace influxv1
}  // namespace tev::db::tsdb
