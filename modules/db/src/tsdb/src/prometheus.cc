/*
 * Puts the tsdb provider, database and collection handles on top of Prometheus' HTTP API. Points
 * are encoded as remote-write messages, compressed and posted; queries become PromQL selectors,
 * run as instant or range queries, and the answered series are regrouped into results or pivot
 * rows. NewPrometheusProvider first probes the server, then the one connection is shared by the
 * provider and the databases and collections made from it. Prometheus has no databases or
 * collections, so those layers only pass the connection on, and the metric is chosen by field
 * name.
 */
#include "tev/db/tsdb/prometheus.h"

#include <fmt/format.h>
#include <snappy.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "prometheus_answer.h"
#include "tev/db/tsdb/httpclient.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/util/gotext.h"

namespace tev::db::tsdb {

namespace {

// ^[a-zA-Z_][a-zA-Z0-9_]*$: a metric name without colons.
bool IsLabelName(std::string_view name) {
  // Metric names may contain colons and label names may not, so "a:b" is a metric name but fails
  // here.
  return MatchesMetricName(name) && name.find(':') == std::string_view::npos;
}

}  // namespace

namespace promql {

// Matcher values go through here to become quoted PromQL string literals.
std::string String(std::string_view text) { return util::Quote(text); }

// Escapes regex characters so the text matches itself: a.b becomes a\.b. The result still has to
// go through String, which adds the escaping of the literal around it.
std::string QuoteMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Working byte by byte is fine for UTF-8, since the bytes of a multi-byte character are never
    // ASCII.
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Builds the comma-separated matchers without braces. Tags host and dc with values "a" and
// ["x","y"] give host="a",dc=~"x|y"; with regex set, the first becomes host=~"a". Prometheus
// anchors regex matchers at both ends, so x|y matches only whole values. Names and values are
// paired by position up to the shorter list.
Result<std::string> Conditions(const Query& query, bool regex) {
  std::string out;
  for (std::size_t i = 0; i < query.tagNames.size() && i < query.tagValues.size(); ++i) {
    const std::string& name = query.tagNames[i];
    if (!IsLabelName(name)) return Fail("invalid label name");
    if (!out.empty()) out += ',';
    if (const auto* one = std::get_if<std::string>(&query.tagValues[i])) {
      out += name + (regex ? "=~" : "=") + String(*one);
    } else {
      std::string any;
      for (const auto& v : std::get<std::vector<std::string>>(query.tagValues[i])) {
        if (!any.empty()) any += '|';
        // In the plain forms a list means "equal to one of them".
        any += regex ? v : QuoteMeta(v);
      }
      out += name + "=~" + String(any);
    }
  }
  return out;
}

}  // namespace

// The plain form puts the metric in front, as in cpu{host="a"}. The regex form has to match the
// name through the __name__ label, as in {host=~"a",__name__=~"cpu.*"}, because a pattern cannot
// stand before the brace.
Result<std::string> Selector(const Query& query, bool regex) {
  auto conds = Conditions(query, regex);
  if (!conds) return conds;
  std::string s;
  if (regex) {
    if (!query.field.empty()) {
      if (!conds->empty()) *conds += ',';
      *conds += "__name__=~" + String(query.field);
    }
    s = "{" + *conds + "}";
  } else {
    // An empty field is allowed and leaves the selector to the tag matchers alone.
    if (!query.field.empty() && !MatchesMetricName(query.field)) return Fail("invalid metrics name");
    s = query.field + "{" + *conds + "}";
  }
  // Prometheus refuses a selector with no matchers, so a query without field and tags is turned
  // into one that matches any metric name.
  if (s == "{}") s = "{__name__=~\".+\"}";
  return s;
}

// Unlike Selector this insists on a field, and it has no regex form, so a count covers exactly one
// metric name.
Result<std::string> CountSelector(const Query& query) {
  if (query.field.empty()) return Fail("must specify a field");
  if (!MatchesMetricName(query.field)) return Fail("invalid metrics name");
  auto conds = Conditions(query, false);
  if (!conds) return conds;
  return query.field + "{" + *conds + "}";
}

}  // namespace promql

