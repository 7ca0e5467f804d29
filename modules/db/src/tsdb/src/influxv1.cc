/*
 * Stores and reads time series on an InfluxDB 1.x server over HTTP, writing points as line
 * protocol and reading them with InfluxQL statements. A provider hands out databases and these
 * hand out collections, all sharing one Conn. A find lists the measurement's tag and field keys,
 * builds a select with the tag keys as its last columns, and relies on that order to split each
 * answer row into time, fields and tags. Plain answers are read in one pass by FastAnswer;
 * whatever it declines is decoded as a JSON document, which also supplies the error texts.
 */
#include "tev/db/tsdb/influxv1.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include "influxv1_answer.h"
#include "jsonscan.h"
#include "tev/db/tsdb/httpclient.h"
#include "tev/db/tsdb/lineprotocol.h"
#include "tev/util/gotext.h"

namespace tev::db::tsdb {

namespace influxql {
namespace {

// InfluxQL string and identifier escapes: \\, \n and the quote.
std::string Quoted(std::string_view text, char quote) {
  // The backslash is escaped along with the quote, since a text ending in a backslash would
  // otherwise escape the closing quote. With ' as the quote, it's becomes 'it\'s', while a double
  // quote inside it passes unchanged.
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string TagCondition(const std::string& name, const std::string& value, bool regex) {
  // For the tag host and the value a this gives "host" = 'a', or "host" =~ /a/ for a regex.
  return Ident(name) + (regex ? " =~ " + Regex(value) : " = " + String(value));
}

Result<void> CheckPaging(const Query& q) {
  // A negative page means that no page is asked for. A page of 0 or more needs a limit, because
  // the offset is the page times the limit.
  if (q.limit == 0 && q.page >= 0) return Fail("do not specify how many data points will show in one page");
  return {};
}

}  // namespace

std::string Ident(std::string_view name) { return Quoted(name, '"'); }

std::string String(std::string_view text) { return Quoted(text, '\''); }

std::string Regex(std::string_view pattern) {
  std::string out = "/";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A backslash and the character after it are consumed together, so \/ stays \/ and its slash
    // is not escaped a second time, which would end the literal early. A bare a/b becomes /a\/b/.
    if (c == '\\') {
      out += '\\';
      // An escape stays as written; a lone trailing backslash would swallow the closing slash.
      out += i + 1 < pattern.size() ? pattern[++i] : '\\';
    } else if (c == '/') {
      out += "\\/";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '/';
  return out;
}

std::string Source(std::string_view rp, std::string_view measurement) {
  // Without a retention policy the server uses the database's default one. With rp and cpu the
  // source reads "rp"."cpu".
  return rp.empty() ? Ident(measurement) : Ident(rp) + "." + Ident(measurement);
}

Result<std::string> WhereClause(const Query& query, bool regex) {
  std::vector<std::string> conds;
  // Names and values are paired by position, and the pairing stops at the shorter of the two
  // lists.
  for (std::size_t i = 0; i < query.tagNames.size() && i < query.tagValues.size(); ++i) {
    const std::string& name = query.tagNames[i];
    if (const auto* one = std::get_if<std::string>(&query.tagValues[i])) {
      conds.push_back(TagCondition(name, *one, regex));
    } else {
      std::vector<std::string> any;
      // Several values for one tag are alternatives. The parentheses keep them together, because
      // "and" binds tighter than "or": ("host" = 'a' or "host" = 'b') and time >= 5.
      for (const auto& v : std::get<std::vector<std::string>>(query.tagValues[i])) {
        any.push_back(TagCondition(name, v, regex));
      }
      conds.push_back("(" + fmt::format("{}", fmt::join(any, " or ")) + ")");
    }
  }
  const auto& tr = query.timeRange;
  if (tr.bitmap & kStepBit) return Fail("influxdbv1 do not support set step option in query");
  // A bare integer compared with time is read as nanoseconds since the epoch. Both ends are
  // inclusive, and each is added only when its bit is set.
  if (tr.bitmap & kStartBit) conds.push_back("time >= " + std::to_string(tr.start.UnixNano()));
  if (tr.bitmap & kStopBit) conds.push_back("time <= " + std::to_string(tr.stop.UnixNano()));
  // With no tags and no time range this is an empty text, and the statement builders then leave
  // out the word "where".
  return fmt::format("{}", fmt::join(conds, " and "));
}

Result<std::string> SelectStatement(const Query& query, const std::vector<std::string>& fields,
                                    const std::vector<std::string>& tagKeys, std::string_view measurement,
                                    bool regex) {
  // The conditions and the paging are checked before any text is built, so a call with empty field
  // and key lists can serve as a check of the query alone, as selectAnswer does.
  auto where = WhereClause(query, regex);
  if (!where) return Fail(where.error());
  if (auto r = CheckPaging(query); !r) return Fail(r.error());
  std::string s = "select ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ", ";
    s += regex ? Regex(fields[i]) : Ident(fields[i]);
  }
  // Tag keys must come after the fields: the readers of the answer take the last tagKeys.size()
  // columns as tags. The server itself puts time in front.
  for (const auto& k : tagKeys) s += ", " + Ident(k);
  s += " from " + Source(query.rpName, measurement);
  if (!where->empty()) s += " where " + *where;
  if (query.desc) s += " order by desc ";
  if (query.limit != 0) {
    s += fmt::format(" limit {}", query.limit);
    // Pages count from zero, so page 2 with a limit of 50 gives offset 100. The product is
    // computed in 64 bits.
    if (query.page >= 0) s += fmt::format(" offset {}", static_cast<std::uint64_t>(query.page) * query.limit);
  }
  return s;
}

Result<std::string> CountStatement(const Query& query, std::string_view measurement) {
  // Exactly one field is counted, so a row of the answer is the time followed by one count;
  // countDataPoints reads the count at index 1. Paging and order in the query are not used here.
  if (query.field.empty()) return Fail("must specify a field");
  auto where = WhereClause(query, false);
  if (!where) return Fail(where.error());
  std::string s = "select count(" + Ident(query.field) + ") from " + Source(query.rpName, measurement);
  if (!where->empty()) s += " where " + *where;
  return s;
}

}  // namespace influxql

// Brings numbers to int64 where that loses nothing: 3.0 becomes 3, while 2.5 stays a double.
// Values that are not numbers come back unchanged, so callers can pass any cell.
nlohmann::json ConvertNumber(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 9223372036854775808, would turn negative
    // in the cast, so it becomes a double instead.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds are -2^63, included, and 2^63, excluded, which are exactly the doubles that fit
    // int64. Casting one outside them would be undefined behaviour; such values stay doubles.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  return v;
}

namespace {

// Applies when the provider is created with useTimeout; otherwise requests get a timeout of zero.
constexpr std::chrono::seconds kTimeout{10};

// The type names of the messages, as the server's JSON decoder sees values.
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

// The error text of an answer object or of one of its results, if any.
std::optional<std::string> ErrorText(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  // An empty error text counts as no error.
  if (auto e = object.find("error"); e != object.end() && e->is_string() && !e->get_ref<const std::string&>().empty()) {
    return e->get<std::string>();
  }
  return std::nullopt;
}

// answer["results"], or null.
template <class Json>
Json* ResultsOf(Json& answer) {
  // A template so that const and mutable documents both work; selectAnswer needs the mutable form
  // to move a result out of the answer. find on a value that is not an object gives end(), hence
  // null.
  auto rs = answer.find("results");
  return rs != answer.end() && rs->is_array() ? &*rs : nullptr;
}

// The first error text of an answer, at top level or in any result.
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

// results[0], or null.
const nlohmann::json& FirstResult(const nlohmann::json& answer) {
  // The static null lets the function return a reference when there is no result. Otherwise the
  // reference points into the answer, which must outlive it.
  static const nlohmann::json kNone;
  const auto* rs = ResultsOf(answer);
  return rs && !rs->empty() ? (*rs)[0] : kNone;
}

// result.series[0], or null.
const nlohmann::json* FirstSeriesOf(const nlohmann::json& result) {
  if (!result.is_object()) return nullptr;
  auto ss = result.find("series");
  if (ss == result.end() || !ss->is_array() || ss->empty() || !(*ss)[0].is_object()) return nullptr;
  return &(*ss)[0];
}

// results[0].series[0], or null.
const nlohmann::json* FirstSeries(const nlohmann::json& answer) { return FirstSeriesOf(FirstResult(answer)); }

const nlohmann::json& Rows(const nlohmann::json& series) {
  // A series without a values array reads as one with no rows, so callers can loop without a check
  // of their own.
  static const nlohmann::json kNone = nlohmann::json::array();
  auto v = series.find("values");
  return v != series.end() && v->is_array() ? *v : kNone;
}

const nlohmann::json& Columns(const nlohmann::json& series) {
  static const nlohmann::json kNone = nlohmann::json::array();
  auto v = series.find("columns");
  return v != series.end() && v->is_array() ? *v : kNone;
}

}  // namespace

namespace influxv1 {

// Columns: time, the fields, then the tag keys.
static Result<void> ConvertSeries(const nlohmann::json& series, std::size_t tagCount, QueryResult& out) {
  const auto& cols = Columns(series);
  if (cols.size() < 1 + tagCount) return Fail("unexpected answer: too few columns");
  // With the columns time, usage, load, host and one tag key, firstTag is 3: columns 1 and 2 are
  // fields and column 3 is the tag.
  const std::size_t firstTag = cols.size() - tagCount;
  for (std::size_t i = 1; i < firstTag; ++i) {
    if (!cols[i].is_string()) return Fail("unexpected answer: column name is not text");
    // Each field column gets an entry before its cells are read. A column whose cells are all null
    // leaves an empty entry, which the callers erase once all series are in.
    out.Results.try_emplace(cols[i].get<std::string>());
  }
  SeriesAppender append(out);
  const nlohmann::json* lastRow = nullptr;  // the row whose tag cells are the current tags
  for (const auto& row : Rows(series)) {
    if (!row.is_array() || row.size() != cols.size()) return Fail("unexpected answer: row does not match columns");
    if (!row[0].is_string()) return Fail(fmt::format("unexpected answer: time {} is not text", ValueString(row[0])));
    auto t = ParseRFC3339(row[0].get_ref<const std::string&>());
    if (!t) return Fail(t.error());
    // Building a tag map for each row would be costly, so the tag cells are compared with those of
    // the row that set the current tags, and a new map is made only on a difference or for the
    // first row.
    bool sameTags = lastRow != nullptr;
    for (std::size_t i = firstTag; sameTags && i < cols.size(); ++i) sameTags = row[i] == (*lastRow)[i];
    if (!sameTags) {
      std::map<std::string, std::string> tags;
      for (std::size_t i = firstTag; i < cols.size(); ++i) {
        const auto& v = row[i];
        // A null cell means that the point lacks this tag, so the tag is left out rather than
        // stored as an empty text.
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
      // A null cell means that the point has no value for this field, so nothing is added. Times
      // are kept in milliseconds; a finer part of the server's time is dropped.
      if (!row[i].is_null()) append.Add(cols[i].get_ref<const std::string&>(), t->UnixMilli(), ConvertNumber(row[i]));
    }
  }
  return {};
}

// A result without series is an empty success, as the server sends none when nothing matches. On
// failure, out may already hold part of the data.
Result<void> AppendSeries(const nlohmann::json& result, std::size_t tagCount, QueryResult& out) {
  if (!result.is_object()) return {};
  auto ss = result.find("series");
  if (ss == result.end() || !ss->is_array()) return {};
  for (const auto& series : *ss) {
    if (auto r = ConvertSeries(series, tagCount, out); !r) return r;
  }
  return {};
}

// False means that the body is not of the plain form this reader covers, not that the answer is an
// error. What was gathered by then is incomplete, and the caller has to decode the body in full.
bool FastAnswer::Read(const std::string& body) {
  // Texts are shorter than the body, and a cell of a row takes some ten bytes of it: room made
  // once instead of grown (and copied) step by step.
  text_.reserve(body.size());
  cells_.reserve(body.size() / 8);
  return jsonscan::SaxParse(body, *this) && hasResults_;
}

bool FastAnswer::null() { return scalar(Cell()); }

bool FastAnswer::boolean(bool v) {
  Cell c;
  c.kind = Kind::Bool;
  c.b = v;
  return scalar(c);
}

bool FastAnswer::number_integer(number_integer_t v) {
  Cell c;
  c.kind = Kind::Int;
  c.i = v;
  return scalar(c);
}

bool FastAnswer::number_unsigned(number_unsigned_t v) {
  Cell c;
  c.kind = Kind::Uint;
  c.u = v;
  return scalar(c);
}

bool FastAnswer::number_float(number_float_t v, const string_t&) {
  Cell c;
  c.kind = Kind::Float;
  c.d = v;
  return scalar(c);
}

bool FastAnswer::string(string_t& v) {
  Cell c;
  c.kind = Kind::Text;
  // Cell texts share one buffer, and a cell keeps an offset and a length. Growing the buffer moves
  // its memory but leaves these valid, which a pointer would not be.
  c.text.off = static_cast<std::uint32_t>(text_.size());
  c.text.len = static_cast<std::uint32_t>(v.size());
  // Offsets are 32 bits wide, so a body whose texts together pass that range is left to the
  // decoded document.
  if (text_.size() + v.size() > UINT32_MAX) return false;
  const Role top = stack_.empty() ? Role::Root : stack_.back();
  if (top == Role::Row) {
    text_ += v;
    return scalar(c);
  }
  // Names are kept as texts of their own.
  if (top == Role::Series && key_ == "name") {
    Series& s = results_.back().series.back();
    // A second name in the same series is declined, because the decoded document would keep the
    // last one and the two readings could differ.
    if (s.hasName) return false;
    s.hasName = true;
    s.name = v;
    return true;
  }
  if (top == Role::Columns) {
    results_.back().series.back().columns.push_back(v);
    return true;
  }
  text_ += v;
  return scalar(c);
}

bool FastAnswer::key(string_t& k) {
  // The key is used by the value that follows it. Inside arrays it is stale, and there the role on
  // top of the stack decides instead.
  key_ = k;
  return true;
}

bool FastAnswer::start_object(std::size_t) {
  if (stack_.empty()) {
    stack_.push_back(Role::Root);
    return true;
  }
  // An object is accepted as an element of the results or of a series list. It is appended empty,
  // and later callbacks fill it through back(), so the newest element is the one being read.
  switch (stack_.back()) {
    case Role::Results:
      results_.emplace_back();
      stack_.push_back(Role::Result);
      return true;
    case Role::SeriesList:
      results_.back().series.emplace_back();
      stack_.push_back(Role::Series);
      return true;
    default: return false;  // tags, messages, objects as cells
  }
}

bool FastAnswer::start_array(std::size_t) {
  if (stack_.empty()) return false;
  // Points at the flag of the array about to open, so the check for a repeated key can be written
  // once for all four arrays.
  bool* seen = nullptr;
  Role role{};
  switch (stack_.back()) {
    case Role::Root:
      if (key_ != "results") return false;
      seen = &hasResults_, role = Role::Results;
      break;
    case Role::Result:
      if (key_ != "series") return false;
      seen = &results_.back().hasSeries, role = Role::SeriesList;
      break;
    case Role::Series:
      if (key_ == "columns") {
        seen = &results_.back().series.back().hasColumns, role = Role::Columns;
      } else if (key_ == "values") {
        seen = &results_.back().series.back().hasValues, role = Role::Values;
      } else {
        return false;
      }
      break;
    case Role::Values:
      // A row records where its cells start and counts them as they arrive. After one row of three
      // cells, the next starts at 3. The cells stay contiguous because an array or object inside a
      // row is declined.
      results_.back().series.back().rows.push_back({cells_.size(), 0});
      stack_.push_back(Role::Row);
      return true;
    default: return false;
  }
  // A repeated key: the decoded document keeps the last one.
  if (*seen) return false;
  *seen = true;
  stack_.push_back(role);
  return true;
}

bool FastAnswer::close() {
  // An accepted object or array pushed exactly one role when it opened, so one pop returns to the
  // enclosing role.
  stack_.pop_back();
  return true;
}

// Files a plain value by its place: a cell in a row, or the statement's number in a result.
// Elsewhere it is declined, and that includes an "error" text at either level, so an answer read
// successfully carries no error. selectAnswer relies on this.
bool FastAnswer::scalar(Cell c) {
  if (stack_.empty()) return false;
  switch (stack_.back()) {
    case Role::Row:
      cells_.push_back(c);
      ++results_.back().series.back().rows.back().count;
      return true;
    case Role::Result: {
      // Anything but the statement's number (an error, a partial mark) is for the decoded document.
      ResultData& r = results_.back();
      if (key_ != "statement_id" || r.hasId) return false;
      r.hasId = true;
      r.id = c;
      return true;
    }
    default: return false;
  }
}

nlohmann::json FastAnswer::Json(const Cell& c) const {
  switch (c.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return c.b;
    case Kind::Int: return c.i;
    case Kind::Uint: return c.u;
    case Kind::Float: return c.d;
    case Kind::Text: return std::string(Text(c));
  }
  return nullptr;
}

// Rebuilds one result in the shape the full decoder would give, leaving out keys that were not in
// the body, so code written for decoded documents can read it.
nlohmann::json FastAnswer::Document(std::size_t i) const {
  const ResultData& r = results_[i];
  nlohmann::json out = nlohmann::json::object();
  if (r.hasId) out["statement_id"] = Json(r.id);
  if (!r.hasSeries) return out;
  nlohmann::json& series = out["series"] = nlohmann::json::array();
  for (const Series& s : r.series) {
    nlohmann::json one = nlohmann::json::object();
    if (s.hasName) one["name"] = s.name;
    if (s.hasColumns) one["columns"] = s.columns;
    if (s.hasValues) {
      nlohmann::json& values = one["values"] = nlohmann::json::array();
      for (const Row& row : s.rows) {
        nlohmann::json cells = nlohmann::json::array();
        for (std::size_t k = 0; k < row.count; ++k) cells.push_back(Json(cells_[row.first + k]));
        values.push_back(std::move(cells));
      }
    }
    series.push_back(std::move(one));
  }
  return out;
}

// The counterpart of ConvertSeries over the stored cells. It names no error: on anything
// unexpected it returns false, with out possibly half filled, and FindResult then starts again
// from the body.
bool FastAnswer::AppendSeries(std::size_t i, std::size_t tagCount, QueryResult& out) const {
  for (const Series& s : results_[i].series) {
    const auto& cols = s.columns;
    if (cols.size() < 1 + tagCount) return false;
    const std::size_t firstTag = cols.size() - tagCount;
    for (std::size_t k = 1; k < firstTag; ++k) out.Results.try_emplace(cols[k]);
    SeriesAppender append(out);
    const Cell* last = nullptr;  // the row whose tag cells are the current tags
    for (const Row& row : s.rows) {
      // A row of the wrong length is declined before its cells are addressed, since column indexes
      // would run into the next row or past the end.
      if (row.count != cols.size()) return false;
      const Cell* cells = &cells_[row.first];
      if (cells[0].kind != Kind::Text) return false;
      auto t = ParseRFC3339(Text(cells[0]));
      if (!t) return false;
      bool sameTags = last != nullptr;
      for (std::size_t k = firstTag; sameTags && k < cols.size(); ++k) {
        const Cell &a = cells[k], &b = last[k];
        // The kinds are compared as well as the texts, so a null cell never passes for an empty
        // text.
        sameTags = IsTagCell(a) && a.kind == b.kind && Text(a) == Text(b);
      }
      if (!sameTags) {
        std::map<std::string, std::string> tags;
        for (std::size_t k = firstTag; k < cols.size(); ++k) {
          if (cells[k].kind == Kind::Null) continue;
          if (cells[k].kind != Kind::Text) return false;
          tags[cols[k]] = std::string(Text(cells[k]));
        }
        append.SetTags(std::move(tags));
        last = cells;
      }
      for (std::size_t k = 1; k < firstTag; ++k) {
        if (cells[k].kind != Kind::Null) append.Add(cols[k], t->UnixMilli(), ConvertNumber(Json(cells[k])));
      }
    }
  }
  return true;
}

Result<QueryResult> FindResult(const std::string& body, const FastAnswer* fast, std::size_t index,
                               std::size_t tagCount) {
  QueryResult out = NewQueryResult();
  if (!fast || index >= fast->size() || !fast->AppendSeries(index, tagCount, out)) {
    // A declined fast read may have left some series in out, so it starts empty again; otherwise
    // their points would appear twice. The second reading, from the decoded document, produces the
    // exact error texts.
    out = NewQueryResult();
    const auto answer = nlohmann::json::parse(body, nullptr, false);
    if (auto e = ErrorText(answer)) return Fail(*e);
    const auto* rs = answer.is_object() ? ResultsOf(answer) : nullptr;
    if (rs && index < rs->size()) {
      if (auto e = ErrorText((*rs)[index])) return Fail(*e);
      if (auto r = AppendSeries((*rs)[index], tagCount, out); !r) return Fail(r.error());
    }
  }
  // A field that received no points is dropped, whichever of the two readings produced it.
  std::erase_if(out.Results, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

}  // namespace influxv1

namespace {

// The shared connection of a provider and all its databases and collections.
class Conn {
 public:
  // The url comes without a scheme, since one is put in front of it here. A timeout of zero tells
  // the client to wait without limit.
  Conn(const std::string& url, const std::string& user, const std::string& password, bool useTimeout)
      : client_("http://" + url, user, password),
        timeout_(useTimeout ? std::chrono::milliseconds(kTimeout) : std::chrono::milliseconds(0)) {}

  Result<void> Ping() const {
    auto r = client_.Do({.method = "GET", .path = "/ping", .timeout = timeout_});
    if (!r) return Fail(fmt::format("ping influx failed: {}", r.error().message()));
    // The server answers a ping with 204 and no content, so any other status, 200 included, is a
    // failure.
    if (r->status != 204) return Fail(fmt::format("ping influx failed: {}", StatusText(*r)));
    return {};
  }

  // The decoded answer; errors inside it are the caller's to examine.
  Result<nlohmann::json> Query(std::string_view statement, std::string_view db) const {
    auto r = Send(statement, db);
    if (!r) return Fail(r.error());
    return Decode(*r);
  }

  // The answer as received.
  Result<http::Response> Send(std::string_view statement, std::string_view db) const {
    // The statement travels in the form body, so its length is not bound by what a URL may hold.
    // The db field is left out for statements that concern the whole server, such as "show
    // databases".
    std::vector<std::pair<std::string, std::string>> form{{"q", std::string(statement)}};
    if (!db.empty()) form.emplace_back("db", std::string(db));
    return client_.Do({.method = "POST",
                       .path = "/query",
                       .headers = {"Content-Type: application/x-www-form-urlencoded"},
                       .body = http::Form(form),
                       .timeout = timeout_});
  }

  // Separates answers that can be examined from those that cannot. A 400 with {"error":"x"} is
  // still returned as a document, so the caller can report x; a 400 without an error text fails
  // here with its status.
  static Result<nlohmann::json> Decode(const http::Response& r) {
    auto answer = nlohmann::json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return Fail(fmt::format("unable to decode json: received status code {} err: {}", r.status,
                              util::TrimSpace(r.body)));
    }
    if ((r.status < 200 || r.status >= 300) && !AnswerError(answer)) {
      return Fail(fmt::format("received status code {} from server", r.status));
    }
    return answer;
  }

  // Query, with an error stated in the answer returned as the error (prefixed when `wrap` is set).
  Result<nlohmann::json> Examined(std::string_view statement, std::string_view db, const char* wrap = nullptr) const {
    auto answer = Query(statement, db);
    if (!answer) return answer;
    if (auto e = AnswerError(*answer)) {
      // wrap is a format string with one {} for the server's error text. As it is not a
      // compile-time constant, fmt needs it marked as a runtime format.
      return Fail(wrap ? fmt::format(fmt::runtime(wrap), *e) : *e);
    }
    return answer;
  }

  // The names go into the URL and are escaped for it. Without a retention policy the server writes
  // to the default one.
  Result<void> Write(std::string_view db, std::string_view rp, std::string body) const {
    std::string path = "/write?db=" + http::Escape(db);
    if (!rp.empty()) path += "&rp=" + http::Escape(rp);
    auto r = client_.Do({.method = "POST",
                         .path = std::move(path),
                         .headers = {"Content-Type: text/plain; charset=utf-8"},
                         .body = std::move(body),
                         .timeout = timeout_});
    if (!r) return Fail(r.error());
    // Any 2xx status means that the points were accepted; a write answer has no document to
    // examine.
    if (r->status >= 200 && r->status < 300) return {};
    return Fail(StatusText(*r));
  }

 private:
  // Picks the most telling message available: the "error" text of a JSON object, then the trimmed
  // body, then the bare status code.
  static std::string StatusText(const http::Response& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object()) {
      if (auto e = body.find("error"); e != body.end() && e->is_string()) return e->get<std::string>();
    }
    const std::string text = util::TrimSpace(r.body);
    return text.empty() ? fmt::format("received status code {} from server", r.status)
                        : fmt::format("received status code {} from server: {}", r.status, text);
  }

  http::Client client_;
  const std::chrono::milliseconds timeout_;
};
using ConnPtr = std::shared_ptr<const Conn>;

// Duration literals cannot be quoted; anything else would be read as more statement.
Result<void> CheckDuration(const std::string& text) {
  // Accepts inf or a run of numbers with units, in either case of letters. 1h30m passes, while an
  // empty text, 90 without a unit or 1h followed by a space and more text does not.
  static const re2::RE2 kDuration("(?i)inf|([0-9]+(ns|u|µ|ms|s|m|h|d|w))+");
  if (!re2::RE2::FullMatch(text, kDuration)) return Fail(fmt::format("invalid duration {}", util::Quote(text)));
  return {};
}

Result<void> WritePoints(const Conn& conn, const std::string& db, const std::vector<Point>& points,
                         const std::string* measurement) {
  // An empty list succeeds without sending a request, and this also makes front() below valid.
  if (points.empty()) return {};
  auto body = LineProtocolBody(points, measurement);
  if (!body) return Fail(body.error());
  // One request names one retention policy, and the first point's name is used for the whole
  // batch.
  return conn.Write(db, points.front().RPName, std::move(*body));
}

// Pivot rows of every result, series and row; the time stays as the server's text.
Result<PivotQueryResult> PivotRows(const nlohmann::json& answer) {
  PivotQueryResult out;
  auto rs = answer.find("results");
  if (rs == answer.end() || !rs->is_array()) return out;
  for (const auto& r : *rs) {
    if (!r.is_object() || !r.contains("series") || !r["series"].is_array()) continue;
    for (const auto& s : r["series"]) {
      const auto& cols = Columns(s);
      for (const auto& row : Rows(s)) {
        if (!row.is_array()) continue;
        PivotRow pr;
        for (std::size_t i = 0; i < cols.size() && i < row.size(); ++i) {
          // Null cells leave their key out of the row. For the columns time, usage, host and the
          // row "t", 3.0, null, the result has time "t" and usage 3.
          if (row[i].is_null() || !cols[i].is_string()) continue;
          pr[cols[i].get<std::string>()] = ConvertNumber(row[i]);
        }
        out.Rows.push_back(std::move(pr));
      }
    }
  }
  return out;
}

// Reads and writes one measurement of one database. The finds may run at the same time on one
// object: the state they change is the key cache, which has its own mutex.
class V1Collection final : public collectionHandle {
 public:
  V1Collection(ConnPtr conn, std::string db, std::string measurement)
      : conn_(std::move(conn)), db_(std::move(db)), measurement_(std::move(measurement)) {}

  Result<void> addDataPoint(Point& point, bool) override {
    return WritePoints(*conn_, db_, std::vector<Point>{point}, &measurement_);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool) override {
    return WritePoints(*conn_, db_, points, &measurement_);
  }

  Result<std::uint64_t> countDataPoints(const Query& query, bool) override {
    auto statement = influxql::CountStatement(query, measurement_);
    if (!statement) return Fail(statement.error());
    auto answer = conn_->Examined(*statement, db_);
    if (!answer) return Fail(answer.error());
    const nlohmann::json* s = FirstSeries(*answer);
    // The server sends no series when nothing matches, so a missing row is a count of zero, not an
    // error.
    if (!s || Rows(*s).empty()) return 0;
    const auto& row = Rows(*s)[0];
    if (!row.is_array() || row.size() < 2) return 0;
    const auto& v = row[1];
    if (!v.is_number()) return Fail(fmt::format("query result({}) is not json.Number type", ValueString(v)));
    const double d = v.get<double>();
    // A negative or non-finite number has no uint64 form, and the cast below would be undefined
    // for it, so it is refused first.
    if (d < 0 || !std::isfinite(d)) return Fail(fmt::format("query result({}) change to float64 failed, err(out of range)", ValueString(v)));
    return static_cast<std::uint64_t>(d);
  }

  Result<QueryResult> findDataPoints(const Query& query, bool) override { return find(query, false); }
  Result<QueryResult> findDataPointsWithRegex(const Query& query, bool) override { return find(query, true); }
  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool) override { return findPivot(query, false); }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool) override {
    return findPivot(query, true);
  }

