/*
 * Talks to an InfluxDB 2.x server over its HTTP API and presents it as provider, database and
 * collection handles, where a database is a bucket and a collection is a measurement. A Query
 * becomes Flux text in the flux namespace, Conn posts it, and the annotated CSV that comes back is
 * reshaped into series or into pivoted rows, while writes go out as line protocol. The handles
 * share one const Conn through shared_ptr, so a collection keeps working after its database or
 * provider is gone. The server must answer a ping before a provider exists, and connecting to a
 * database creates a bucket that was not found.
 */
#include "tev/db/tsdb/influxv2.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "answerjson.h"
#include "tev/db/tsdb/fluxcsv.h"
#include "tev/db/tsdb/httpclient.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/lineprotocol.h"
#include "tev/util/gotext.h"

namespace tev::db::tsdb {

namespace flux {
namespace {

// Flux's range() needs a start, so a query without one begins at the Unix epoch.
constexpr const char* kOpenStart = "1970-01-01T00:00:00Z";

// Only the parts flagged in the bitmap are read. A step is refused rather than dropped, so the
// caller does not get unsampled rows by surprise. Without a stop the argument is left out and Flux
// uses its default, the present moment.
Result<std::string> RangeCall(const Query& query) {
  const auto& tr = query.timeRange;
  if (tr.bitmap & kStepBit) return Fail("influxdbv2 do not support set step option in query");
  const std::string start = tr.bitmap & kStartBit ? tr.start.RFC3339Nano() : kOpenStart;
  if (tr.bitmap & kStopBit) return fmt::format("range(start: {}, stop: {})", start, tr.stop.RFC3339Nano());
  return fmt::format("range(start: {})", start);
}

// Both sides are written as escaped literals. Column host with value a gives r["host"] == "a", or
// r["host"] =~ /a/ with regex set.
std::string Condition(std::string_view column, const std::string& value, bool regex) {
  return "r[" + String(column) + "] " + (regex ? "=~ " + Regex(value) : "== " + String(value));
}

// Parts 1 to 5 of a query: source, range, measurement, conditions, dropped columns.
Result<std::vector<std::string>> Parts(const Query& query, std::string_view bucket, std::string_view measurement,
                                       bool regex, bool alwaysField) {
  auto range = RangeCall(query);
  if (!range) return Fail(range.error());
  std::vector<std::string> conds;
  // Names and values are paired by position, and the loop ends with the shorter list, so a name
  // without a value adds no condition.
  for (std::size_t i = 0; i < query.tagNames.size() && i < query.tagValues.size(); ++i) {
    const std::string& name = query.tagNames[i];
    if (const auto* one = std::get_if<std::string>(&query.tagValues[i])) {
      conds.push_back(Condition(name, *one, regex));
    } else {
      std::vector<std::string> any;
      // Several values for one tag are alternatives. The parentheses are needed because "and"
      // binds tighter than "or" in Flux: with host a or b and dc x, leaving them out would let
      // every row of host a through whatever its dc.
      for (const auto& v : std::get<std::vector<std::string>>(query.tagValues[i])) any.push_back(Condition(name, v, regex));
      conds.push_back(fmt::format("({})", fmt::join(any, " or ")));
    }
  }
  // An empty field normally adds no condition, so rows of all fields come back.
  if (!query.field.empty() || alwaysField) conds.push_back(Condition("_field", query.field, regex));
  std::vector<std::string> parts = {"from(bucket:" + String(bucket) + ")", std::move(*range),
                                    "filter(fn: (r) => r._measurement == " + String(measurement) + ")"};
  // With no conditions the whole stage is left out, since a filter with an empty predicate is not
  // valid Flux.
  if (!conds.empty()) parts.push_back(fmt::format("filter(fn: (r) => {})", fmt::join(conds, " and ")));
  // Besides shortening the rows, this keeps the measurement out of the tags: find() takes a
  // leftover text column for a tag and has no exception for "_measurement".
  parts.push_back(R"(drop(columns: ["_start", "_stop", "_measurement"]))");
  return parts;
}

// Turns one row per field into one row per time with a column per field. It carries its own
// leading pipe because it is appended to finished text, unlike the parts, which are joined with
// pipes.
constexpr const char* kPivot = R"( |> pivot(rowKey:["_time"], columnKey: ["_field"], valueColumn: "_value"))";

}  // namespace

// Quotes text as a Flux string literal, so that a quote, backslash or line break in a name or
// value cannot end the literal early. The dollar sign is escaped only before an opening brace:
// a${b} becomes "a\${b}", while a$b and a trailing dollar stay as they are.
std::string String(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '$':
        // "${" would start an interpolation.
        out += i + 1 < text.size() && text[i + 1] == '{' ? "\\$" : "$";
        break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The same slash-delimited literal as InfluxQL's.
std::string Regex(std::string_view pattern) { return influxql::Regex(pattern); }

// Builds the parts, then appends sort, limit and pivot in that order, as each stage works on the
// output of the one before it. A negative page means no paging. A limit of 0 means no limit, and
// is an error together with a page.
Result<std::string> FindStatement(const Query& query, std::string_view bucket, std::string_view measurement,
                                  bool regex, bool pivot) {
  auto parts = Parts(query, bucket, measurement, regex, false);
  if (!parts) return Fail(parts.error());
  std::string s = fmt::format("{}", fmt::join(*parts, " |> "));
  // Sorting comes before the limit so that a descending query keeps the newest rows rather than
  // reversing the oldest ones.
  if (query.desc) s += R"( |> sort(columns: ["_time"], desc: true))";
  if (query.limit != 0) {
    if (query.page < 0) {
      s += fmt::format(" |> limit(n:{})", query.limit);
    } else {
      // Pages count from 0: limit 50 and page 2 give offset 100. The cast comes before the
      // multiplication so that the product is formed in 64 bits.
      s += fmt::format(" |> limit(n:{}, offset:{})", query.limit, static_cast<std::uint64_t>(query.page) * query.limit);
    }
    // Flux limits each table separately, so after the first limit several series can still give
    // more than n rows together. group() merges the pivoted tables into one, and the second limit
    // then bounds the total. It has no offset because the first limit has already skipped the
    // earlier pages.
    if (pivot) s += std::string(kPivot) + " |> group()" + fmt::format(" |> limit(n:{})", query.limit);
  } else {
    if (query.page >= 0) return Fail("do not specify how many data points will show in one page");
    if (pivot) s += kPivot;
  }
  return s;
}

// Asks which fields the measurement has within the query's time range. Tag conditions and the
// query's own field are left out, so the answer can name fields the main query does not return.
// find() needs these names to tell field columns from tag columns.
Result<std::string> FieldListing(const Query& query, std::string_view bucket, std::string_view measurement) {
  auto range = RangeCall(query);
  if (!range) return Fail(range.error());
  // The raw string further down opens with the parenthesis that closes the filter call.
  return "from(bucket:" + String(bucket) + ") |> " + *range + " |> filter(fn: (r) => r[\"_measurement\"] == " +
         String(measurement) + R"() |> keys() |> keep(columns: ["_field"]) |> distinct())";
}

// count() works per table, so the answer holds one record for each series and the caller has to
// add them up. Values are matched exactly, never as patterns.
Result<std::string> CountStatement(const Query& query, std::string_view bucket, std::string_view measurement) {
  if (query.field.empty()) return Fail("must specify a field");
  auto parts = Parts(query, bucket, measurement, false, true);
  if (!parts) return Fail(parts.error());
  parts->push_back("count()");
  return fmt::format("{}", fmt::join(*parts, " |> "));
}

// The delete API has its own predicate syntax, not Flux, hence an escape of its own: only quotes
// and backslashes get a backslash, so a"b becomes _measurement="a\"b".
std::string MeasurementPredicate(std::string_view measurement) {
  std::string out = "_measurement=\"";
  for (char c : measurement) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Wraps the Flux text in the JSON request of the query endpoint. The dialect asks for a header and
// for the annotation rows, which the server leaves out unless they are requested; the result goes
// to ParseAnnotatedCSV.
std::string QueryBody(std::string_view text) {
  const nlohmann::json body = {{"query", text},
                               {"type", "flux"},
                               {"dialect",
                                {{"header", true},
                                 {"delimiter", ","},
                                 {"annotations", {"datatype", "group", "default"}},
                                 {"commentPrefix", "#"},
                                 {"dateTimeFormat", "RFC3339"}}}};
  return body.dump();
}

}  // namespace flux

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kPing{10'000}, kAdmin{15'000}, kCall{10'000};

// Gives the call's usual limit when the caller wants a timeout, and zero otherwise.
milliseconds Limit(bool useTimeout, milliseconds d) { return useTimeout ? d : milliseconds(0); }

// Names a JSON value's type for the error text of countDataPoints: a missing value reads "<nil>"
// and a fraction "float64".
std::string GoTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "<nil>";
    case nlohmann::json::value_t::number_float: return "float64";
    case nlohmann::json::value_t::number_unsigned: return "uint64";
    case nlohmann::json::value_t::number_integer: return "int64";
    default: return v.type_name();
  }
}

// The id addresses the bucket in later calls. The raw object is kept too, because the name and the
// retention rules are read from it afterwards.
struct Bucket {
  std::string id;
  nlohmann::json raw;
};

// The one place that sends requests. It holds nothing that changes after construction and its
// methods are const, which is what lets many handles share it.
class Conn {
 public:
  // The scheme is added here, so Url has to be a bare host and port.
  Conn(const DBConf& conf) : client_("http://" + conf.Url), auth_("Authorization: Token " + conf.Token), org_(conf.Organization) {}

