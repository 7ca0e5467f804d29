// The Prometheus provider: PromQL selectors and remote-write requests built without a server, the
// write and query paths against an in-process fixture, then every operation against the
// Prometheus the test runner starts (TEV_TEST_PROMETHEUS_URL).
#include <gtest/gtest.h>
#include <snappy.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "httpfixture.h"
#include "modules/db/src/tsdb/proto/remote_write.pb.h"
#include "tev/db/tsdb/prometheus.h"
#include "tev/db/tsdb/tsdb.h"

namespace tev::db::tsdb {
namespace {

using testing::FixtureRequest;
using testing::FixtureResponse;
using testing::HttpFixture;

TEST(PromQLTest, Selectors) {
  Query one = NewQuery();
  one.SetField("cpu_usage");
  ASSERT_TRUE(one.AddTag("host", std::string("a")));
  Query list = NewQuery();
  ASSERT_TRUE(list.AddTag("host", std::vector<std::string>{"a.b", "c|d"}));
  ASSERT_TRUE(list.AddTag("dc", std::string("x")));
  Query fieldOnly = NewQuery();
  fieldOnly.SetField("up");

  // The queries are held by reference, so they are named variables declared before the cases and
  // outlive them.
  struct Case {
    const char* name;
    const Query& q;
    bool regex;
    std::string want;
  };
  const Query empty = NewQuery();
  // A plain list has to become a pattern, as PromQL has no list matcher. Its values are escaped
  // twice, first for the regex and then for the quoted string: a.b becomes a\.b and is sent as
  // "a\\.b". In the regex form the metric name moves into a __name__ matcher after the tags,
  // because a bare name cannot be a pattern.
  const std::vector<Case> cases = {
      {"equality", one, false, R"(cpu_usage{host="a"})"},
      {"regex form", one, true, R"({host=~"a",__name__=~"cpu_usage"})"},
      {"a plain list matches its values exactly", list, false, R"({host=~"a\\.b|c\\|d",dc="x"})"},
      {"a regex list is patterns", list, true, R"({host=~"a.b|c|d",dc=~"x"})"},
      {"field only", fieldOnly, false, "up{}"},
      {"nothing matches every metric", empty, false, R"({__name__=~".+"})"},
      {"nothing, regex", empty, true, R"({__name__=~".+"})"},
  };
  for (const auto& c : cases) {
    auto s = promql::Selector(c.q, c.regex);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.name;
  }

  // Counting uses the same selector but insists on a field; the plain selector falls back to
  // matching every metric.
  EXPECT_EQ(*promql::CountSelector(fieldOnly), "up{}") << "never replaced";
  EXPECT_EQ(promql::CountSelector(empty).error().message(), "must specify a field");
  Query badLabel = NewQuery();
  // A label name stands outside quotes and cannot be escaped, so it is checked instead. AddTag
  // takes any text, which leaves the check to the selector.
  ASSERT_TRUE(badLabel.AddTag("host\",x=\"", std::string("a")));
  EXPECT_EQ(promql::Selector(badLabel, false).error().message(), "invalid label name");
  Query badField = NewQuery();
  // The same holds for a metric name in the plain form. In the regex form below it sits inside a
  // quoted string, where the same text is legal and only gets its quotes escaped.
  badField.SetField("up{job=~\".+\"}");
  EXPECT_EQ(promql::Selector(badField, false).error().message(), "invalid metrics name");
  EXPECT_EQ(*promql::Selector(badField, true), R"({__name__=~"up{job=~\".+\"}"})") << "a pattern, quoted";
}

TEST(PromQLTest, HostileValuesStayInsideTheirStrings) {
  struct Case {
    std::string value, plain;
  };
  // Quotes, backslashes and line breaks are escaped, while braces and single quotes pass unchanged
  // since they mean nothing inside a double-quoted string. The expected texts are raw literals, so
  // the \n in one of them is a backslash and an n, not a line break.
  const std::vector<Case> cases = {
      {R"(a",__name__=~".+)", R"(m{host="a\",__name__=~\".+"})"},
      {"back\\slash", R"(m{host="back\\slash"})"},
      {"line\nbreak", R"(m{host="line\nbreak"})"},
      {"x}", R"(m{host="x}"})"},
      {"' or 1=1", R"(m{host="' or 1=1"})"},
  };
  for (const auto& c : cases) {
    Query q = NewQuery();
    q.SetField("m");
    ASSERT_TRUE(q.AddTag("host", c.value));
    EXPECT_EQ(*promql::Selector(q, false), c.plain) << c.value;
  }
  // QuoteMeta does the regex half only; the escaping for the quoted string comes on top when a
  // selector is built.
  EXPECT_EQ(promql::QuoteMeta(R"(a.b*c\d)"), R"(a\.b\*c\\d)");
}

// Expects the protobuf bytes themselves. RemoteWriteRequest returns them uncompressed, whereas a
// body taken from the fixture has to go through snappy first.
prompb::WriteRequest Decode(const std::string& body) {
  prompb::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(body));
  return req;
}