  Result<nlohmann::json> findDataPointsBySyntax(std::string_view statement, bool) override {
    // Returns the answer document as it came, with any error text still inside for the caller to
    // read; the pivot form below turns such a text into a failure.
    return conn_->Query(statement, db_);
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool) override {
    auto answer = conn_->Examined(statement, db_);
    if (!answer) return Fail(answer.error());
    return PivotRows(*answer);
  }

 private:
  std::string tagKeysStatement() const {
    return "show tag keys on " + influxql::Ident(db_) + " from " + influxql::Ident(measurement_);
  }
  // Fields are listed for one retention policy, which is why the remembered keys are filed under
  // the policy's name. The tag listing names no policy.
  std::string fieldKeysStatement(const std::string& rp) const {
    return "show field keys on " + influxql::Ident(db_) + " from " + influxql::Source(rp, measurement_);
  }

  // The tag names: every value of every row of the first series of a listing's result.
  static Result<std::vector<std::string>> tagKeys(const nlohmann::json& result) {
    // A measurement that the server does not know yields no series, hence an empty list. The rows
    // ["host"], ["region"] give host and region.
    std::vector<std::string> keys;
    const nlohmann::json* s = FirstSeriesOf(result);
    if (!s) return keys;
    for (const auto& row : Rows(*s)) {
      if (!row.is_array()) continue;
      for (const auto& v : row) {
        if (!v.is_string()) return Fail(fmt::format("tag change to string type failed, type is({})", TypeName(v)));
        keys.push_back(v.get<std::string>());
      }
    }
    return keys;
  }