  const std::string& org() const { return org_; }

  Result<void> Ping() const {
    auto r = client_.Do({.method = "GET", .path = "/ping", .headers = {auth_}, .timeout = kPing});
    if (!r) return Fail(fmt::format("ping influx failed: {}", r.error().message()));
    // A healthy server answers a ping with 204 and no body; any other status, even 200, counts as
    // not running.
    if (r->status != 204) return Fail("influxdb server is not running");
    return {};
  }

  // A bucket of the organisation by name; none is an error of its own.
  Result<std::optional<Bucket>> FindBucket(const std::string& name, milliseconds timeout) const {
    auto answer = api("GET", "/api/v2/buckets?" + http::Form({{"name", name}, {"org", org_}}), "", timeout);
    if (!answer) return Fail(answer.error());
    for (const auto& b : answerjson::List(*answer, "buckets")) {
      // The name is compared again although the request already filters by it, so a wider answer
      // cannot yield the wrong bucket.
      if (b.is_object() && answerjson::Text(b, "name") == name) {
        return std::optional<Bucket>(Bucket{answerjson::Text(b, "id"), b});
      }
    }
    return std::optional<Bucket>();
  }

  // Creating a bucket takes the organisation's id, whereas the other calls here accept its name,
  // so the id is looked up when needed.
  Result<std::string> FindOrgID() const {
    auto answer = api("GET", "/api/v2/orgs?" + http::Form({{"org", org_}}), "", kAdmin);
    if (!answer) return Fail(answer.error());
    for (const auto& o : answerjson::List(*answer, "orgs")) {
      if (answerjson::Text(o, "name") == org_) return answerjson::Text(o, "id");
    }
    return Fail(fmt::format("organization '{}' not found", org_));
  }