namespace {

// The remote-write messages are written by hand, straight from the points: a request of 5,000
// points is 20,000 series, and building them as message objects first cost several times the
// encoding. The bytes are what the published schema's serializer makes (proto3: empty strings,
// zero times and values whose bits are all zero are left out).
constexpr char kSeriesTag = 0x0A;  // WriteRequest.timeseries, length-delimited
// In protobuf a tag byte is the field number times 8 plus the wire type: 0x12 is field 2 with type
// 2 (length-delimited), 0x09 is field 1 with type 1 (64-bit), 0x10 is field 2 with type 0
// (varint).
constexpr char kLabelTag = 0x0A;   // TimeSeries.labels
constexpr char kSampleTag = 0x12;  // TimeSeries.samples
constexpr char kNameTag = 0x0A;    // Label.name
constexpr char kValueTag = 0x12;   // Label.value
constexpr char kDoubleTag = 0x09;  // Sample.value, 64-bit
constexpr char kTimeTag = 0x10;    // Sample.timestamp, varint

// Has to agree with PutVarint, because lengths are computed before the bytes they describe are
// written. Zero takes one byte, 127 one and 128 two.
std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes AC 02. The cast drops the bits above the low eight.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Tag byte, length and text, or nothing for an empty string. It must mirror PutStringField, or the
// enclosing lengths come out wrong.
std::size_t StringFieldSize(std::string_view s) { return s.empty() ? 0 : 1 + VarintSize(s.size()) + s.size(); }

void PutStringField(std::string& out, char tag, std::string_view s) {
  if (s.empty()) return;
  out += tag;
  PutVarint(out, s.size());
  out.append(s);
}

// For name "host" and value "a" the body is 6 + 3 = 9 bytes, and the label takes 11 with its own
// tag and length.
void PutLabel(std::string& out, std::string_view name, std::string_view value) {
  out += kLabelTag;
  PutVarint(out, StringFieldSize(name) + StringFieldSize(value));
  PutStringField(out, kNameTag, name);
  PutStringField(out, kValueTag, value);
}

// The encoded sample message (without its tag and length).
std::size_t PutSampleBody(char* buf, double value, std::int64_t ts) {
  // The buffer needs room for 20 bytes: a tag and 8 bytes for the value, then a tag and up to 10
  // varint bytes for the time.
  std::size_t n = 0;
  std::uint64_t bits;
  // The bits are tested instead of the number, so -0.0, which compares equal to zero, is still
  // written.
  std::memcpy(&bits, &value, sizeof bits);
  if (bits != 0) {
    buf[n++] = kDoubleTag;
    for (int i = 0; i < 8; ++i) buf[n++] = static_cast<char>(bits >> (8 * i));  // little-endian
  }
  if (ts != 0) {
    buf[n++] = kTimeTag;
    // Unsigned, so the shift brings in zeros and the loop ends for a time before 1970 too; such a
    // time takes the full ten bytes.
    for (auto u = static_cast<std::uint64_t>(ts); ; u >>= 7) {
      if (u < 0x80) {
        buf[n++] = static_cast<char>(u);
        break;
      }
      buf[n++] = static_cast<char>(u | 0x80);
    }
  }
  return n;
}

}  // namespace