TEST(RemoteWriteTest, OneSeriesPerFieldLabelledWithTheTags) {
  Point p = NewPoint();
  p.AddTags({{"host", "a"}, {"dc", "x\"y"}});
  p.AddFields({{"cpu", 0.5}, {"mem", 7}});
  p.SetTime(TimePoint::FromUnixMilli(1700000000123));
  Point empty = NewPoint();
  // Left without a time on purpose: it must take the second argument of RemoteWriteRequest, 42, as
  // its timestamp.
  Point unstamped = NewPoint();
  unstamped.AddField("up", 1);
  auto body = RemoteWriteRequest({p, empty, unstamped}, TimePoint::FromUnixMilli(42));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  auto req = Decode(*body);
  ASSERT_EQ(req.timeseries_size(), 3) << "two fields of the first point, none of the empty one, one of the last";
  // Collects the labels in the order they were encoded. A map would sort them and hide a wrong
  // order.
  auto labels = [&](int i) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : req.timeseries(i).labels()) out.emplace_back(l.name(), l.value());
    return out;
  };
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(labels(0), (L{{"__name__", "cpu"}, {"dc", "x\"y"}, {"host", "a"}}));
  EXPECT_EQ(labels(1), (L{{"__name__", "mem"}, {"dc", "x\"y"}, {"host", "a"}}));
  // Order is by byte value, where 'Z' comes before '_' and '_' before 'a'. An upper-case tag
  // therefore goes ahead of __name__, which shows that the metric name is sorted in with the tags
  // and not simply put first.
  Point upper = NewPoint();
  upper.AddTags({{"Zone", "z"}, {"a", "b"}});
  upper.AddField("cpu", 1);
  auto sorted = Decode(*RemoteWriteRequest({upper}, TimePoint::FromUnixMilli(1)));
  std::vector<std::string> names;
  for (const auto& l : sorted.timeseries(0).labels()) names.push_back(l.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Zone", "__name__", "a"})) << "labels go out sorted by name";
  ASSERT_EQ(req.timeseries(1).samples_size(), 1);
  EXPECT_EQ(req.timeseries(1).samples(0).value(), 7.0);
  EXPECT_EQ(req.timeseries(1).samples(0).timestamp(), 1700000000123);
  EXPECT_EQ(req.timeseries(2).samples(0).timestamp(), 42) << "a zero time is now";

  // No series at all is a valid empty request and not an error.
  auto none = RemoteWriteRequest({empty}, TimePoint::FromUnixMilli(42));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(Decode(*none).timeseries_size(), 0);
}

// The hand-written encoding against the schema's own serializer, byte for byte: zero values and
// times left out, -0.0 and pre-epoch times kept, empty label values, lengths past one varint byte.
TEST(RemoteWriteTest, BytesAreTheSchemaSerializers) {
  struct Case {
    const char* name;
    Tags tags;
    Fields fields;
    std::int64_t ms;
  };
  // 300 bytes is past 127, the largest length one varint byte can hold, so the length prefixes
  // take two bytes, including those of the messages around the label.
  const std::string longValue(300, 'v');
  // The time of 0 is set explicitly here and must stay the epoch; only a point with no time takes
  // the 42 passed below. 9007199254740993 is 2^53 + 1, which no double can hold, so both sides
  // must round it alike. NaN can be a case because bytes are compared: as a number it would not
  // equal itself.
  const std::vector<Case> cases = {
      {"plain", {{"host", "a"}, {"dc", "eu"}}, {{"cpu", 0.5}, {"mem", 7}}, 1700000000123},
      {"zero value and zero time", {{"host", "a"}}, {{"cpu", 0.0}}, 0},
      {"negative zero and a time before the epoch", {}, {{"cpu", -0.0}}, -1500},
      {"empty tag value and upper-case tag names", {{"Zone", ""}, {"_a", "x"}, {"b", "y"}}, {{"up", 1}}, 5},
      {"long labels", {{"path", longValue}}, {{"big", 9007199254740993LL}}, 1},
      {"not a number", {{"host", "a"}}, {{"cpu", std::nan("")}}, 2},
  };
  for (const auto& c : cases) {
    Point p = NewPoint();
    p.AddTags(c.tags);
    p.AddFields(c.fields);
    p.SetTime(TimePoint::FromUnixMilli(c.ms));
    prompb::WriteRequest want;
    for (const auto& [field, value] : c.fields) {
      auto* series = want.add_timeseries();
      // The map sorts the labels by name with __name__ among them, which is the order the encoder
      // has to follow.
      std::map<std::string, std::string> labels(c.tags.begin(), c.tags.end());
      labels["__name__"] = field;
      for (const auto& [k, v] : labels) {
        auto* l = series->add_labels();
        l->set_name(k);
        l->set_value(v);
      }
      auto* sample = series->add_samples();
      // The schema's serializer leaves out a value of 0.0 and a timestamp of 0 but keeps -0.0,
      // whose bits are not zero. The hand-written side must make the same choice by bits, not by
      // comparing with zero.
      sample->set_value(value.get<double>());
      sample->set_timestamp(c.ms);
    }
    // The same point goes in twice. Series are a repeated field, so the request for both is the
    // bytes of one written two times, and nothing of the first point may leak into the second.
    auto got = RemoteWriteRequest({p, p}, TimePoint::FromUnixMilli(42));
    ASSERT_TRUE(got.has_value()) << c.name;
    std::string one;
    ASSERT_TRUE(want.SerializeToString(&one));
    EXPECT_EQ(*got, one + one) << c.name;
  }
}

