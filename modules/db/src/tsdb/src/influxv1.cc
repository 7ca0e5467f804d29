/*
 * Stores and queries time-series points in an InfluxDB v1 server over HTTP, with writes sent as
 * line protocol and everything else as InfluxQL statements. NewInfluxDBv1Provider pings the server
 * and wraps one Conn, which the provider, its databases and their collections then share through a
 * const pointer. Calls run down from ConnectDB to createCollection to a collection's methods,
 * whose answers come back through Conn's checks and are turned into results by the influxv1
 * helpers. The finds are the involved part: they must know a measurement's tag and field keys
 * before they can write a select, so a collection remembers the last keys it saw, under a mutex,
 * and bets on them to save round trips.
 */
#include "tev/db/tsdb/influxv1.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include "influxv1_answer.h"
#include "influxv1_fast_answer.h"
#include "tev/db/tsdb/httpclient.h"
#include "tev/db/tsdb/lineprotocol.h"
#include "tev/util/gotext.h"

namespace tev::db::tsdb {
namespace {

using influxv1::AnswerError;
using influxv1::Columns;
using influxv1::ErrorText;
using influxv1::FirstResult;
using influxv1::FirstSeries;
using influxv1::FirstSeriesOf;
using influxv1::PivotRows;
using influxv1::ResultsOf;
using influxv1::Rows;
using influxv1::TypeName;

// Limit of each request when the provider was opened with useTimeout. The choice is fixed in Conn,
// so the bool passed to each call further down is ignored.
constexpr std::chrono::seconds kTimeout{10};

// The shared connection of a provider and all its databases and collections.
class Conn {
 public:
  Conn(const std::string& url, const std::string& user, const std::string& password, bool useTimeout)
      : client_("http://" + url, user, password),
        timeout_(useTimeout ? std::chrono::milliseconds(kTimeout) : std::chrono::milliseconds(0)) {}

  // Only 204 counts as success, the status InfluxDB gives for a ping; even a 200 is reported as a
  // failure.
  Result<void> Ping() const {
    auto r = client_.Do({.method = "GET", .path = "/ping", .timeout = timeout_});
    if (!r) return Fail(fmt::format("ping influx failed: {}", r.error().message()));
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
    // The statement travels in the form body, so its length does not burden the URL. An empty db
    // leaves the parameter out, for statements that name their database themselves or need none,
    // such as "show databases".
    std::vector<std::pair<std::string, std::string>> form{{"q", std::string(statement)}};
    if (!db.empty()) form.emplace_back("db", std::string(db));
    return client_.Do({.method = "POST",
                       .path = "/query",
                       .headers = {"Content-Type: application/x-www-form-urlencoded"},
                       .body = http::Form(form),
                       .timeout = timeout_});
  }

  static Result<nlohmann::json> Decode(const http::Response& r) {
    // Parsing with exceptions switched off yields a discarded value for malformed text, so a
    // proxy's HTML page, say, becomes an error that quotes the trimmed body instead of a throw.
    auto answer = nlohmann::json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      return Fail(fmt::format("unable to decode json: received status code {} err: {}", r.status,
                              util::TrimSpace(r.body)));
    }
    // A failing status is reported as such only when the answer states no error of its own. With a
    // stated error the document is returned as a success, so that Examined can pass on the
    // server's wording; callers of plain Query have to look for it themselves.
    if ((r.status < 200 || r.status >= 300) && !AnswerError(answer)) {
      return Fail(fmt::format("received status code {} from server", r.status));
    }
    return answer;
  }

  // Query, with an error stated in the answer returned as the error (prefixed when `wrap` is set).
  Result<nlohmann::json> Examined(std::string_view statement, std::string_view db, const char* wrap = nullptr) const {
    auto answer = Query(statement, db);
    if (!answer) return answer;
    // The wrap text is a runtime format string and must hold exactly one "{}" for the server's
    // message.
    if (auto e = AnswerError(*answer)) {
      return Fail(wrap ? fmt::format(fmt::runtime(wrap), *e) : *e);
    }
    return answer;
  }