  // An empty rule list means the new bucket keeps its data without expiry until a rule is set.
  Result<void> CreateBucket(const std::string& orgID, const std::string& name) const {
    nlohmann::json body = {{"orgID", orgID}, {"name", name}, {"retentionRules", nlohmann::json::array()}};
    auto r = api("POST", "/api/v2/buckets", body.dump(), kAdmin);
    if (!r) return Fail(r.error());
    return {};
  }

  // Replaces the bucket's rules with a single expiry rule, both durations in seconds. An
  // everySeconds of 0 means data never expires.
  Result<void> SetRule(const Bucket& bucket, std::int64_t every, std::int64_t shard, milliseconds timeout) const {
    nlohmann::json body = {{"name", answerjson::Text(bucket.raw, "name")},
                           {"retentionRules",
                            {{{"type", "expire"}, {"everySeconds", every}, {"shardGroupDurationSeconds", shard}}}}};
    auto r = api("PATCH", "/api/v2/buckets/" + http::Escape(bucket.id), body.dump(), timeout);
    if (!r) return Fail(r.error());
    return {};
  }

  // The timestamps in the body are read as nanoseconds because of the precision parameter, so the
  // line protocol must be written in that unit.
  Result<void> Write(const std::string& bucket, std::string body, milliseconds timeout) const {
    auto r = api("POST", "/api/v2/write?" + http::Form({{"org", org_}, {"bucket", bucket}, {"precision", "ns"}}),
                 std::move(body), timeout, "text/plain; charset=utf-8");
    if (!r) return Fail(r.error());
    return {};
  }