TEST(RemoteWriteTest, RefusedPoints) {
  struct Case {
    const char* name;
    Tags tags;
    Fields fields;
    std::string message;
  };
  // Strings and booleans are both refused; true is not turned into 1.
  const std::vector<Case> cases = {
      {"metric name starting with a digit", {}, {{"1cpu", 1}}, "invalid metrics name"},
      {"label name with a dash", {{"host-name", "a"}}, {{"cpu", 1}}, "invalid label name"},
      {"string value", {}, {{"cpu", "high"}}, "invalid type of metrics value"},
      {"boolean value", {}, {{"cpu", true}}, "invalid type of metrics value"},
  };
  for (const auto& c : cases) {
    // The valid point comes first to show that one bad point fails the whole request instead of
    // being left out.
    Point good = NewPoint();
    good.AddField("ok", 1);
    Point bad = NewPoint();
    bad.AddTags(c.tags);
    bad.AddFields(c.fields);
    auto r = RemoteWriteRequest({good, bad}, TimePoint::FromUnixMilli(1));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// A Prometheus stand-in: config, query and write endpoints with canned answers.
struct FakeProm {
  // The defaults describe a server that accepts writes and finds nothing. 204 is the success
  // without a body.
  int writeStatus = 204;
  std::string writeBody;
  std::string queryAnswer = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  int queryStatus = 200;

  FixtureResponse operator()(const FixtureRequest& r) const {
    if (r.path() == "/api/v1/status/config") return {200, "application/json", R"({"status":"success","data":{"yaml":""}})"};
    if (r.path() == "/api/v1/write") return {writeStatus, "text/plain", writeBody};
    // Instant and range queries share one canned answer and the query text is not looked at, so
    // what a test expects follows from the answer alone.
    if (r.path() == "/api/v1/query" || r.path() == "/api/v1/query_range") return {queryStatus, "application/json", queryAnswer};
    return {404, "text/plain", "not here"};
  }
};

class PromFixtureTest : public ::testing::Test {
 protected:
  // Handles are taken in order, each from the one before: provider, database, collection. The
  // collection needs no options.
  void SetUp() override {
    auto provider = NewPrometheusProvider({kPrometheus, "p", fixture_.hostPort(), "", "", "", ""}, true);
    ASSERT_TRUE(provider.has_value()) << provider.error().message();
    provider_ = *provider;
    db_ = *provider_->ConnectDB("p", true);
    coll_ = *db_->createCollection("c", nullptr, true);
  }

  // The handler is passed by value: changing the caller's FakeProm afterwards has no effect until
  // Answer is called again.
  void Answer(FakeProm p) { fixture_.setHandler(p); }
  // Copies the recorded requests for one path in the order they came, so that requests to other
  // endpoints do not disturb counts and positions.
  std::vector<FixtureRequest> Requests(const std::string& path) {
    std::vector<FixtureRequest> out;
    for (auto& r : fixture_.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  // Declared before the handles so that it is built first and destroyed last; the handles talk to
  // it for as long as they live.
  HttpFixture fixture_{FakeProm{}};
  dbProviderHandlePtr provider_;
  dbHandlePtr db_;
  collectionHandlePtr coll_;
};

TEST_F(PromFixtureTest, WritesAreSnappyProtobufWithTheRemoteWriteHeaders) {
  Point p = NewPoint();
  p.AddTag("host", "a");
  p.AddField("cpu", 1.5);
  p.SetTime(TimePoint::FromUnixMilli(1000));
  ASSERT_TRUE(testing::Ok(coll_->addDataPoint(p, true)));
  // A point with no fields makes no series. Sent alone it is dropped without a request, but as a
  // batch it still goes out as an empty one, which accounts for the second write.
  Point bare = NewPoint();
  ASSERT_TRUE(db_->addDataPoint(bare, true)) << "a point without fields is accepted";
  std::vector<Point> none = {bare};
  ASSERT_TRUE(testing::Ok(db_->addDataPoints(none, true)));
  auto writes = Requests("/api/v1/write");
  ASSERT_EQ(writes.size(), 2u) << "the single empty point sends nothing, an empty batch still goes out";
  const auto& w = writes[0];
  EXPECT_EQ(w.method, "POST");
  EXPECT_EQ(w.header("content-encoding"), "snappy");
  EXPECT_EQ(w.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(w.header("user-agent"), "tev");
  EXPECT_EQ(w.header("x-prometheus-remote-write-version"), "0.1.0");
  std::string raw;
  // The body is in snappy's block format, as remote write uses it, and must be unpacked before the
  // protobuf can be parsed.
  ASSERT_TRUE(snappy::Uncompress(w.body.data(), w.body.size(), &raw));
  auto req = Decode(raw);
  ASSERT_EQ(req.timeseries_size(), 1);
  EXPECT_EQ(req.timeseries(0).samples(0).value(), 1.5);

  // A refusal has to carry both the status and the server's own text, since the text holds the
  // reason.
  FakeProm refusing;
  refusing.writeStatus = 400;
  refusing.writeBody = "out of bounds";
  Answer(refusing);
  EXPECT_EQ(coll_->addDataPoint(p, false).error().message(),
            "push data with remote write request got status code: 400, response body: out of bounds");
}

TEST_F(PromFixtureTest, AnswersBecomeResults) {
  FakeProm prom;
  // Times come in seconds and are kept in milliseconds, so 1.5 is 1500. The pair at 2 s has the
  // text NaN and must not appear as a sample.
  prom.queryAnswer = R"({"status":"success","data":{"resultType":"matrix","result":[
    {"metric":{"__name__":"cpu","host":"a"},"values":[[1.5,"1"],[2,"NaN"],[3,"2.5"]]},
    {"metric":{"__name__":"mem","host":"a"},"values":[[1.5,"7"]]}]}})";
  Answer(prom);
  // Start and stop without a step become one instant query at the stop, with the window's length
  // as a range: 0 to 3600 s is [3600s] at time=3600. The query is looked for in its
  // percent-encoded form.
  Query q = NewQuery();
  q.SetStart(TimePoint::FromUnixMilli(0));
  q.SetStop(TimePoint::FromUnixMilli(3600'000));
  auto r = coll_->findDataPoints(q, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string key = R"({"host":"a"})";
  EXPECT_EQ(r->Results.at("cpu").at(key).Values, (std::vector<SamplePoint>{{1500, 1.0}, {3000, 2.5}}))
      << "NaN samples are dropped";
  EXPECT_EQ(r->Results.at("cpu").at(key).Tags, (std::map<std::string, std::string>{{"host", "a"}}));
  auto sent = Requests("/api/v1/query").back();
  EXPECT_NE(sent.body.find("query=%7B__name__%3D~%22.%2B%22%7D%5B3600s%5D"), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find("time=3600"), std::string::npos) << sent.body;
  EXPECT_NE(sent.body.find("timeout=5s"), std::string::npos) << sent.body;

  // The canned answer is unchanged and still holds the older samples, so the order and the limit
  // must have been applied by the provider: of 1500 and 3000 only the newest is left.
  q.SetDesc();
  q.SetLimit(1);
  auto newest = coll_->findDataPoints(q, true);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->Results.at("cpu").at(key).Values, (std::vector<SamplePoint>{{3000, 2.5}}));

  // cpu and mem share the row at 1.5 s and cpu has the one at 3 s to itself. The NaN at 2 s makes
  // no row. Tags become columns of their own beside the fields.
  auto rows = coll_->findPivotDataPoints(NewQuery(), true);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->Rows.size(), 2u) << "one row per tag set and time";
  EXPECT_EQ(rows->Rows[0].at("cpu"), 1.0);
  EXPECT_EQ(rows->Rows[0].at("mem"), 7.0);
  EXPECT_EQ(rows->Rows[0].at("host"), "a");
  EXPECT_EQ(rows->Rows[0].at("time"), TimePoint::FromUnixMilli(1500, Zone::Local()).String());

  Query count = NewQuery();
  // Three cpu pairs and one mem pair make 4: the count covers the samples in the answer without
  // comparing metric names, and unlike a read it keeps the NaN.
  count.SetField("cpu");
  EXPECT_EQ(coll_->countDataPoints(count, true).value_or(0), 4u) << "a matrix counts samples, NaN included";

  prom.queryAnswer = R"({"status":"success","data":{"resultType":"scalar","result":[1,"1"]}})";
  Answer(prom);
  EXPECT_EQ(coll_->findDataPoints(NewQuery(), true).error().message(), "type(scalar) is not support now");
  // Warnings turn an answer into an error even though its status is success, and the message
  // repeats the query that caused them.
  prom.queryAnswer = R"({"status":"success","data":{"resultType":"vector","result":[]},"warnings":["w1","w2"]})";
  Answer(prom);
  EXPECT_EQ(coll_->findDataPoints(NewQuery(), true).error().message(),
            R"(instant query occur warnings, promql: {__name__=~".+"}, warnings: [w1 w2])");
  prom.queryAnswer = R"({"status":"error","errorType":"bad_data","error":"parse error"})";
  Answer(prom);
  EXPECT_EQ(coll_->findDataPoints(NewQuery(), true).error().message(), "bad_data: parse error");
}

// Answers read in one pass must come out as the decoded document says: the type may follow the
// result, a vector takes "value" and ignores "values", a matrix the other way round, odd cells
// become NaN (dropped) or time 0, unknown keys are skipped, and empty warnings are no warnings.
TEST_F(PromFixtureTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<SamplePoint> cpu;  // of {"host":"a"}
    std::uint64_t count;
  };
  // In the odd-cells case the pair with a text for its time gets time 0, and the null and the
  // object become NaN, which a read drops. The entries with one and with three cells are no pairs
  // and vanish altogether. That leaves 2 samples to read but 4 to count. The label with a number
  // as its value is missing from the series key. In the strtod case 7 pairs are counted and 6
  // read, as one of them is nan.
  const std::vector<Case> cases = {
      {"type after the result",
       R"({"data":{"result":[{"metric":{"host":"a","__name__":"cpu"},"values":[[1,"2"],[2,"3"]]}],"resultType":"matrix"},"status":"success"})",
       {{1000, 2.0}, {2000, 3.0}}, 2},
      {"vector takes value only",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"__name__":"cpu","host":"a"},"values":[[9,"9"]],"value":[4.25,"5"]}]}})",
       {{4250, 5.0}}, 1},
      {"matrix ignores value",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"a"},"value":[9,"9"],"values":[[3,"1"]]}]}})",
       {{3000, 1.0}}, 1},
      {"odd cells, short pairs, unknown keys",
       R"({"status":"success","infos":["x"],"data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"a","n":1},"histograms":[[1,{"count":"1"}]],"values":[["7","1"],[8,null],[9],[10,"2",3],[11,{"a":1}],[12,"4"]]}]}})",
       {{0, 1.0}, {12000, 4.0}}, 4},
      {"value texts as strtod reads them",
       R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"a"},"values":[[1,"1e3"],[2,"+Inf"],[3,"-Inf"],[4,"0x10"],[5," 5"],[6,"nan"],[7,"-0.25"]]}]}})",
       {{1000, 1000.0},
        {2000, std::numeric_limits<double>::infinity()},
        {3000, -std::numeric_limits<double>::infinity()},
        {4000, 16.0},
        {5000, 5.0},
        {7000, -0.25}},
       7},
      {"empty warnings",
       R"({"status":"success","warnings":[],"data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"a"},"values":[[1,"2"]]}]}})",
       {{1000, 2.0}}, 1},
  };
  for (const auto& c : cases) {
    FakeProm prom;
    prom.queryAnswer = c.answer;
    Answer(prom);
    Query q = NewQuery();
    q.SetStart(TimePoint::FromUnixMilli(0));
    q.SetStop(TimePoint::FromUnixMilli(3600'000));
    auto r = coll_->findDataPoints(q, true);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    ASSERT_TRUE(r->Results.contains("cpu")) << c.name;
    EXPECT_EQ(r->Results.at("cpu").at(R"({"host":"a"})").Values, c.cpu) << c.name;
    Query count = NewQuery();
    count.SetField("cpu");
    count.SetStart(TimePoint::FromUnixMilli(0));
    count.SetStop(TimePoint::FromUnixMilli(3600'000));
    // 99 is none of the expected counts, so a failed call cannot pass as a right one.
    EXPECT_EQ(coll_->countDataPoints(count, true).value_or(99), c.count) << c.name << " (NaN included)";
  }
}

// Times and values of every form the server may send, read as a decoded document reads them
// (seconds times 1000, rounded; value texts as strtod), whether a pair is plain or odd, and however
// plain and odd pairs are mixed in one series.
TEST_F(PromFixtureTest, PairsReadAsTheDecodedDocument) {
  // The times reach the edges of a digit-by-digit reader: fractions finer than a millisecond, more
  // digits than a double holds exactly, exponents and negative times.
  const std::vector<std::string> times = {
      "0", "7", "1700000000", "1700000000.1", "1700000000.12", "1700000000.123", "1700000000.1235",
      "1700000000.0005", "0.0005", "0.0015", "2.5e3", "999999999999999", "99999999999.999", "9999999999999.99",
      "999999999999.9999", "999999999999999.999", "12345678901234.567", "1e-3", "-1.5", "-0.0004", "0.1", "1234567.891"};
  // These stand inside quotes, so they need not be JSON numbers: "1.", ".5" and "007.50" are fine
  // for strtod, and "-", which it cannot convert, gives 0.
  const std::vector<std::string> values = {
      "0", "-0", "37.5", "-0.25", "0.1", "0.30000000000000004", "123456789012345", "1234567890123456789",
      "0.000000000000001", "9007199254740993", "1e+06", "1.5E-3", "+Inf", "-Inf", "1.", ".5", "007.50", "-",
      "4.9406564584124654e-324"};
  std::string pairs;
  // 22 times and 19 values have no common factor, nor have 7 and 19, so 418 rounds pair every time
  // with every value exactly once.
  for (std::size_t i = 0; i < times.size() * values.size(); ++i) {
    const std::string& t = times[i % times.size()];
    const std::string& v = values[(i * 7) % values.size()];
    // Every third pair is preceded by extra white space and every fifth has blanks inside its
    // brackets, so plain and odd pairs alternate in a pattern that repeats after 15.
    if (!pairs.empty()) pairs += i % 3 ? "," : " ,\n ";
    pairs += i % 5 ? "[" + t + ",\"" + v + "\"]" : "[ " + t + " , \"" + v + "\" ]";
  }
  const std::string answer = R"({"status":"success","data":{"resultType":"matrix","result":[)"
                             R"({"metric":{"__name__":"cpu","host":"a"},"values":[)" + pairs + "]}]}}";

  std::vector<std::pair<Time, double>> expected;
  // The expectation comes from a general JSON parser with strtod and llround, independent of the
  // reader under test. The time 0.0005 is half a millisecond and rounds away from zero to 1, while
  // -0.0004 becomes 0.
  const auto doc = nlohmann::json::parse(answer);
  for (const auto& pair : doc["data"]["result"][0]["values"]) {
    const double v = std::strtod(pair[1].get<std::string>().c_str(), nullptr);
    if (!std::isnan(v)) expected.emplace_back(std::llround(pair[0].get<double>() * 1000.0), v);
  }

  FakeProm prom;
  prom.queryAnswer = answer;
  Answer(prom);
  auto r = coll_->findDataPoints(NewQuery(), true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& got = r->Results.at("cpu").at(R"({"host":"a"})").Values;
  // Has to stop the test when the lengths differ, since the loop below indexes both lists by the
  // same i.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double v = got[i].Value.get<double>();
    EXPECT_EQ(got[i].Timestamp, expected[i].first) << "pair " << i;
    // -0.0 equals 0.0, so only the sign bit shows whether the text "-0" kept its sign.
    EXPECT_EQ(std::signbit(v), std::signbit(expected[i].second)) << "pair " << i;
    EXPECT_EQ(v, expected[i].second) << "pair " << i;
  }

  // A broken answer stays an error, however many pairs before the fault were plain.
  const std::vector<std::string> broken = {
      answer.substr(0, answer.size() - 3), answer.substr(0, answer.size() / 2),
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"2"],[2,"3"],]}]}})",
      R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"2"],[02,"3"]]}]}})"};
  // Two texts are cut off, one near the end and one halfway. The others have a comma after the
  // last pair and a number with a leading zero, neither of which JSON allows.
  for (const std::string& text : broken) {
    prom.queryAnswer = text;
    Answer(prom);
    EXPECT_FALSE(coll_->findDataPoints(NewQuery(), true).has_value()) << text;
  }
}