  // The field names: the first column of every row of the first series of a listing's result.
  static Result<std::vector<std::string>> fieldKeys(const nlohmann::json& result) {
    std::vector<std::string> keys;
    const nlohmann::json* s = FirstSeriesOf(result);
    if (!s) return keys;
    for (const auto& row : Rows(*s)) {
      // A row holds the field's name and then its type; only the name is needed to build the
      // select.
      if (!row.is_array() || row.empty()) continue;
      if (!row[0].is_string()) {
        return Fail(fmt::format("field change to string type failed, type is({})", TypeName(row[0])));
      }
      keys.push_back(row[0].get<std::string>());
    }
    return keys;
  }

  // A listing sent on its own, examined.
  Result<std::vector<std::string>> listKeys(const std::string& statement,
                                            Result<std::vector<std::string>> (*keys)(const nlohmann::json&)) const {
    auto answer = conn_->Examined(statement, db_);
    if (!answer) return Fail(answer.error());
    return keys(FirstResult(*answer));
  }

  struct Keys {
    std::vector<std::string> tags, fields;
    bool operator==(const Keys&) const = default;
  };

  // The fields to select given the measurement's field keys; none when the answer is known to be
  // empty.
  static std::optional<std::vector<std::string>> selectedFields(const Query& query, bool regex,
                                                                std::vector<std::string> all) {
    // No field keys means that the measurement has nothing to select, and a plain field name
    // missing from the list cannot match. In both cases the find is empty without asking the
    // server.
    if (all.empty()) return std::nullopt;
    if (regex || query.field.empty()) return all;
    if (std::find(all.begin(), all.end(), query.field) == all.end()) return std::nullopt;
    return std::vector<std::string>{query.field};
  }