  // The API demands both ends of a time range, so it runs from the epoch to the present moment in
  // UTC.
  Result<void> Delete(const std::string& bucket, const std::string& predicate, milliseconds timeout) const {
    nlohmann::json body = {{"start", "1970-01-01T00:00:00Z"},
                           {"stop", SystemClock()->Now().In(Zone::UTC()).RFC3339Nano()},
                           {"predicate", predicate}};
    auto r = api("POST", "/api/v2/delete?" + http::Form({{"org", org_}, {"bucket", bucket}}), body.dump(), timeout);
    if (!r) return Fail(r.error());
    return {};
  }

  // Does not go through api() because the answer is CSV, not JSON. Failures are worded the same
  // way in both.
  Result<std::vector<FluxRecord>> Query(const std::string& text, milliseconds timeout) const {
    auto r = client_.Do({.method = "POST",
                         .path = "/api/v2/query?" + http::Form({{"org", org_}}),
                         .headers = {auth_, "Content-Type: application/json", "Accept: application/csv"},
                         .body = flux::QueryBody(text),
                         .timeout = timeout});
    if (!r) return Fail(r.error());
    if (r->status / 100 != 2) return Fail(ErrorText(*r));
    return ParseAnnotatedCSV(r->body);
  }

 private:
  // The server's error as "<code>: <message>".
  static std::string ErrorText(const http::Response& r) {
    // Parsing without exceptions yields a discarded value for a body that is not JSON. That value
    // is not an object, so such a body falls through to the plain-text wording below.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("message")) {
      const std::string code = answerjson::Text(body, "code"), message = answerjson::Text(body, "message");
      return code.empty() ? message : code + ": " + message;
    }
    const std::string text = util::TrimSpace(r.body);
    return text.empty() ? fmt::format("Unexpected status code {}", r.status)
                        : fmt::format("Unexpected status code {}: {}", r.status, text);
  }

  // Sends a request whose answer is JSON or nothing. Any 2xx status is success, as integer
  // division maps 200 and 204 alike to 2. An empty or unreadable body then counts as an empty
  // object, so a write answered with 204 does not fail here.
  Result<nlohmann::json> api(const char* method, const std::string& path, std::string body, milliseconds timeout,
                             const char* type = "application/json") const {
    http::Request req{.method = method, .path = path, .headers = {auth_}, .body = std::move(body), .timeout = timeout};
    if (std::string_view(method) != "GET") req.headers.push_back(std::string("Content-Type: ") + type);
    auto r = client_.Do(req);
    if (!r) return Fail(r.error());
    if (r->status / 100 != 2) return Fail(ErrorText(*r));
    if (r->body.empty()) return nlohmann::json::object();
    auto answer = nlohmann::json::parse(r->body, nullptr, false);
    return answer.is_discarded() ? nlohmann::json::object() : answer;
  }