// An answer of the wrong shape is an error or an empty result, never a crash: members of the
// wrong type are read as missing.
TEST_F(PromFixtureTest, MalformedAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string error;  // empty: an empty result
  };
  // A type that is missing or not a text is reported as empty, hence type() with nothing between
  // the brackets. Error texts of the wrong kind read as empty too, which leaves just ": ". Where
  // the body is not an object or its status is not a text, the message falls back to the HTTP
  // status and the raw body, even when that status is 200.
  const std::vector<Case> cases = {
      {"data is a number", 200, R"({"status":"success","data":5})", "type() is not support now"},
      {"type is a number", 200, R"({"status":"success","data":{"resultType":5,"result":[]}})",
       "type() is not support now"},
      {"result is a text", 200, R"({"status":"success","data":{"resultType":"matrix","result":"x"}})", ""},
      // Empty warnings make the answer one for the decoded document.
      {"decoded: data is a number", 200, R"({"status":"success","warnings":[],"data":5})", "type() is not support now"},
      {"decoded: type is a number", 200, R"({"status":"success","warnings":[],"data":{"resultType":5,"result":[]}})",
       "type() is not support now"},
      {"decoded: result is a text", 200,
       R"({"status":"success","warnings":[],"data":{"resultType":"matrix","result":"x"}})", ""},
      {"series of the wrong kinds", 200,
       R"({"status":"success","data":{"resultType":"matrix","result":[[1],{"metric":[1],"values":{"a":[1,"2"]}}]}})",
       ""},
      {"status is a list", 200, R"({"status":["error"],"data":{"resultType":"matrix","result":[]}})", ""},
      {"error texts that are not texts", 400, R"({"status":"error","errorType":1,"error":{"a":1}})", ": "},
      {"status that is not a text", 400, R"({"status":1})", R"(server returned HTTP status 400: {"status":1})"},
      {"no JSON", 200, "<html>", "server returned HTTP status 200: <html>"},
      {"a bare list", 200, "[1,2]", "server returned HTTP status 200: [1,2]"},
  };
  for (const auto& c : cases) {
    FakeProm prom;
    prom.queryStatus = c.status;
    prom.queryAnswer = c.answer;
    Answer(prom);
    auto r = coll_->findDataPoints(NewQuery(), true);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      // Samples are added up instead of testing Results for emptiness, because a series without
      // samples may still be listed.
      std::size_t samples = 0;
      for (const auto& [field, matrix] : r->Results) {
        for (const auto& [key, series] : matrix) samples += series.Values.size();
      }
      EXPECT_EQ(samples, 0u) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// A repeated key counts once, its last value as the decoded document keeps it.
TEST_F(PromFixtureTest, RepeatedKeysKeepTheLastValue) {
  FakeProm prom;
  // The repeats are nested. The second data replaces the first as a whole, so its sample at 1 s is
  // gone. Within it host b gives way to host a and the first values to the second, which leaves 3
  // at 3 s.
  prom.queryAnswer = R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"a"},"values":[[1,"1"]]}]},)"
                     R"("data":{"resultType":"matrix","result":[{"metric":{"__name__":"cpu","host":"b","host":"a"},"values":[[2,"2"]],"values":[[3,"3"]]}]}})";
  Answer(prom);
  auto r = coll_->findDataPoints(NewQuery(), true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Results.at("cpu").at(R"({"host":"a"})").Values, (std::vector<SamplePoint>{{3000, 3.0}}));
  // A single series shows that the overwritten host b left no entry behind.
  EXPECT_EQ(r->Results.at("cpu").size(), 1u);
}