  // The select statement for the keys; none when the answer is known to be empty.
  static Result<std::optional<std::string>> selectFor(const Query& query, bool regex, const Keys& keys,
                                                      std::string_view measurement) {
    // There are three outcomes: an error for a query that cannot be stated, an empty optional when
    // the answer is known to be empty, and otherwise the statement to send.
    std::optional<std::vector<std::string>> fields;
    // A field pattern goes to the server as it is. Its find does not list the fields, so
    // keys.fields may be empty or old here and is not consulted.
    if (regex && !query.field.empty()) {
      fields = std::vector<std::string>{query.field};
    } else {
      fields = selectedFields(query, regex, keys.fields);
    }
    if (!fields) return std::optional<std::string>();
    auto s = influxql::SelectStatement(query, *fields, keys.tags, measurement, regex);
    if (!s) return Fail(s.error());
    return std::optional<std::string>(std::move(*s));
  }

  // Holds the answer in one of two forms: a decoded document in answer, or, when fast is set, the
  // body with its one-pass reading. The body is kept because FindResult decodes it again if the
  // rows turn out not to be plain.
  struct Selected {
    nlohmann::json answer;  // {"results": [...]}, unless read in one pass
    std::size_t tagCount;   // the last columns of every series
    // An answer read in one pass: its body, and which result is the select's.
    std::string body = {};
    std::unique_ptr<influxv1::FastAnswer> fast = {};
    std::size_t index = 0;