// Each field of each point becomes a series of its own with a single sample, so a point with two
// fields gives two series with the same tag labels. One bad metric name, label name or value type
// fails the whole batch. Points without fields add nothing, so the result can be empty.
Result<std::string> RemoteWriteRequest(const std::vector<Point>& points, const TimePoint& now) {
  std::string out;
  // The tag labels of the point being encoded, split where "__name__" sorts among them:
  // receivers expect labels sorted by name, and the tags are.
  std::string before, after;
  for (const auto& p : points) {
    if (p.Fields.empty()) continue;
    // Points without a time share the one now of the call.
    const std::int64_t ts = (p.Timestamp.IsZero() ? now : p.Timestamp).UnixMilli();
    bool labelled = false;
    for (const auto& [field, value] : p.Fields) {
      if (!MatchesMetricName(field)) return Fail("invalid metrics name");
      // The tag labels are encoded at a point's first field and reused for its other fields, since
      // only the metric name and the sample differ.
      if (!labelled) {
        before.clear();
        after.clear();
        for (const auto& [k, v] : p.Tags) {
          if (!IsLabelName(k)) return Fail("invalid label name");
          // Comparison is by byte: "Zone" sorts before "__name__" because capitals precede the
          // underscore, while "host" sorts after it.
          PutLabel(k < "__name__" ? before : after, k, v);
        }
        labelled = true;
        // An estimate taken from the first encoded point, which saves regrowing the string; a
        // wrong guess costs only time or memory.
        if (out.empty()) out.reserve(points.size() * p.Fields.size() * (before.size() + after.size() + 48));
      }
      // Booleans, strings, nulls and nested values are refused. Integers become doubles, so those
      // beyond 2^53 may be rounded.
      if (!value.is_number_integer() && !value.is_number_float()) return Fail("invalid type of metrics value");
      char sample[20];
      const std::size_t sampleSize = PutSampleBody(sample, value.get<double>(), ts);
      const std::size_t nameSize = StringFieldSize("__name__") + StringFieldSize(field);
      // The length stands ahead of the content, so it is added up first. Both label strings
      // already include their own tags and lengths; the two single bytes are the tags of the name
      // label and of the sample. Any change to what is appended below must be matched here.
      const std::size_t seriesSize = before.size() + 1 + VarintSize(nameSize) + nameSize + after.size() + 1 +
                                     VarintSize(sampleSize) + sampleSize;
      out += kSeriesTag;
      PutVarint(out, seriesSize);
      out += before;
      PutLabel(out, "__name__", field);
      out += after;
      out += kSampleTag;
      PutVarint(out, sampleSize);
      out.append(sample, sampleSize);
    }
  }
  return out;
}