TEST_F(PromFixtureTest, RefusedBeforeAnythingIsSent) {
  // Taken after SetUp, whose own requests are not to count. Compared at the end, it covers all the
  // refused calls in between.
  const auto before = fixture_.requests().size();
  Query page = NewQuery();
  // The limit is there so that paging itself is what gets refused, and not a page without a size.
  page.SetLimit(1);
  ASSERT_TRUE(page.SetPage(0));
  EXPECT_EQ(coll_->findDataPoints(page, true).error().message(), "prometheus does not support data paging at this time");
  // A stop alone fits neither an instant query, which needs a start, nor a window, which needs
  // both ends.
  Query stopOnly = NewQuery();
  stopOnly.SetStop(TimePoint::FromUnixMilli(1));
  EXPECT_EQ(coll_->findDataPoints(stopOnly, true).error().message(), "prometheus do not support query type(2)");
  EXPECT_EQ(coll_->countDataPoints(NewQuery(), true).error().message(), "must specify a field");
  EXPECT_EQ(coll_->findDataPointsBySyntax("up", true).error().message(), "unsupported");
  EXPECT_EQ(coll_->findPivotDataPointsWithSyntax("up", true).error().message(), "unsupported");
  EXPECT_EQ(db_->findPivotDataPointsWithSyntax("up", true).error().message(), "unsupported");
  const std::string rp =
      "prometheus do not support config rp in this way, please refer the option \"--storage.tsdb.retention.time\"";
  EXPECT_EQ(db_->addRetentionPolicies({}, true).error().message(), rp);
  EXPECT_EQ(db_->deleteRetentionPolicies({}, true).error().message(), rp);
  EXPECT_EQ(db_->getRetentionPolicies("x", true).error().message(), rp);
  EXPECT_EQ(provider_->DropDB("x", true).error().message(), "unimplemented");
  Point bad = NewPoint();
  // A point the encoder refuses must not reach the network either, so the write path builds its
  // request before it connects.
  bad.AddField("1cpu", 1);
  EXPECT_EQ(coll_->addDataPoint(bad, true).error().message(), "invalid metrics name");
  EXPECT_EQ(fixture_.requests().size(), before);

  // Nothing is expected to listen on port 1, so connecting fails. The message may describe the
  // failure but must not repeat the password given in the address.
  auto down = NewPrometheusProvider({kPrometheus, "p", "u:s3cret@127.0.0.1:1", "", "", "", ""}, true);
  ASSERT_FALSE(down.has_value());
  // rfind with position 0 can only match at the very beginning, so this tests the prefix; what
  // follows it depends on the system.
  EXPECT_EQ(down.error().message().rfind("connect failed, err=", 0), 0u) << down.error().message();
  EXPECT_EQ(down.error().message().find("s3cret"), std::string::npos);
}