    // The select's result as a decoded document.
    nlohmann::json Decoded() && {
      if (!fast) return std::move(answer);
      return nlohmann::json{{"results", nlohmann::json::array({fast->Document(index)})}};
    }
  };

  // The select answer of a find; none when it is known to be empty.
  //
  // The statement needs the measurement's tag keys and (mostly) field keys. They rarely change,
  // so the listings go out in one request together with the select statement made from the keys
  // the last find saw; the server runs them in order. Only when the listings differ from those
  // keys is the select statement sent again. Any error in the listings sends everything again
  // one statement at a time, so errors read exactly as the server states them for one statement.
  Result<std::optional<Selected>> selectAnswer(const Query& query, bool regex) const {
    // A query the server cannot run fails before anything is sent.
    if (auto probe = influxql::SelectStatement(query, {}, {}, measurement_, regex); !probe) return Fail(probe.error());
    // A field pattern is matched by the server, so that find needs only the tag keys.
    const bool listFields = !(regex && !query.field.empty());
    std::optional<std::string> guess;
    {
      // The lock covers building the guess from the remembered keys and is released before the
      // request, so a slow server does not hold up other finds. A policy seen for the first time
      // has no guess.
      std::lock_guard lock(keysMu_);
      if (auto k = lastKeys_.find(query.rpName); k != lastKeys_.end()) {
        auto s = selectFor(query, regex, k->second, measurement_);
        if (s) guess = std::move(*s);
      }
    }
    std::string batch = tagKeysStatement();
    if (listFields) batch += "; " + fieldKeysStatement(query.rpName);
    if (guess) batch += "; " + *guess;
    auto sent = conn_->Send(batch, db_);
    if (!sent) return Fail(sent.error());
    // Results come back in statement order. With both listings, 0 is the tags, 1 the fields and 2
    // the guessed select; with a field pattern, 0 is the tags and 1 the select.
    const std::size_t listings = listFields ? 2 : 1;
    // A plain answer is read in one pass; the listings (a few rows) become documents for the
    // checks below, and the select's rows go straight into the find's result.
    auto fast = std::make_unique<influxv1::FastAnswer>();
    Result<nlohmann::json> answer = nlohmann::json::object();
    if (sent->status / 100 == 2 && fast->Read(sent->body)) {
      auto& results = (*answer)["results"] = nlohmann::json::array();
      for (std::size_t i = 0; i < fast->size(); ++i) {
        // Results after the listings get an empty object as a placeholder. The count still matches
        // the statements for the check below, and the select's rows are not copied into a
        // document.
        results.push_back(i < listings ? fast->Document(i) : nlohmann::json::object());
      }
    } else {
      fast.reset();
      answer = Conn::Decode(*sent);
      if (!answer) return Fail(answer.error());
    }
    auto* results = ResultsOf(*answer);
    // Fewer results than statements means that the server did not run the whole batch, so nothing
    // in it is used and the statements are sent singly.
    if (!results || results->size() < listings + (guess ? 1 : 0) || ErrorText(*answer)) {
      return selectAnswerOneByOne(query, regex);
    }
    for (std::size_t i = 0; i < listings; ++i) {
      if (ErrorText((*results)[i])) return selectAnswerOneByOne(query, regex);
    }
    Keys keys;
    auto tags = tagKeys((*results)[0]);
    if (!tags) return Fail(tags.error());
    keys.tags = std::move(*tags);
    if (listFields) {
      auto fields = fieldKeys((*results)[1]);
      if (!fields) return Fail(fields.error());
      keys.fields = std::move(*fields);
    }
    {
      std::lock_guard lock(keysMu_);
      Keys& last = lastKeys_[query.rpName];
      last.tags = keys.tags;
      // Fields are replaced only when this find listed them, so a find with a field pattern does
      // not wipe the fields that another find stored.
      if (listFields) last.fields = keys.fields;
    }
    auto select = selectFor(query, regex, keys, measurement_);
    if (!select) return Fail(select.error());
    if (!*select) return std::optional<Selected>();
    // The select is rebuilt from the keys just listed and compared as text. Equal texts mean that
    // the guess asked exactly the right question. If a tag was added since the last find, the
    // texts differ and the guess's result is dropped.
    if (guess && *guess == **select) {
      // No search for an error text is needed here, because the one-pass reader declines answers
      // that contain one. The select follows the listings, so its index is their number.
      if (fast) return Selected{{}, keys.tags.size(), std::move(sent->body), std::move(fast), listings};
      nlohmann::json& result = (*results)[listings];
      if (auto e = ErrorText(result)) return Fail(*e);
      return Selected{nlohmann::json{{"results", nlohmann::json::array({std::move(result)})}}, keys.tags.size()};
    }
    // Reached when there was no guess or it was out of date. This costs a second request, and the
    // next find on the policy can guess from the keys stored above.
    auto selected = conn_->Examined(**select, db_);
    if (!selected) return Fail(selected.error());
    return Selected{std::move(*selected), keys.tags.size()};
  }