  http::Client client_;
  const std::string auth_;
  const std::string org_;
};
using ConnPtr = std::shared_ptr<const Conn>;

// Collections pass their own measurement and databases pass null. An empty batch succeeds without
// a request.
Result<void> WritePoints(const Conn& conn, const std::string& bucket, const std::vector<Point>& points,
                         const std::string* measurement, bool useTimeout) {
  if (points.empty()) return {};
  auto body = LineProtocolBody(points, measurement);
  if (!body) return Fail(body.error());
  return conn.Write(bucket, std::move(*body), Limit(useTimeout, kCall));
}

// Rows as the caller sees them: "result" and "table" gone, "_time" as "time", times as text.
PivotQueryResult PivotRows(std::vector<FluxRecord>& records) {
  PivotQueryResult out = NewPivotQueryResult();
  for (auto& rec : records) {
    PivotRow row = std::move(rec.values);
    row.erase("result");
    row.erase("table");
    if (auto t = row.find("_time"); t != row.end()) {
      row["time"] = std::move(t->second);
      row.erase("_time");
    }
    out.Rows.push_back(std::move(row));
  }
  return out;
}

// Sends a statement and prints a failure to stdout before handing it back. It takes no collection
// lock, since it also serves databases.
Result<std::vector<FluxRecord>> Run(const Conn& conn, const std::string& text, bool useTimeout) {
  auto records = conn.Query(text, Limit(useTimeout, kCall));
  if (!records) std::fprintf(stdout, "Query error: %s\n", records.error().message().c_str());
  return records;
}

Result<PivotQueryResult> RawPivot(const Conn& conn, std::string_view statement, bool useTimeout) {
  auto records = Run(conn, std::string(statement), useTimeout);
  if (!records) return Fail(records.error());
  return PivotRows(*records);
}

// Builds its statements from the bucket and measurement fixed at construction. The statements of
// count, find and pivot go through locked(), while those given as ready text go straight to the
// connection.
class V2Collection final : public collectionHandle {
 public:
  V2Collection(ConnPtr conn, std::string bucket, std::string measurement)
      : conn_(std::move(conn)), bucket_(std::move(bucket)), measurement_(std::move(measurement)) {}

  Result<void> addDataPoint(Point& point, bool useTimeout) override {
    return WritePoints(*conn_, bucket_, {point}, &measurement_, useTimeout);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override {
    return WritePoints(*conn_, bucket_, points, &measurement_, useTimeout);
  }

  Result<std::uint64_t> countDataPoints(const Query& query, bool useTimeout) override {
    auto text = flux::CountStatement(query, bucket_, measurement_);
    if (!text) return Fail(text.error());
    auto records = locked(*text, useTimeout);
    if (!records) return Fail(records.error());
    // Adds up the counts of all series: records of 3 and 4 give 7, and no records give 0.
    std::int64_t sum = 0;
    for (const auto& rec : *records) {
      auto v = rec.values.find("_value");
      const nlohmann::json value = v == rec.values.end() ? nlohmann::json() : v->second;
      // The check accepts signed and unsigned integers. A record without "_value" was turned into
      // null above and fails here instead of counting as 0.
      if (!value.is_number_integer()) return Fail(fmt::format("val change to int failed, type is({})", GoTypeName(value)));
      sum += value.get<std::int64_t>();
    }
    return static_cast<std::uint64_t>(sum);
  }

  Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) override {
    // Exact matches are pivoted, whereas the regex variant below is not, so find() has to read
    // both row shapes.
    return find(query, false, true, useTimeout);
  }
  Result<QueryResult> findDataPointsWithRegex(const Query& query, bool useTimeout) override {
    return find(query, true, false, useTimeout);
  }
  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) override {
    return pivot(query, false, useTimeout);
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool useTimeout) override {
    return pivot(query, true, useTimeout);
  }

  // The records as a list of column maps (times as text).
  Result<nlohmann::json> findDataPointsBySyntax(std::string_view statement, bool useTimeout) override {
    auto records = conn_->Query(std::string(statement), Limit(useTimeout, kCall));
    if (!records) return Fail(records.error());
    nlohmann::json out = nlohmann::json::array();
    for (auto& rec : *records) out.push_back(std::move(rec.values));
    return out;
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool useTimeout) override {
    return RawPivot(*conn_, statement, useTimeout);
  }

 private:
  // Lets one such statement at a time run per collection object. The lock is held for the whole
  // HTTP exchange, so a slow query delays the next one. Another object for the same measurement
  // has a mutex of its own.
  Result<std::vector<FluxRecord>> locked(const std::string& text, bool useTimeout) {
    std::unique_lock lock(queryLock_);
    return conn_->Query(text, Limit(useTimeout, kCall));
  }