// ---- against a real Prometheus ----

class PromServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable skips the test before anything is opened, which leaves the handles null.
    url_ = testing::ServerFromEnv("TEV_TEST_PROMETHEUS_URL");
    if (url_.empty()) GTEST_SKIP() << "TEV_TEST_PROMETHEUS_URL is not set (scripts/test-servers.sh starts Prometheus)";
    // Counts the tests within one process. Together with the process id it gives each test a
    // database name that is not yet registered.
    static std::atomic<int> n{0};
    const std::string name = "prom_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    ASSERT_TRUE(InitFromDBConf({kPrometheus, name, url_, "", "", "", ""}));
    auto db = InitDatabase(name, true);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    // The collection's name plays no part in the data: metrics are named by the fields of the
    // points.
    coll_ = *db_->FindOrCreateCollection("ignored");
    // Metric names of their own per test process, so parallel tests never see each other's data.
    metric_ = "tev_test_" + std::to_string(::getpid()) + "_" + std::to_string(n) + "_";
    // Ten minutes back, cut to a whole second. The latest sample, 30 s after it, is thus still in
    // the past, and queries can name sample times exactly.
    t0_ = (SystemClock()->Now().UnixMilli() / 1000 - 600) * 1000;
  }

  // Offsets are milliseconds after t0_, the same base Range uses, so a test's writes and queries
  // line up by their offsets alone.
  Point P(Tags tags, Fields fields, std::int64_t offsetMs) {
    Point p = NewPoint();
    p.AddTags(tags);
    p.AddFields(fields);
    p.SetTime(TimePoint::FromUnixMilli(t0_ + offsetMs));
    return p;
  }

  Query Range(std::int64_t fromMs, std::int64_t toMs) {
    Query q = NewQuery();
    q.SetStart(TimePoint::FromUnixMilli(t0_ + fromMs));
    q.SetStop(TimePoint::FromUnixMilli(t0_ + toMs));
    return q;
  }

  std::string url_, metric_;
  DatabasePtr db_;
  CollectionPtr coll_;
  std::int64_t t0_ = 0;
};