  // The slow path: up to three requests, each examined alone, so the first failing statement
  // supplies the error. It leaves the remembered keys as they are.
  Result<std::optional<Selected>> selectAnswerOneByOne(const Query& query, bool regex) const {
    Keys keys;
    auto tags = listKeys(tagKeysStatement(), &tagKeys);
    if (!tags) return Fail(tags.error());
    keys.tags = std::move(*tags);
    if (!(regex && !query.field.empty())) {
      auto fields = listKeys(fieldKeysStatement(query.rpName), &fieldKeys);
      if (!fields) return Fail(fields.error());
      keys.fields = std::move(*fields);
    }
    auto select = selectFor(query, regex, keys, measurement_);
    if (!select) return Fail(select.error());
    if (!*select) return std::optional<Selected>();
    auto answer = conn_->Examined(**select, db_);
    if (!answer) return Fail(answer.error());
    return Selected{std::move(*answer), keys.tags.size()};
  }

  Result<QueryResult> find(const Query& query, bool regex) const {
    auto answer = selectAnswer(query, regex);
    if (!answer) return Fail(answer.error());
    if (!*answer) return NewQueryResult();
    Selected& selected = **answer;
    // The rows go from the stored cells into the result without a document in between. The index
    // picks out the select, since the same body also holds the listings.
    if (selected.fast) return influxv1::FindResult(selected.body, selected.fast.get(), selected.index, selected.tagCount);
    QueryResult out = NewQueryResult();
    const auto* rs = ResultsOf(selected.answer);
    if (!rs) return out;
    for (const auto& r : *rs) {
      if (auto e = influxv1::AppendSeries(r, selected.tagCount, out); !e) return Fail(e.error());
    }
    std::erase_if(out.Results, [](const auto& kv) { return kv.second.empty(); });
    return out;
  }