  // Runs two queries, the field listing and then the data, and merges the records into series.
  // Both texts are built first, so an invalid query fails before anything is sent.
  Result<QueryResult> find(const Query& query, bool regex, bool withPivot, bool useTimeout) {
    auto text = flux::FindStatement(query, bucket_, measurement_, regex, withPivot);
    if (!text) return Fail(text.error());
    auto listing = flux::FieldListing(query, bucket_, measurement_);
    if (!listing) return Fail(listing.error());
    if (regex) std::fprintf(stdout, "%s\n", text->c_str());
    auto fieldRecords = conn_->Query(*listing, milliseconds(0));
    if (!fieldRecords) return Fail(fieldRecords.error());
    std::set<std::string> fields;
    for (const auto& rec : *fieldRecords) {
      if (auto f = rec.values.find("_field"); f != rec.values.end() && f->second.is_string()) fields.insert(f->second.get<std::string>());
    }
    auto records = locked(*text, useTimeout);
    if (!records) {
      std::fprintf(stdout, "Query error: %s\n", records.error().message().c_str());
      return Fail(records.error());
    }
    QueryResult out = NewQueryResult();
    // Creates an entry for each known field up front, so a field without matching rows still
    // appears in the result, with an empty series.
    for (const auto& f : fields) out.Results[f];
    SeriesAppender append(out);
    for (const auto& rec : *records) {
      auto t = rec.times.find("_time");
      // Series times are in milliseconds; a record without "_time" gets 0.
      const Time ms = t == rec.times.end() ? 0 : t->second.UnixMilli();
      std::map<std::string, std::string> tags;
      // A tag is what remains after exclusion: a text column that is not a time, a field or one of
      // Flux's own columns. With fields {cpu}, a row of _time, host "a" and cpu 0.5 gives the tags
      // {host: a}. Text fields are caught by the field list, without which they would pass for
      // tags.
      for (const auto& [col, v] : rec.values) {
        if (!v.is_string() || rec.times.contains(col) || fields.contains(col)) continue;
        if (col == "result" || col == "table" || col == "_time" || col == "_value" || col == "_field") continue;
        tags[col] = v.get<std::string>();
      }
      append.SetTags(std::move(tags));
      // A "_field" column marks an unpivoted row, which carries one value under that field's name.
      // A pivoted row has none, so each column named in the field list is added as a value of its
      // own, all at the same time and with the same tags.
      if (auto f = rec.values.find("_field"); f != rec.values.end()) {
        if (f->second.is_string()) {
          auto v = rec.values.find("_value");
          append.Add(f->second.get<std::string>(), ms, v == rec.values.end() ? nlohmann::json() : v->second);
        }
      } else {
        for (const auto& [col, v] : rec.values) {
          if (fields.contains(col)) append.Add(col, ms, v);
        }
      }
    }
    return out;
  }

  // Uses the same statement as an exact find but skips the field listing, because the columns keep
  // their names and tags need not be told from fields.
  Result<PivotQueryResult> pivot(const Query& query, bool regex, bool useTimeout) {
    auto text = flux::FindStatement(query, bucket_, measurement_, regex, true);
    if (!text) return Fail(text.error());
    auto records = locked(*text, useTimeout);
    if (!records) {
      std::fprintf(stdout, "Query error: %s\n", records.error().message().c_str());
      return Fail(records.error());
    }
    return PivotRows(*records);
  }

  const ConnPtr conn_;
  const std::string bucket_;
  const std::string measurement_;
  std::shared_mutex queryLock_;
};

// Holds only the bucket's name and looks the bucket up again when it needs the id or the rules.
class V2Database final : public dbHandle {
 public:
  V2Database(ConnPtr conn, std::string bucket) : conn_(std::move(conn)), bucket_(std::move(bucket)) {}