namespace {

constexpr std::chrono::milliseconds kCallTimeout{10'000};
constexpr std::chrono::milliseconds kDeleteTimeout{15'000};
constexpr const char* kRPMessage =
    "prometheus do not support config rp in this way, please refer the option \"--storage.tsdb.retention.time\"";

// A caller that does not want the timeout has zero handed to the client instead.
std::chrono::milliseconds Limit(bool useTimeout, std::chrono::milliseconds d) {
  return useTimeout ? d : std::chrono::milliseconds(0);
}

// Seconds since the epoch with the fraction the server accepts.
std::string UnixSeconds(const TimePoint& t) {
  const std::int64_t ns = t.UnixNano();
  std::int64_t s = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --s;
  }
  std::string out = std::to_string(s);
  if (frac) {
    // The fraction is padded to nine digits before trailing zeros are cut, otherwise 1.05 s would
    // come out as 1.5: 50,000,000 ns becomes "050000000", then "05". A whole second gets no dot.
    std::string f = fmt::format("{:09}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out;
}

using promanswer::Answer;
using promanswer::Decode;
using promanswer::ReadQueryAnswer;
using promanswer::Series;

// The answered series of a vector or matrix; other answer types fail.
Result<std::vector<Series>> AnswerSeries(Answer& answer) {
  // Scalar and string answers carry no series and are refused. The series are moved out, so the
  // answer must not be asked for them again.
  if (answer.type != "vector" && answer.type != "matrix") {
    return Fail(fmt::format("type({}) is not support now", answer.type));
  }
  return std::move(answer.series);
}

// Files each series under its metric name and then its tag key. NaN samples are dropped, as JSON
// has no such number; a series holding nothing else stays in the result without values.
QueryResult ToQueryResult(const std::vector<Series>& series) {
  QueryResult out = NewQueryResult();
  for (const auto& s : series) {
    Samples samples = NewSamples();
    samples.Tags = s.tags;
    samples.Values.reserve(s.samples.size());
    for (const auto& [t, v] : s.samples) {
      if (!std::isnan(v)) samples.Values.push_back({t, v});
    }
    // A later series with the same field and key replaces the earlier one.
    out.Results[s.name][SeriesKey(s.tags)] = std::move(samples);
  }
  return out;
}

// Merges series that share their tags into rows, one per timestamp: cpu and mem of host=a at the
// same millisecond give one row with cpu, mem, time and host. A field without a sample at that
// time is left out of the row. Rows come out by tag key and then by ascending time.
PivotQueryResult ToPivot(const std::vector<Series>& series) {
  struct Group {
    std::map<std::string, std::string> tags;
    std::map<Time, std::map<std::string, double>> at;
  };
  std::map<std::string, Group> groups;
  for (const auto& s : series) {
    Group& g = groups[SeriesKey(s.tags)];
    g.tags = s.tags;
    for (const auto& [t, v] : s.samples) {
      if (!std::isnan(v)) g.at[t][s.name] = v;
    }
  }
  PivotQueryResult out = NewPivotQueryResult();
  for (const auto& [key, g] : groups) {
    for (const auto& [t, fields] : g.at) {
      PivotRow row;
      for (const auto& [f, v] : fields) row[f] = v;
      // Written after the fields, and the tags after that, so on equal names the time replaces a
      // field and a tag replaces both.
      row["time"] = TimePoint::FromUnixMilli(t, Zone::Local()).String();
      for (const auto& [k, v] : g.tags) row[k] = v;
      out.Rows.push_back(std::move(row));
    }
  }
  return out;
}

class Conn {
 public:
  explicit Conn(const std::string& url) : client_("http://" + url) {}

  // The configuration itself is thrown away; the call only shows that a server answers and accepts
  // API requests.
  Result<void> ReadConfig(bool useTimeout) const {
    auto r = api("GET", "/api/v1/status/config", "", Limit(useTimeout, kCallTimeout));
    if (!r) return Fail(fmt::format("connect failed, err={}", r.error().message()));
    return {};
  }

  // The data of a query answer; warnings are an error.
  Result<Answer> Run(const std::string& path, std::vector<std::pair<std::string, std::string>> params,
                     const std::string& selector, bool useTimeout) const {
    // This is the limit the server puts on evaluating the query. It is sent even when the caller
    // turns the client's own, longer timeout off.
    params.emplace_back("timeout", "5s");
    // Sent as a POST form, so a long selector does not have to fit into a URL.
    auto r = client_.Do(formRequest(path, http::Form(params), Limit(useTimeout, kCallTimeout)));
    if (!r) return Fail(r.error());
    return ReadQueryAnswer(*r, selector);
  }

  Result<void> Write(std::string body, bool useTimeout) const {
    std::string compressed;
    // Remote write asks for the snappy block format, which this call produces, not the framed
    // stream format.
    snappy::Compress(body.data(), body.size(), &compressed);
    auto r = client_.Do({.method = "POST",
                         .path = "/api/v1/write",
                         .headers = {"Content-Encoding: snappy", "Content-Type: application/x-protobuf",
                                     "User-Agent: tev", "X-Prometheus-Remote-Write-Version: 0.1.0"},
                         .body = std::move(compressed),
                         .timeout = Limit(useTimeout, kCallTimeout)});
    if (!r) return Fail(r.error());
    // The status is judged here and not through Decode, since a remote-write reply is not the JSON
    // envelope of the query API. The body goes into the error because it holds the server's
    // reason.
    if (r->status >= 400) {
      return Fail(fmt::format("push data with remote write request got status code: {}, response body: {}",
                              r->status, r->body));
    }
    return {};
  }

  // Covers the epoch up to the present, so samples stamped later than now remain. The server
  // offers this endpoint only when its admin API is enabled.
  Result<void> DeleteSeries(const std::string& selector, bool useTimeout) const {
    auto r = api("POST", "/api/v1/admin/tsdb/delete_series",
                 http::Form({{"match[]", selector}, {"start", "0"}, {"end", UnixSeconds(SystemClock()->Now())}}),
                 Limit(useTimeout, kDeleteTimeout));
    if (!r) return Fail(r.error());
    return {};
  }

 private:
  static http::Request formRequest(const std::string& path, std::string form, std::chrono::milliseconds timeout) {
    return {.method = "POST",
            .path = path,
            .headers = {"Content-Type: application/x-www-form-urlencoded"},
            .body = std::move(form),
            .timeout = timeout};
  }

  // An API call: the decoded answer, or the server's error as "<type>: <message>".
  Result<nlohmann::json> api(const char* method, const std::string& path, std::string form,
                             std::chrono::milliseconds timeout) const {
    http::Request req{.method = method, .path = path, .timeout = timeout};
    // Only non-GET calls carry the form; for GET the argument is ignored.
    if (std::string_view(method) != "GET") req = formRequest(path, std::move(form), timeout);
    auto r = client_.Do(req);
    if (!r) return Fail(r.error());
    return Decode(*r);
  }

  http::Client client_;
};
using ConnPtr = std::shared_ptr<const Conn>;

// Encoding finishes before anything is sent, so an invalid point means that no part of the batch
// is written. With sendEmpty off, a point without fields succeeds without a request; batches send
// even an empty body.
Result<void> WritePoints(const Conn& conn, const std::vector<Point>& points, bool useTimeout, bool sendEmpty) {
  auto body = RemoteWriteRequest(points, SystemClock()->Now());
  if (!body) return Fail(body.error());
  if (body->empty() && !sendEmpty) return {};
  return conn.Write(std::move(*body), useTimeout);
}

// Runs the selector as the time range asks; the answer's data.
Result<Answer> RunQuery(const Conn& conn, const Query& query, const std::string& selector, bool useTimeout) {
  const auto& tr = query.timeRange;
  // Start is bit 1, stop bit 2 and step bit 4. No range asks for the latest values, and start
  // alone asks for the values at that instant, not from then on. Stop without start, or a step
  // without both, is refused.
  switch (tr.bitmap & 7) {
    case 0: return conn.Run("/api/v1/query", {{"query", selector}}, selector, useTimeout);
    case 1: return conn.Run("/api/v1/query", {{"query", selector}, {"time", UnixSeconds(tr.start)}}, selector, useTimeout);
    case 3: {
      // A range selector looks back from its evaluation time, so the span is evaluated at stop:
      // from 10 s to 70 s becomes selector[60s] at time 70. The answer is a matrix of the stored
      // samples. The length is cut to whole seconds.
      const std::int64_t secs = (tr.stop.UnixNano() - tr.start.UnixNano()) / 1'000'000'000;
      const std::string ranged = selector + "[" + std::to_string(secs) + "s]";
      return conn.Run("/api/v1/query", {{"query", ranged}, {"time", UnixSeconds(tr.stop)}}, ranged, useTimeout);
    }
    case 7: {
      // The step is held in nanoseconds and sent as seconds, so 1,500,000,000 becomes 1.5.
      const std::string step = fmt::format("{}", static_cast<double>(tr.step.count()) / 1e9);
      return conn.Run("/api/v1/query_range",
                      {{"query", selector}, {"start", UnixSeconds(tr.start)}, {"end", UnixSeconds(tr.stop)}, {"step", step}},
                      selector, useTimeout);
    }
    default: return Fail(fmt::format("prometheus do not support query type({})", tr.bitmap));
  }
}

// Holds only the connection and no name of its own: reads pick the metric from the query's field,
// and writes from each point's field names.
class PromCollection final : public collectionHandle {
 public:
  explicit PromCollection(ConnPtr conn) : conn_(std::move(conn)) {}

  Result<void> addDataPoint(Point& point, bool useTimeout) override {
    return WritePoints(*conn_, {point}, useTimeout, false);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override {
    return WritePoints(*conn_, points, useTimeout, true);
  }

  Result<std::uint64_t> countDataPoints(const Query& query, bool useTimeout) override {
    auto selector = promql::CountSelector(query);
    if (!selector) return Fail(selector.error());
    auto data = RunQuery(*conn_, query, *selector, useTimeout);
    if (!data) return Fail(data.error());
    const bool vector = data->type == "vector";
    auto series = AnswerSeries(*data);
    if (!series) return Fail(series.error());
    // A vector has one sample per series, so the series are counted. A matrix needs the sum: two
    // series of 5 and 7 samples give 12. NaN samples count here, although the find methods drop
    // them.
    if (vector) return series->size();
    std::uint64_t n = 0;
    for (const auto& s : *series) n += s.samples.size();
    return n;
  }

  Result<QueryResult> findDataPoints(const Query& query, bool useTimeout) override {
    return find(query, false, useTimeout);
  }
  Result<QueryResult> findDataPointsWithRegex(const Query& query, bool useTimeout) override {
    return find(query, true, useTimeout);
  }
  Result<PivotQueryResult> findPivotDataPoints(const Query& query, bool useTimeout) override {
    return findPivot(query, false, useTimeout);
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query& query, bool useTimeout) override {
    return findPivot(query, true, useTimeout);
  }
  Result<nlohmann::json> findDataPointsBySyntax(std::string_view, bool) override { return Fail("unsupported"); }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail("unsupported");
  }

 private:
  // The common path of the find methods: build the selector, run it, take the series. The first
  // failing step ends it, so an invalid name never reaches the server.
  Result<std::vector<Series>> series(const Query& query, bool regex, bool useTimeout) const {
    auto selector = promql::Selector(query, regex);
    if (!selector) return Fail(selector.error());
    auto data = RunQuery(*conn_, query, *selector, useTimeout);
    if (!data) return Fail(data.error());
    return AnswerSeries(*data);
  }

  // A page of zero or more counts as a paging request and is refused before anything is sent.
  Result<QueryResult> find(const Query& query, bool regex, bool useTimeout) const {
    if (query.page >= 0) return Fail("prometheus does not support data paging at this time");
    auto s = series(query, regex, useTimeout);
    if (!s) return Fail(s.error());
    QueryResult out = ToQueryResult(*s);
    // Reversed before the limit is applied, so the limit works on the descending order. The limit
    // acts on the received result and does not reduce what the server sends.
    if (query.desc) out.reverse();
    if (query.limit != 0) out.limit(query.limit);
    return out;
  }

  Result<PivotQueryResult> findPivot(const Query& query, bool regex, bool useTimeout) const {
    auto s = series(query, regex, useTimeout);
    if (!s) return Fail(s.error());
    // Series are merged into rows first, so order and limit apply to finished rows and not to
    // single samples.
    PivotQueryResult out = ToPivot(*s);
    if (query.desc) out.reverse();
    if (query.limit != 0) out.limit(query.limit);
    return out;
  }

  const ConnPtr conn_;
};

// Writes here do the same as on a collection. Retention is a setting of the server process, so the
// retention calls fail with a hint at the option to use.
class PromDatabase final : public dbHandle {
 public:
  explicit PromDatabase(ConnPtr conn) : conn_(std::move(conn)) {}

  Result<void> addDataPoint(Point& point, bool useTimeout) override {
    return WritePoints(*conn_, {point}, useTimeout, false);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool useTimeout) override {
    return WritePoints(*conn_, points, useTimeout, true);
  }
  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>&, bool) override { return Fail(kRPMessage); }
  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool) override {
    return Fail(kRPMessage);
  }
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string&, bool) override {
    return Fail(kRPMessage);
  }
  Result<collectionHandlePtr> createCollection(const std::string&, const CollOptions*, bool) override {
    // Nothing is created on the server, and the name and options are ignored; a metric comes into
    // being with its first write.
    return std::make_shared<PromCollection>(conn_);
  }
  // The name is matched as a metric name, never read as a selector of its own.
  Result<void> deleteCollection(const std::string& name, bool useTimeout) override {
    return conn_->DeleteSeries("{__name__=" + promql::String(name) + "}", useTimeout);
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override {
    return Fail("unsupported");
  }

 private:
  const ConnPtr conn_;
};

// Connecting makes no request and disconnecting has nothing to close, as the connection is freed
// with the last handle that shares it.
class PromProvider final : public dbProviderHandle {
 public:
  explicit PromProvider(ConnPtr conn) : conn_(std::move(conn)) {}
  Result<dbHandlePtr> ConnectDB(const std::string&, bool) override { return std::make_shared<PromDatabase>(conn_); }
  Result<void> DisConnectDB(bool) override { return {}; }
  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }

 private:
  const ConnPtr conn_;
};

}  // namespace

// The probe runs before any handle is returned, so a server that cannot be reached shows up here
// and not at the first query.
Result<dbProviderHandlePtr> NewPrometheusProvider(const DBConf& conf, bool useTimeout) {
  auto conn = std::make_shared<const Conn>(conf.Url);
  if (auto r = conn->ReadConfig(useTimeout); !r) return Fail(r.error());
  return dbProviderHandlePtr(std::make_shared<PromProvider>(std::move(conn)));
}

}  // namespace tev::db::tsdb