  Result<PivotQueryResult> findPivot(const Query& query, bool regex) const {
    auto answer = selectAnswer(query, regex);
    if (!answer) return Fail(answer.error());
    if (!*answer) return NewPivotQueryResult();
    // Pivot rows are built from a document in either case, so a one-pass answer is turned back
    // into one first. The selected answer is used up by this.
    return PivotRows(std::move(**answer).Decoded());
  }

  const ConnPtr conn_;
  const std::string db_;
  const std::string measurement_;
  // The keys the last find saw, by retention policy name: only a guess for the next find's
  // statement (see selectAnswer), never an answer of its own.
  mutable std::mutex keysMu_;
  mutable std::map<std::string, Keys> lastKeys_;
};

// Works on one database by name and holds no other state than the shared connection, so handles
// are cheap to make. Points written here carry their own measurement, hence the null passed to
// WritePoints.
class V1Database final : public dbHandle {
 public:
  V1Database(ConnPtr conn, std::string name) : conn_(std::move(conn)), db_(std::move(name)) {}

  Result<void> addDataPoint(Point& point, bool) override {
    return WritePoints(*conn_, db_, std::vector<Point>{point}, nullptr);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool) override {
    return WritePoints(*conn_, db_, points, nullptr);
  }

  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool) override {
    for (const auto& p : policies) {
      // The durations enter the statement unquoted, so each is checked first. Policies are created
      // one after another: when a later one is refused, the earlier ones already exist on the
      // server.
      if (auto r = CheckDuration(p.Duration); !r) return r;
      std::string s = fmt::format("create retention policy {} on {} duration {} replication {}",
                                  influxql::Ident(p.Name), influxql::Ident(db_), p.Duration, p.Replicas);
      // Without a shard duration the clause is left out, and the server derives one from the
      // policy's duration.
      if (!p.ShardGroupDuration.empty()) {
        if (auto r = CheckDuration(p.ShardGroupDuration); !r) return r;
        s += " shard duration " + p.ShardGroupDuration;
      }
      if (auto r = conn_->Query(s, ""); !r) return Fail(r.error());
    }
    return {};
  }

  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool) override {
    for (const auto& p : policies) {
      auto r = conn_->Query("drop retention policy " + influxql::Ident(p.Name) + " on " + influxql::Ident(db_), "");
      if (!r) return Fail(r.error());
    }
    return {};
  }