  // The body must already be line protocol. One request names one database and at most one
  // retention policy; with an empty rp the parameter is left out and the server uses its default
  // policy.
  Result<void> Write(std::string_view db, std::string_view rp, std::string body) const {
    std::string path = "/write?db=" + http::Escape(db);
    if (!rp.empty()) path += "&rp=" + http::Escape(rp);
    auto r = client_.Do({.method = "POST",
                         .path = std::move(path),
                         .headers = {"Content-Type: text/plain; charset=utf-8"},
                         .body = std::move(body),
                         .timeout = timeout_});
    if (!r) return Fail(r.error());
    if (r->status >= 200 && r->status < 300) return {};
    return Fail(StatusText(*r));
  }

 private:
  // Prefers the "error" text of a JSON body, then the trimmed raw body with the status, then the
  // status alone. A 404 with an empty body gives "received status code 404 from server".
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
  // The whole text has to match, ignoring case: "INF", "7d" and "1h30m" pass, while "", "90" (no
  // unit) and "7d replication 2" fail. The pattern is compiled once, on first use.
  static const re2::RE2 kDuration("(?i)inf|([0-9]+(ns|u|µ|ms|s|m|h|d|w))+");
  if (!re2::RE2::FullMatch(text, kDuration)) return Fail(fmt::format("invalid duration {}", util::Quote(text)));
  return {};
}

// Shared by both handle types: a collection passes its measurement, a database passes null because
// it has none of its own. The single request takes its retention policy from the first point and
// applies it to the whole batch, so points for different policies need separate calls. An empty
// batch succeeds without a request, which also makes front() valid.
Result<void> WritePoints(const Conn& conn, const std::string& db, const std::vector<Point>& points,
                         const std::string* measurement) {
  if (points.empty()) return {};
  auto body = LineProtocolBody(points, measurement);
  if (!body) return Fail(body.error());
  return conn.Write(db, points.front().RPName, std::move(*body));
}

// Handle of one measurement. Apart from the remembered keys its members never change, and those
// keys are touched only under keysMu_.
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

  // Reads the second column of the first row, as the first holds the time: a row of [0, 42] counts
  // 42. No series, no rows or a short row means nothing matched and gives 0, not an error.
  Result<std::uint64_t> countDataPoints(const Query& query, bool) override {
    auto statement = influxql::CountStatement(query, measurement_);
    if (!statement) return Fail(statement.error());
    auto answer = conn_->Examined(*statement, db_);
    if (!answer) return Fail(answer.error());
    const nlohmann::json* s = FirstSeries(*answer);
    if (!s || Rows(*s).empty()) return 0;
    const auto& row = Rows(*s)[0];
    if (!row.is_array() || row.size() < 2) return 0;
    const auto& v = row[1];
    if (!v.is_number()) return Fail(fmt::format("query result({}) is not json.Number type", ValueString(v)));
    // The number passes through double, so counts are exact up to 2^53 and a fraction would be cut
    // off.
    const double d = v.get<double>();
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
    // Uses Query and not Examined: an error the server states stays inside the returned document
    // for the caller to read. The pivot variant below has rows to build, so there such an error
    // becomes the failure.
    return conn_->Query(statement, db_);
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view statement, bool) override {
    auto answer = conn_->Examined(statement, db_);
    if (!answer) return Fail(answer.error());
    return PivotRows(*answer);
  }

 private:
  // Tag keys are listed for the measurement as a whole, while the field listing below is narrowed
  // to a retention policy. This is why only the latter takes rp.
  std::string tagKeysStatement() const {
    return "show tag keys on " + influxql::Ident(db_) + " from " + influxql::Ident(measurement_);
  }
  std::string fieldKeysStatement(const std::string& rp) const {
    return "show field keys on " + influxql::Ident(db_) + " from " + influxql::Source(rp, measurement_);
  }