  Result<void> addDataPoint(Point& point, bool useTimeout) override {
    return WritePoints(*conn_, bucket_, {point}, nullptr, useTimeout);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override {
    return WritePoints(*conn_, bucket_, points, nullptr, useTimeout);
  }

  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool useTimeout) override {
    // setRule() replaces the bucket's whole rule list with one rule, so an empty list or two
    // policies cannot be stored and are refused before any request.
    if (policies.size() != 1) {
      return Fail(fmt::format("influxv2 only support add one rp on each database, now rp number is {}", policies.size()));
    }
    auto every = timeStringToSeconds(policies[0].Duration);
    if (!every) return Fail(every.error());
    auto shard = timeStringToSeconds(policies[0].ShardGroupDuration);
    if (!shard) return Fail(shard.error());
    return setRule(*every, *shard, useTimeout);
  }

  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool useTimeout) override {
    // Removing the policy means setting a rule that never expires: 0 seconds of retention, with
    // shard groups of 604800 seconds, which is 7 days.
    return setRule(0, 604800, useTimeout);
  }

  // A bucket without a rule keeps its data for ever: Duration "0"; a missing shard-group
  // duration stays empty.
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool useTimeout) override {
    auto bucket = conn_->FindBucket(name, Limit(useTimeout, kAdmin));
    if (!bucket) return Fail(bucket.error());
    if (!*bucket) return Fail(fmt::format("influxdbV2 bucket {} not exist, can not get rp", name));
    RetentionPolicy p;
    p.Duration = "0";
    const auto& rules = answerjson::List((*bucket)->raw, "retentionRules");
    // Only the first rule is read, so the result holds exactly one policy, with its durations as
    // plain seconds: 3600 becomes "3600".
    if (!rules.empty() && rules[0].is_object()) {
      const auto& rule = rules[0];
      if (rule.contains("everySeconds") && rule["everySeconds"].is_number_integer()) p.Duration = std::to_string(rule["everySeconds"].get<std::int64_t>());
      if (rule.contains("shardGroupDurationSeconds") && rule["shardGroupDurationSeconds"].is_number_integer()) {
        p.ShardGroupDuration = std::to_string(rule["shardGroupDurationSeconds"].get<std::int64_t>());
      }
    }
    return std::vector<RetentionPolicy>{p};
  }

  // Sends nothing: in InfluxDB a measurement comes into being with its first point. The options
  // are ignored.
  Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions*, bool) override {
    return std::make_shared<V2Collection>(conn_, bucket_, name);
  }

  // Deletes the measurement's points by predicate; the bucket itself stays.
  Result<void> deleteCollection(const std::string& name, bool useTimeout) override {
    return conn_->Delete(bucket_, flux::MeasurementPredicate(name), Limit(useTimeout, kAdmin));
  }

  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool useTimeout) override {
    return RawPivot(*conn_, statement, useTimeout);
  }

 private:
  // The update is addressed by bucket id, so the lookup comes first, and each of the two requests
  // gets its own time limit.
  Result<void> setRule(std::int64_t every, std::int64_t shard, bool useTimeout) {
    auto bucket = conn_->FindBucket(bucket_, Limit(useTimeout, kAdmin));
    if (!bucket) return Fail(bucket.error());
    if (!*bucket) return Fail(fmt::format("influxdb V2 bucket {} not exist, can not add rp", bucket_));
    return conn_->SetRule(**bucket, every, shard, Limit(useTimeout, kAdmin));
  }

  const ConnPtr conn_;
  const std::string bucket_;
};

class V2Provider final : public dbProviderHandle {
 public:
  explicit V2Provider(ConnPtr conn) : conn_(std::move(conn)) {}

  Result<dbHandlePtr> ConnectDB(const std::string& name, bool useTimeout) override {
    auto bucket = conn_->FindBucket(name, Limit(useTimeout, kAdmin));
    // A failed lookup and an answer without the bucket both lead to creation. If the server cannot
    // be reached at all, the organisation lookup fails next and its error is the one returned.
    if (!bucket || !*bucket) {
      auto org = conn_->FindOrgID();
      if (!org) return Fail(org.error());
      if (auto r = conn_->CreateBucket(*org, name); !r) return Fail(r.error());
    }
    return std::make_shared<V2Database>(conn_, name);
  }
  Result<void> DisConnectDB(bool) override { return {}; }
  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }

 private:
  const ConnPtr conn_;
};

}  // namespace

// The ping comes before the provider is built, so a caller that gets a provider knows the server
// answered once. It does not prove that the organisation or a bucket exists.
Result<dbProviderHandlePtr> NewInfluxDBv2Provider(const DBConf& conf, bool) {
  auto conn = std::make_shared<const Conn>(conf);
  if (auto r = conn->Ping(); !r) return Fail(r.error());
  return dbProviderHandlePtr(std::make_shared<V2Provider>(std::move(conn)));
}

}  // namespace tev::db::tsdb