  // Lists the policies of the database given by name, which need not be the one this handle was
  // made for.
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool) override {
    auto answer = conn_->Examined("SHOW RETENTION POLICIES ON " + influxql::Ident(name), "",
                                  "query response contain error string({})");
    if (!answer) return Fail(answer.error());
    std::vector<RetentionPolicy> out;
    const nlohmann::json* s = FirstSeries(*answer);
    if (!s) return out;
    for (const auto& row : Rows(*s)) {
      // The columns used are the name, the duration, the shard group duration and the replica
      // count, in that order; further columns are ignored.
      if (!row.is_array() || row.size() < 4 || !row[0].is_string() || !row[1].is_string() || !row[2].is_string()) {
        return Fail(fmt::format("unexpected retention policy row {}", row.dump()));
      }
      RetentionPolicy p;
      p.Name = row[0].get<std::string>();
      p.Duration = row[1].get<std::string>();
      p.ShardGroupDuration = row[2].get<std::string>();
      if (row[3].is_number_integer()) {
        p.Replicas = row[3].get<std::int64_t>();
      } else if (row[3].is_string()) {
        const auto& t = row[3].get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // A replica count sent as text must be a number from end to end: "3" gives 3, while "3x"
        // and an empty text give 0.
        p.Replicas = ec == std::errc() && ptr == t.data() + t.size() ? n : 0;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions*, bool) override {
    // Nothing is sent: the server creates a measurement when the first point is written to it. The
    // options are not used.
    return std::make_shared<V1Collection>(conn_, db_, name);
  }

  Result<void> deleteCollection(const std::string& name, bool) override {
    if (auto r = conn_->Query("drop measurement " + influxql::Ident(name), db_); !r) return Fail(r.error());
    return {};
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool) override {
    auto answer = conn_->Examined(statement, db_);
    if (!answer) return Fail(answer.error());
    return PivotRows(*answer);
  }

 private:
  const ConnPtr conn_;
  const std::string db_;
};

class V1Provider final : public dbProviderHandle {
 public:
  explicit V1Provider(ConnPtr conn) : conn_(std::move(conn)) {}

  Result<dbHandlePtr> ConnectDB(const std::string& name, bool) override {
    // The database is created only when its exact name is not listed. If another client creates it
    // between the two statements, InfluxDB still accepts the create for the existing name.
    auto answer = conn_->Examined("show databases", "", "query response contain error string({})");
    if (!answer) return Fail(answer.error());
    bool found = false;
    if (const nlohmann::json* s = FirstSeries(*answer)) {
      for (const auto& row : Rows(*s)) {
        if (!row.is_array()) continue;
        for (const auto& v : row) found = found || (v.is_string() && v.get_ref<const std::string&>() == name);
      }
    }
    if (!found) {
      if (auto r = conn_->Query("create database " + influxql::Ident(name), ""); !r) return Fail(r.error());
    }
    return std::make_shared<V1Database>(conn_, name);
  }

  // There is no session to end. The HTTP connections belong to the shared Conn and close when the
  // last provider, database or collection using it is gone.
  Result<void> DisConnectDB(bool) override { return {}; }
  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }

 private:
  const ConnPtr conn_;
};

}  // namespace

Result<dbProviderHandlePtr> NewInfluxDBv1Provider(const DBConf& conf, bool useTimeout) {
  auto conn = std::make_shared<const Conn>(conf.Url, conf.Username, conf.Password, useTimeout);
  // The ping makes an unreachable server fail here rather than at the first query, so a provider
  // is returned only after the server has answered once.
  if (auto r = conn->Ping(); !r) return Fail(r.error());
  return dbProviderHandlePtr(std::make_shared<V1Provider>(std::move(conn)));
}

}  // namespace tev::db::tsdb