  // The tag names: every value of every row of the first series of a listing's result.
  static Result<std::vector<std::string>> tagKeys(const nlohmann::json& result) {
    // No series means the measurement has no tags, or does not exist; both give an empty list and
    // no error.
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
      // A row pairs a field's name with its type, so ["usage", "float"] yields "usage". Reading
      // every column, as tagKeys does, would turn the types into fields.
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
    // The function pointer is tagKeys or fieldKeys, so both listings share the sending and the
    // error check. The statement goes out alone, hence its result is the first one.
    auto answer = conn_->Examined(statement, db_);
    if (!answer) return Fail(answer.error());
    return keys(FirstResult(*answer));
  }

  // What the two listings gave. The fields stay empty when the query made their listing needless.
  struct Keys {
    std::vector<std::string> tags, fields;
    bool operator==(const Keys&) const = default;
  };

  // The fields to select given the measurement's field keys; none when the answer is known to be
  // empty.
  static std::optional<std::vector<std::string>> selectedFields(const Query& query, bool regex,
                                                                std::vector<std::string> all) {
    // With keys idle and usage, a query for "usage" selects just that, a query for "disk" gives
    // none, and an empty field selects both. No field keys at all also gives none, as there is
    // nothing to select from.
    if (all.empty()) return std::nullopt;
    if (regex || query.field.empty()) return all;
    if (std::find(all.begin(), all.end(), query.field) == all.end()) return std::nullopt;
    return std::vector<std::string>{query.field};
  }