TEST_F(PromServerTest, WritesAndReads) {
  // Both names start with the test's own prefix, which also lets the regex queries below pick out
  // exactly these two metrics.
  const std::string cpu = metric_ + "cpu", mem = metric_ + "mem";
  std::vector<Point> batch;
  // Five samples per series at 0 to 4 s, with times that rise within a series as Prometheus
  // expects. Host a's cpu runs from 0.5 to 4.5 and host b's from 10 to 14; only host a has mem.
  for (int i = 0; i < 5; ++i) {
    batch.push_back(P({{"host", "a"}}, {{cpu, 0.5 + i}, {mem, i}}, i * 1000));
    batch.push_back(P({{"host", "b"}}, {{cpu, 10 + i}}, i * 1000));
  }
  ASSERT_TRUE(testing::Ok(coll_->AddDataPoints(batch)));
  // Lies outside the 0 to 4 s windows. It serves to show that they have an end and to give the
  // instant count at 30 s its third series.
  Point late = P({{"host", "c"}}, {{cpu, 99}}, 30'000);
  ASSERT_TRUE(testing::Ok(db_->AddDataPoint(late, true)));

  // Range selector at stop: every sample within the window.
  Query q = Range(0, 4000);
  q.SetField(cpu);
  ASSERT_TRUE(q.AddTag("host", std::string("a")));
  auto r = coll_->FindDataPoints(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Results.size(), 1u);
  const auto& a = r->Results.at(cpu).at(R"({"host":"a"})");
  ASSERT_EQ(a.Values.size(), 5u) << "the window [stop - 4 s, stop] holds all five";
  EXPECT_EQ(a.Values.back(), (SamplePoint{t0_ + 4000, 4.5}));

  // Range query with a step; plain lists match exactly.
  Query stepped = Range(0, 4000);
  stepped.SetField(cpu);
  // With a step the server evaluates the selector at both ends and at each second between them: 0,
  // 1, 2, 3 and 4 s make five values.
  ASSERT_TRUE(stepped.SetStep("1s"));
  ASSERT_TRUE(stepped.AddTag("host", std::vector<std::string>{"a", "b"}));
  auto s = coll_->FindDataPoints(stepped);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->Results.at(cpu).size(), 2u);
  EXPECT_EQ(s->Results.at(cpu).at(R"({"host":"b"})").Values.size(), 5u);

  // Instant query at start: the newest sample at or before it per series.
  Query instant = NewQuery();
  instant.SetField(cpu);
  // A start without a stop asks for a single instant. Host b's sample at 2 s is 10 + 2.
  instant.SetStart(TimePoint::FromUnixMilli(t0_ + 2000));
  auto at = coll_->FindDataPoints(instant);
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(at->Results.at(cpu).at(R"({"host":"b"})").Values, (std::vector<SamplePoint>{{t0_ + 2000, 12.0}}));

  // Regex: tag values and the field are patterns.
  Query rq = Range(0, 4000);
  rq.SetField(metric_ + ".*");
  // The pattern also names host c, but its only sample is at 30 s. Host b must be missing because
  // the pattern leaves it out: it does have samples in the window.
  ASSERT_TRUE(rq.AddTag("host", std::string("a|c")));
  auto rx = coll_->FindDataPointsWithRegex(rq);
  ASSERT_TRUE(rx.has_value()) << rx.error().message();
  EXPECT_TRUE(rx->Results.contains(cpu));
  EXPECT_TRUE(rx->Results.contains(mem));
  EXPECT_FALSE(rx->Results.at(cpu).contains(R"({"host":"b"})"));

  // Pivot rows: the fields of one tag set and time side by side, newest first, limited.
  Query pq = Range(0, 4000);
  pq.SetField(cpu);
  pq.SetDesc();
  // Two hosts over five seconds would give ten rows; the limit leaves two.
  pq.SetLimit(2);
  // The non-pivot read refuses a page outright, whereas here it must change nothing: page 5 of
  // these rows would be empty.
  ASSERT_TRUE(pq.SetPage(5)) << "ignored by pivot queries";
  auto rows = coll_->FindPivotDataPoints(pq);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->Rows.size(), 2u);
  Query prx = Range(0, 4000);
  // Host a has cpu and mem at the same five times, so the two metrics fold into five rows that
  // hold both, not ten.
  prx.SetField(metric_ + "(cpu|mem)");
  ASSERT_TRUE(prx.AddTag("host", std::string("a")));
  auto prows = coll_->FindPivotDataPointsWithRegex(prx);
  ASSERT_TRUE(prows.has_value()) << prows.error().message();
  ASSERT_EQ(prows->Rows.size(), 5u);
  EXPECT_TRUE(prows->Rows[0].contains(cpu) && prows->Rows[0].contains(mem));

  // Counting: samples of a range selector, series of an instant query.
  Query c = Range(0, 4000);
  // Hosts a and b with five samples each; host c lies outside the window.
  c.SetField(cpu);
  EXPECT_EQ(coll_->CountDataPoints(c).value_or(0), 10u);
  // Hosts a and b were last written at 4 s. At 30 s those samples are 26 s old, well within the
  // five minutes Prometheus looks back by default, so they count along with host c.
  Query ci = NewQuery();
  ci.SetField(cpu);
  ci.SetStart(TimePoint::FromUnixMilli(t0_ + 30'000));
  EXPECT_EQ(coll_->CountDataPoints(ci).value_or(0), 3u);
  // In the JSON form the start is an RFC 3339 text. With host c picked by tag, one of the three
  // series remains.
  const std::string at30 = TimePoint::FromUnixMilli(t0_ + 30'000, Zone::UTC()).RFC3339Nano();
  EXPECT_EQ(coll_->CountDataPointsFromJson(R"({"Field":")" + cpu + R"(","Start":")" + at30 +
                                           R"(","TagNames":["host"],"TagValues":["c"]})")
                .value_or(0),
            1u);
}