  // The select statement for the keys; none when the answer is known to be empty.
  static Result<std::optional<std::string>> selectFor(const Query& query, bool regex, const Keys& keys,
                                                      std::string_view measurement) {
    std::optional<std::vector<std::string>> fields;
    // A regex query with a field hands its pattern to the select statement as it is, without
    // looking at keys.fields. Because of this selectAnswer may leave out the field listing; its
    // listFields must stay the exact opposite of this condition.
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

  // Carries a select's answer in one of two forms: with fast set, the body, the reader and the
  // index count; otherwise only the answer document does. The tag count is needed in both, to tell
  // tag columns from field columns.
  struct Selected {
    nlohmann::json answer;  // {"results": [...]}, unless read in one pass
    std::size_t tagCount;   // the last columns of every series
    // An answer read in one pass: its body, and which result is the select's.
    std::string body = {};
    std::unique_ptr<influxv1::FastAnswer> fast = {};
    std::size_t index = 0;

    // The select's result as a decoded document.
    nlohmann::json Decoded() && {
      // Callable only on an rvalue, since it moves the document out. The one-pass form is rebuilt
      // as a document holding just the select's result, so pivot code sees the same shape either
      // way.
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
    // False only for a regex query that names a field. It decides how many listings the batch has,
    // and so where the select's result stands in the answer.
    const bool listFields = !(regex && !query.field.empty());
    std::optional<std::string> guess;
    {
      // The lock covers building the guess and is released before the request, so concurrent finds
      // do not wait for each other's network time.
      std::lock_guard lock(keysMu_);
      if (auto k = lastKeys_.find(query.rpName); k != lastKeys_.end()) {
        auto s = selectFor(query, regex, k->second, measurement_);
        // An error here is dropped on purpose: it costs only the guess, and the statement is built
        // again from fresh keys below, where errors are returned. The guess may also be empty,
        // when the old keys say there is nothing to select.
        if (s) guess = std::move(*s);
      }
    }
    // The order is fixed, tag keys, then field keys if listed, then the guess, because results are
    // picked by position from here on.
    std::string batch = tagKeysStatement();
    if (listFields) batch += "; " + fieldKeysStatement(query.rpName);
    if (guess) batch += "; " + *guess;
    auto sent = conn_->Send(batch, db_);
    if (!sent) return Fail(sent.error());
    const std::size_t listings = listFields ? 2 : 1;
    // A plain answer is read in one pass; the listings (a few rows) become documents for the
    // checks below, and the select's rows go straight into the find's result.
    auto fast = std::make_unique<influxv1::FastAnswer>();
    Result<nlohmann::json> answer = nlohmann::json::object();
    if (sent->status / 100 == 2 && fast->Read(sent->body)) {
      auto& results = (*answer)["results"] = nlohmann::json::array();
      for (std::size_t i = 0; i < fast->size(); ++i) {
        // The empty object keeps the select's place, so the size check below holds for both ways
        // of reading. With two listings and a guess the document is tags, fields and an empty
        // object, while the rows stay with the fast reader.
        results.push_back(i < listings ? fast->Document(i) : nlohmann::json::object());
      }
    } else {
      // Anything the fast reader declines, or a non-2xx status, takes the ordinary decoding. A
      // null reader is what marks this path further down.
      fast.reset();
      answer = Conn::Decode(*sent);
      if (!answer) return Fail(answer.error());
    }
    auto* results = ResultsOf(*answer);
    // Fewer results than statements, or an error at the top of the answer, says nothing about
    // which statement failed, so the work is repeated singly. An error in the guess's own result
    // does not lead here, as the guess may have been built from outdated keys.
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
      // Remembered for the next find, even when this one selects nothing. Fields are replaced only
      // if they were listed; otherwise a regex find with a field would wipe the list that plain
      // finds guess from. When two finds overlap the later one wins, which is harmless for a
      // guess.
      std::lock_guard lock(keysMu_);
      Keys& last = lastKeys_[query.rpName];
      last.tags = keys.tags;
      if (listFields) last.fields = keys.fields;
    }
    auto select = selectFor(query, regex, keys, measurement_);
    if (!select) return Fail(select.error());
    if (!*select) return std::optional<Selected>();
    // Compares statements, not keys: a new field in the measurement does not spoil the guess for a
    // query that names one old field, because its select reads the same.
    if (guess && *guess == **select) {
      // The select follows the listings, so the number of listings is its index: 2 with fields, 1
      // without. The body moves along because FindResult needs it together with the reader.
      if (fast) return Selected{{}, keys.tags.size(), std::move(sent->body), std::move(fast), listings};
      nlohmann::json& result = (*results)[listings];
      // The guess equals the statement the fresh keys call for, so its error is now a true answer
      // to this query and is returned.
      if (auto e = ErrorText(result)) return Fail(*e);
      return Selected{nlohmann::json{{"results", nlohmann::json::array({std::move(result)})}}, keys.tags.size()};
    }
    // The guess was missing or outdated, so the select goes out in a second request. The result of
    // an outdated guess is discarded, errors included.
    auto selected = conn_->Examined(**select, db_);
    if (!selected) return Fail(selected.error());
    return Selected{std::move(*selected), keys.tags.size()};
  }

  // The plain route: up to three requests, each examined on its own. It neither uses nor updates
  // the remembered keys.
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
    // No select was worth sending, so the find succeeds with an empty result.
    if (!*answer) return NewQueryResult();
    Selected& selected = **answer;
    if (selected.fast) return influxv1::FindResult(selected.body, selected.fast.get(), selected.index, selected.tagCount);
    QueryResult out = NewQueryResult();
    const auto* rs = ResultsOf(selected.answer);
    if (!rs) return out;
    for (const auto& r : *rs) {
      if (auto e = influxv1::AppendSeries(r, selected.tagCount, out); !e) return Fail(e.error());
    }
    // Leaves no key with an empty list of points, so a caller can take the presence of a key to
    // mean there is data.
    std::erase_if(out.Results, [](const auto& kv) { return kv.second.empty(); });
    return out;
  }

  // Always works on a decoded document, so a one-pass answer is converted back first; only find
  // gets the full gain of the fast reader.
  Result<PivotQueryResult> findPivot(const Query& query, bool regex) const {
    auto answer = selectAnswer(query, regex);
    if (!answer) return Fail(answer.error());
    if (!*answer) return NewPivotQueryResult();
    return PivotRows(std::move(**answer).Decoded());
  }

  const ConnPtr conn_;
  const std::string db_;
  const std::string measurement_;
  // The keys the last find saw, by retention policy name: only a guess for the next find's
  // statement (see selectAnswer), never an answer of its own.
  mutable std::mutex keysMu_;
  // Mutable along with its mutex because the finds are const. It holds one entry for each
  // retention policy name queried, the empty name included.
  mutable std::map<std::string, Keys> lastKeys_;
};

// Handle of one database. It keeps no state but the shared connection and its name, so it adds no
// locking of its own.
class V1Database final : public dbHandle {
 public:
  V1Database(ConnPtr conn, std::string name) : conn_(std::move(conn)), db_(std::move(name)) {}

  Result<void> addDataPoint(Point& point, bool) override {
    return WritePoints(*conn_, db_, std::vector<Point>{point}, nullptr);
  }
  Result<void> addDataPoints(std::vector<Point>& points, bool) override {
    return WritePoints(*conn_, db_, points, nullptr);
  }

  // Policies are sent one by one and the first failure ends the loop, leaving those before it
  // already sent. Durations go in unquoted and are therefore checked first. Duration "7d", one
  // replica and shard duration "1d" give a statement ending in "duration 7d replication 1 shard
  // duration 1d".
  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>& policies, bool) override {
    for (const auto& p : policies) {
      if (auto r = CheckDuration(p.Duration); !r) return r;
      std::string s = fmt::format("create retention policy {} on {} duration {} replication {}",
                                  influxql::Ident(p.Name), influxql::Ident(db_), p.Duration, p.Replicas);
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

  // Asks about the database given as name, not the one this handle was opened for. Columns are
  // read by position: name, duration, shard group duration, replicas; later ones are ignored. One
  // malformed row fails the whole call.
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool) override {
    auto answer = conn_->Examined("SHOW RETENTION POLICIES ON " + influxql::Ident(name), "",
                                  "query response contain error string({})");
    if (!answer) return Fail(answer.error());
    std::vector<RetentionPolicy> out;
    const nlohmann::json* s = FirstSeries(*answer);
    if (!s) return out;
    for (const auto& row : Rows(*s)) {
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
        // Text must be a number to its last character: "3" gives 3, while "3x" or a value too
        // large for 64 bits gives 0.
        p.Replicas = ec == std::errc() && ptr == t.data() + t.size() ? n : 0;
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // Sends nothing and ignores the options, as InfluxDB creates a measurement with its first point.
  // Each call makes a new handle with no remembered keys, so its first find has no guess.
  Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions*, bool) override {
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

  // Creates the database only when no listed name equals the given one exactly, case included. The
  // name is quoted as an identifier in the statement but compared raw here.
  Result<dbHandlePtr> ConnectDB(const std::string& name, bool) override {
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

  // Nothing to end here: the connection is shared and lives until the last handle holding it is
  // gone.
  Result<void> DisConnectDB(bool) override { return {}; }
  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }

 private:
  const ConnPtr conn_;
};

}  // namespace

// The ping comes before any handle exists, so an unreachable server fails the opening itself and
// not the first query. The useTimeout given here governs every later request of this provider.
Result<dbProviderHandlePtr> NewInfluxDBv1Provider(const DBConf& conf, bool useTimeout) {
  auto conn = std::make_shared<const Conn>(conf.Url, conf.Username, conf.Password, useTimeout);
  if (auto r = conn->Ping(); !r) return Fail(r.error());
  return dbProviderHandlePtr(std::make_shared<V1Provider>(std::move(conn)));
}

}  // namespace tev::db::tsdb