TEST_F(PromServerTest, HostileLabelValuesAreData) {
  const std::string m = metric_ + "h";
  // Each text means something in PromQL, in a regex or in a URL path. All must be stored and found
  // again as plain label values.
  const std::vector<std::string> hostile = {R"(a",host=~".+)", "back\\slash", "line\nbreak", "x}", "a/b", "' or 1=1",
                                           ".*"};
  std::vector<Point> batch;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    // The sample's value is its index in the list, so a match on the wrong series shows up in the
    // value as well as in the label.
    batch.push_back(P({{"host", hostile[i]}}, {{m, static_cast<std::int64_t>(i)}}, 0));
  }
  // An ordinary neighbour under the same metric. A selector that matched too much would also
  // return this one, and the size check below would fail.
  batch.push_back(P({{"host", "plain"}}, {{m, 100}}, 0));
  ASSERT_TRUE(testing::Ok(coll_->AddDataPoints(batch)));
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i]);
    Query q = NewQuery();
    q.SetField(m);
    q.SetStart(TimePoint::FromUnixMilli(t0_));
    ASSERT_TRUE(q.AddTag("host", hostile[i]));
    auto r = coll_->FindDataPoints(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->Results.at(m).size(), 1u) << "exactly the one series";
    EXPECT_EQ(r->Results.at(m).begin()->second.Tags.at("host"), hostile[i]);
    EXPECT_EQ(r->Results.at(m).begin()->second.Values[0].Value, static_cast<double>(i));
    // As one of a plain list the value matches only itself.
    Query l = q;
    // A list is sent as a regex matcher, unlike the single value above. The ".*" entry makes the
    // difference plain: unescaped it would match all eight series and count 8, not 1.
    l.tagValues[0] = std::vector<std::string>{hostile[i]};
    EXPECT_EQ(coll_->CountDataPoints(l).value_or(0), 1u);
  }
  // Deleting a collection whose name is a selector deletes nothing.
  ASSERT_TRUE(testing::Ok(db_->DeleteCollection(R"({__name__=~".+"})")));
  ASSERT_TRUE(testing::Ok(db_->DeleteCollection(m + R"({host="plain"})")));
  // No tag is set, so this covers the whole metric: the seven texts of the list and the plain
  // neighbour.
  Query all = NewQuery();
  all.SetField(m);
  all.SetStart(TimePoint::FromUnixMilli(t0_));
  EXPECT_EQ(coll_->CountDataPoints(all).value_or(0), hostile.size() + 1);
  // Deleting the metric by its name removes it.
  ASSERT_TRUE(testing::Ok(db_->DeleteCollection(m)));
  // The fallback of 99 keeps a failed count from looking like the expected 0.
  EXPECT_EQ(coll_->CountDataPoints(all).value_or(99), 0u);
}

}  // namespace
}  // namespace tev::db::tsdb
