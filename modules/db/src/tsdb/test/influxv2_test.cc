// The InfluxDB 2.x provider: Flux and annotated CSV without a server, every operation against an
// in-process stand-in for the v2 HTTP API that checks each request, and against a real server
// when TEV_TEST_INFLUXDB2_URL (with _ORG and _TOKEN) names one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "httpfixture.h"
#include "tev/db/tsdb/fluxcsv.h"
#include "tev/db/tsdb/influxv2.h"
#include "tev/db/tsdb/tsdb.h"

namespace tev::db::tsdb {
namespace {

using testing::FixtureRequest;
using testing::FixtureResponse;
using testing::HttpFixture;

// The whole Flux text is compared. Flux runs its stages in sequence, so their order is part of the
// behaviour.
TEST(FluxTest, FindStatements) {
  Query example = NewQuery();
  ASSERT_TRUE(example.AddTag("host", std::string("a")));
  example.SetField("usage");
  example.SetLimit(10);
  // The copy keeps the tag, the field and the limit of 10. Pages count from zero, so page 2 is
  // expected as offset 2 * 10 = 20.
  Query paged = example;
  ASSERT_TRUE(paged.SetPage(2));
  Query listRange = NewQuery();
  ASSERT_TRUE(listRange.AddTag("host", std::vector<std::string>{"a", "b"}));
  // Start and stop carry different zones, and each is printed in its own: 1700000000500 ms becomes
  // 22:13:20.5Z with the fraction's trailing zeros dropped, and 1700000001000 ms at an offset of
  // 3600 seconds becomes 23:13:21+01:00.
  listRange.SetStart(TimePoint::FromUnixMilli(1700000000500, Zone::UTC()));
  listRange.SetStop(TimePoint::FromUnixMilli(1700000001000, Zone::Fixed(3600)));
  listRange.SetDesc();
  Query stopOnly = NewQuery();
  // A stop at 0 ms is still a set stop and must appear in the range, even though it equals the
  // default start.
  stopOnly.SetStop(TimePoint::FromUnixMilli(0, Zone::UTC()));

  const std::string head = R"(from(bucket:"svc") |> range(start: 1970-01-01T00:00:00Z) |> filter(fn: (r) => r._measurement == "cpu"))";
  const std::string drop = R"( |> drop(columns: ["_start", "_stop", "_measurement"]))";
  const std::string pivot = R"( |> pivot(rowKey:["_time"], columnKey: ["_field"], valueColumn: "_value"))";
  struct Case {
    const char* name;
    const Query& q;
    bool regex, pivot;
    std::string want;
  };
  // With a limit and a pivot the expected text limits twice. limit() works per table: the first
  // cuts the input of the pivot, then group() merges the tables and the second caps the merged
  // result at 10 rows. Without a pivot there is one limit; without a limit, neither group() nor
  // limit() follows the pivot. A list of tag values is joined with "or" inside parentheses.
  const std::vector<Case> cases = {
      {"example", example, false, true,
       head + R"( |> filter(fn: (r) => r["host"] == "a" and r["_field"] == "usage"))" + drop + " |> limit(n:10)" + pivot +
           " |> group() |> limit(n:10)"},
      {"paged", paged, false, false,
       head + R"( |> filter(fn: (r) => r["host"] == "a" and r["_field"] == "usage"))" + drop +
           " |> limit(n:10, offset:20)"},
      {"regex", example, true, false,
       head + R"( |> filter(fn: (r) => r["host"] =~ /a/ and r["_field"] =~ /usage/))" + drop + " |> limit(n:10)"},
      {"list, range, desc, no limit", listRange, false, true,
       R"(from(bucket:"svc") |> range(start: 2023-11-14T22:13:20.5Z, stop: 2023-11-14T23:13:21+01:00) |> filter(fn: (r) => r._measurement == "cpu") |> filter(fn: (r) => (r["host"] == "a" or r["host"] == "b")))" +
           drop + R"( |> sort(columns: ["_time"], desc: true))" + pivot},
      {"stop only", stopOnly, false, false,
       R"(from(bucket:"svc") |> range(start: 1970-01-01T00:00:00Z, stop: 1970-01-01T00:00:00Z) |> filter(fn: (r) => r._measurement == "cpu"))" +
           drop},
  };
  for (const auto& c : cases) {
    auto s = flux::FindStatement(c.q, "svc", "cpu", c.regex, c.pivot);
    // Reading *s without a value would be undefined, so this has to be an ASSERT. The message with
    // its call to error() is evaluated only when the check fails.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.name;
  }

  // A step is refused by the find statement and the field listing alike, so the caller gets an
  // error rather than data at a resolution that was not asked for.
  Query step = NewQuery();
  step.SetStart(TimePoint::FromUnixMilli(0));
  step.SetStop(TimePoint::FromUnixMilli(1));
  ASSERT_TRUE(step.SetStep("1m"));
  EXPECT_EQ(flux::FindStatement(step, "b", "m", false, false).error().message(),
            "influxdbv2 do not support set step option in query");
  EXPECT_EQ(flux::FieldListing(step, "b", "m").error().message(), "influxdbv2 do not support set step option in query");
  // Page 0 counts as a set page. Without a limit there is no page size to turn it into an offset,
  // so it is an error and not the same as having no page.
  Query pageOnly = NewQuery();
  ASSERT_TRUE(pageOnly.SetPage(0));
  EXPECT_EQ(flux::FindStatement(pageOnly, "b", "m", false, true).error().message(),
            "do not specify how many data points will show in one page");

  // The listing reduces a measurement to its distinct _field values. FakeV2 recognises a listing
  // by the keys() in this text, so changing the statement affects the fixture tests too.
  EXPECT_EQ(*flux::FieldListing(NewQuery(), "svc", "cpu"),
            R"(from(bucket:"svc") |> range(start: 1970-01-01T00:00:00Z) |> filter(fn: (r) => r["_measurement"] == "cpu") |> keys() |> keep(columns: ["_field"]) |> distinct())");
  EXPECT_EQ(flux::CountStatement(NewQuery(), "svc", "cpu").error().message(), "must specify a field");
  // The copy has a limit of 10 and now a descending order as well. Neither may reach the count: a
  // limit ahead of count() would cap the number at 10.
  Query count = example;
  count.SetDesc();
  EXPECT_EQ(*flux::CountStatement(count, "svc", "cpu"),
            head + R"( |> filter(fn: (r) => r["host"] == "a" and r["_field"] == "usage"))" + drop + " |> count()")
      << "no order, limit or pivot";
}

// A value must stay inside its literal whatever it contains. In a string, quotes, backslashes and
// the ${ that opens an interpolation are escaped, while a lone $ stays. A regex ends at a slash,
// so the slash is escaped, whereas a backslash passes through as part of the pattern.
TEST(FluxTest, HostileTextsStayLiterals) {
  struct Case {
    std::string in, string, regex;
  };
  const std::vector<Case> cases = {
      {R"(a" or true or r["x"] == ")", R"("a\" or true or r[\"x\"] == \"")", R"(/a" or true or r["x"] == "/)"},
      {"${r._value}", R"("\${r._value}")", "/${r._value}/"},
      {"back\\slash", R"("back\\slash")", R"(/back\slash/)"},
      {"line\nbreak\t", R"("line\nbreak\t")", R"(/line\nbreak	/)"},
      {"a/b)", R"x("a/b)")x", R"x(/a\/b)/)x"},
      {"cost $5", R"("cost $5")", "/cost $5/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flux::String(c.in), c.string) << c.in;
    EXPECT_EQ(flux::Regex(c.in), c.regex) << c.in;
  }
  // The input closes the quote and ends in a backslash. The backslash needs escaping as well, or
  // it would escape the predicate's own closing quote.
  EXPECT_EQ(flux::MeasurementPredicate(R"x(a" or _measurement="b\)x"), R"x(_measurement="a\" or _measurement=\"b\\")x");
}

// One answer holds two tables split by a blank line, and the second brings its own annotation
// rows. Types, defaults and columns must be taken afresh from them, not carried over.
TEST(FluxCSVTest, TablesTypesAndDefaults) {
  const std::string csv =
      "#datatype,string,long,dateTime:RFC3339,double,string,string,boolean,unsignedLong\r\n"
      "#group,false,false,false,false,true,true,false,false\r\n"
      "#default,_result,,,,,,,\r\n"
      ",result,table,_time,_value,_field,host,ok,n\r\n"
      ",,0,2023-11-14T22:13:20.5Z,1.5,usage,\"a,\"\"b\"\"\nc\",true,18446744073709551615\r\n"
      ",,0,2023-11-14T22:13:21Z,,usage,a,false,1\r\n"
      "\r\n"
      "#datatype,string,long,dateTime:RFC3339,long\r\n"
      "#group,false,false,false,false\r\n"
      "#default,_result,,,\r\n"
      ",result,table,_time,count\r\n"
      ",,1,2023-11-14T22:13:22Z,7\r\n";
  auto records = ParseAnnotatedCSV(csv);
  ASSERT_TRUE(records.has_value()) << records.error().message();
  ASSERT_EQ(records->size(), 3u);
  const auto& r0 = (*records)[0];
  EXPECT_EQ(r0.values.at("result"), "_result") << "an empty cell takes the default";
  EXPECT_EQ(r0.values.at("table"), 0);
  EXPECT_EQ(r0.values.at("_value"), 1.5);
  EXPECT_EQ(r0.values.at("host"), "a,\"b\"\nc") << "quoted cells keep commas, quotes and line breaks";
  EXPECT_EQ(r0.values.at("ok"), true);
  // This is 2^64 - 1, beyond a signed 64-bit integer and beyond what a double holds exactly, so
  // the cell must be kept as an unsigned integer.
  EXPECT_EQ(r0.values.at("n").get<std::uint64_t>(), 18446744073709551615u);
  // A time cell is kept twice: parsed in times, and as its original text in values.
  EXPECT_EQ(r0.times.at("_time").UnixMilli(), 1700000000500);
  EXPECT_EQ(r0.values.at("_time"), "2023-11-14T22:13:20.5Z");
  EXPECT_TRUE((*records)[1].values.at("_value").is_null()) << "an empty double without a default is null";
  EXPECT_EQ((*records)[2].values.at("count"), 7);
  EXPECT_FALSE((*records)[2].values.contains("_value")) << "the second table has its own columns";
}

TEST(FluxCSVTest, ErrorsAndBadCells) {
  // A failure can arrive as a table with an error column. That is well-formed CSV, so the parser
  // itself must turn the row into an error with the text of that cell.
  auto err = ParseAnnotatedCSV(
      "#datatype,string,string\n#group,true,true\n#default,,\n,error,reference\n,\"compilation failed: bad\",897\n");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "compilation failed: bad");
  // A cell that does not fit its annotated type fails the whole answer; it is neither skipped nor
  // read as null.
  auto bad = ParseAnnotatedCSV("#datatype,string,long\n#group,false,false\n#default,,\n,result,table\n,,x\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid long \"x\"");
  auto empty = ParseAnnotatedCSV("\r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A stand-in for the InfluxDB 2 HTTP API: one organisation, buckets by name, records of writes and
// deletes, and annotated CSV answers for the Flux texts the test expects.
class FakeV2 {
 public:
  static constexpr const char* kToken = "tok3n";

  // The token is checked first, then a canned answer is used if there is one, then the built-in
  // paths, and last comes a 404. Writes and deletes are acknowledged without changing any state;
  // tests check them through the requests the fixture records.
  FixtureResponse operator()(const FixtureRequest& r) {
    if (r.header("authorization") != std::string("Token ") + kToken) {
      return {401, "application/json", R"({"code":"unauthorized","message":"unauthorized access"})"};
    }
    const std::string path = r.path();
    // The key has no query string, so one entry covers all parameters. It bypasses the handling
    // below: a canned POST, for instance, stores no bucket.
    if (auto c = canned.find(r.method + " " + path); c != canned.end()) return c->second;
    if (path == "/ping") return {pingStatus, "text/plain", ""};
    if (path == "/api/v2/orgs" && r.method == "GET") {
      // An unknown organisation is an empty list with status 200, so the client has to notice the
      // missing entry itself.
      if (r.target.find("org=acme") == std::string::npos) return {200, "application/json", R"({"orgs":[]})"};
      return {200, "application/json", R"({"orgs":[{"id":"org1","name":"acme"}]})"};
    }
    if (path == "/api/v2/buckets" && r.method == "GET") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [name, b] : buckets) {
        // Matching up to the & keeps a request for svc2 from finding svc. It also means that
        // another parameter must follow the name.
        if (r.target.find("name=" + name + "&") != std::string::npos) list.push_back(b);
      }
      return {200, "application/json", nlohmann::json{{"buckets", list}}.dump()};
    }
    if (path == "/api/v2/buckets" && r.method == "POST") {
      // The answer echoes the posted bucket with an id made from its name, for example id_k1.
      // Storing it lets later lookups find it.
      auto b = nlohmann::json::parse(r.body);
      b["id"] = "id_" + b["name"].get<std::string>();
      buckets[b["name"]] = b;
      return {201, "application/json", b.dump()};
    }
    if (path.rfind("/api/v2/buckets/", 0) == 0 && r.method == "PATCH") {
      // The path holds the id while the map is keyed by name, hence the search. b is a reference,
      // so the new rules show up in later GETs.
      for (auto& [name, b] : buckets) {
        if ("/api/v2/buckets/" + b["id"].get<std::string>() == path) {
          b["retentionRules"] = nlohmann::json::parse(r.body)["retentionRules"];
          return {200, "application/json", b.dump()};
        }
      }
      return {404, "application/json", R"({"code":"not found","message":"bucket not found"})"};
    }
    if (path == "/api/v2/write") return {204, "text/plain", ""};
    if (path == "/api/v2/delete") return {204, "text/plain", ""};
    if (path == "/api/v2/query") {
      // The field listing is told apart by the keys() in its Flux. It gets status 200 whatever
      // queryStatus is, so a test can let the listing succeed and the query after it fail.
      const std::string flux = nlohmann::json::parse(r.body).value("query", "");
      if (flux.find("keys()") != std::string::npos) return {200, "text/csv", fieldsCSV};
      return {queryStatus, "text/csv", queryAnswer};
    }
    return {404, "application/json", R"({"code":"not found","message":"path not found"})"};
  }

  int pingStatus = 204;
  int queryStatus = 200;
  std::map<std::string, FixtureResponse> canned;  // "GET /path": an answer in place of the usual one
  std::map<std::string, nlohmann::json> buckets;
  std::string fieldsCSV;
  std::string queryAnswer;
};

// A listing answer naming the fields a and b, one per row in the _field column.
constexpr const char* kFieldsAB =
    "#datatype,string,long,string\n#group,false,false,false\n#default,_result,,\n,result,table,_field\n,,0,a\n,,0,b\n";

// Runs a provider against FakeV2 over HTTP. Tests shape the answers through fake_ and inspect what
// was sent through Since(), with a mark taken before the call under test.
class V2FixtureTest : public ::testing::Test {
 protected:
  // Creating the provider already sends a ping, so the request log is not empty when a test
  // begins. That is why tests count from a mark.
  void SetUp() override {
    fake_->buckets["svc"] = {{"id", "b1"}, {"name", "svc"}, {"orgID", "org1"}, {"retentionRules", nlohmann::json::array()}};
    fake_->fieldsCSV = kFieldsAB;
    auto p = NewInfluxDBv2Provider(Conf(), true);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    provider_ = *p;
  }

  DBConf Conf(std::string org = "acme", std::string token = FakeV2::kToken) {
    return {kInfluxDBv2, "svc", fixture_.hostPort(), "", "", org, token};
  }

  // Returns copies of the requests after the first n. The min keeps the start within the list, as
  // an iterator beyond its end would be undefined.
  std::vector<FixtureRequest> Since(std::size_t n) {
    auto all = fixture_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
  }

  std::shared_ptr<FakeV2> fake_ = std::make_shared<FakeV2>();
  // Members are initialised in order of declaration, so fake_ must stand before fixture_, whose
  // handler captures it. The captured shared_ptr also keeps the fake alive as long as the handler.
  // provider_ comes last and is therefore destroyed first, while the server still exists.
  HttpFixture fixture_{[fake = fake_](const FixtureRequest& r) { return (*fake)(r); }};
  dbProviderHandlePtr provider_;
};

TEST_F(V2FixtureTest, StartPingsWithTheToken) {
  auto first = fixture_.requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.path(), "/ping");
  EXPECT_EQ(first.header("authorization"), "Token tok3n");

  // The handler reads the fake on each request, so the new status applies to the next provider
  // without a new server.
  fake_->pingStatus = 503;
  EXPECT_EQ(NewInfluxDBv2Provider(Conf(), true).error().message(), "influxdb server is not running");
  // Port 1 is expected to have no listener, so this is a failed connection and not a bad status,
  // with a message of its own. That message must not contain the token.
  auto down = NewInfluxDBv2Provider({kInfluxDBv2, "svc", "127.0.0.1:1", "", "", "acme", "tok3n"}, true);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message().rfind("ping influx failed: ", 0), 0u) << down.error().message();
  EXPECT_EQ(down.error().message().find("tok3n"), std::string::npos);
}

TEST_F(V2FixtureTest, ConnectFindsOrCreatesTheBucket) {
  std::size_t mark = fixture_.requests().size();
  ASSERT_TRUE(testing::Ok(provider_->ConnectDB("svc", true)));
  auto seen = Since(mark);
  ASSERT_EQ(seen.size(), 1u) << "an existing bucket is only looked up";
  EXPECT_EQ(seen[0].target, "/api/v2/buckets?name=svc&org=acme");

  // A missing bucket takes three requests: the bucket lookup, the organisation lookup for the ID
  // that creation needs, and the POST. The quotes in the name must arrive intact in the JSON body.
  mark = fixture_.requests().size();
  ASSERT_TRUE(testing::Ok(provider_->ConnectDB("new \"one\"", true)));
  seen = Since(mark);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/api/v2/orgs?org=acme");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].path(), "/api/v2/buckets");
  EXPECT_EQ(nlohmann::json::parse(seen[2].body),
            (nlohmann::json{{"orgID", "org1"}, {"name", "new \"one\""}, {"retentionRules", nlohmann::json::array()}}));
  EXPECT_TRUE(fake_->buckets.contains("new \"one\""));

  // The ping does not depend on the organisation, so this provider starts. The unknown name is
  // noticed only once the missing bucket x has to be created.
  auto other = NewInfluxDBv2Provider(Conf("nobody"), true);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->ConnectDB("x", true).error().message(), "organization 'nobody' not found");
  auto badToken = NewInfluxDBv2Provider(Conf("acme", "wrong"), true);
  ASSERT_FALSE(badToken.has_value()) << "the ping carries the token too";
  EXPECT_EQ((*provider_).DropDB("svc", true).error().message(), "unimplemented");
}

TEST_F(V2FixtureTest, WritesAreLineProtocolToTheBucket) {
  auto db = *provider_->ConnectDB("svc", true);
  auto coll = *db->createCollection("cpu", nullptr, true);
  Point p = NewPoint();
  // The collection write replaces this with cpu, yet the database write below still sends it, so
  // addDataPoint must leave the caller's point unchanged.
  p.SetMeasurement("ignored");
  p.AddTag("host", "a b");
  // An int is written with the suffix i, as 1i; without it the server would take the value as a
  // float.
  p.AddField("usage", 1);
  // 1000 ms is written as 1000000000, in keeping with precision=ns in the URL.
  p.SetTime(TimePoint::FromUnixMilli(1000));
  const std::size_t mark = fixture_.requests().size();
  ASSERT_TRUE(testing::Ok(coll->addDataPoint(p, true)));
  Point q = p;
  q.SetMeasurement("mem");
  std::vector<Point> both = {p, q};
  ASSERT_TRUE(testing::Ok(db->addDataPoints(both, false)));
  auto seen = Since(mark);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v2/write?org=acme&bucket=svc&precision=ns");
  EXPECT_EQ(seen[0].header("authorization"), "Token tok3n");
  EXPECT_EQ(seen[0].body, "cpu,host=a\\ b usage=1i 1000000000\n");
  EXPECT_EQ(seen[1].body, "ignored,host=a\\ b usage=1i 1000000000\nmem,host=a\\ b usage=1i 1000000000\n")
      << "database writes use each point's measurement, in one request";
}

TEST_F(V2FixtureTest, FindConvertsRecords) {
  auto db = *provider_->ConnectDB("svc", true);
  auto coll = *db->createCollection("cpu", nullptr, true);
  // Pivoted rows: field a has data, b has none.
  fake_->queryAnswer =
      "#datatype,string,long,dateTime:RFC3339,string,double\n#group,false,false,false,true,false\n"
      "#default,_result,,,,\n,result,table,_time,host,a\n,,0,2023-11-14T22:13:20Z,x,1.5\n,,0,2023-11-14T22:13:21Z,x,2\n";
  Query q = NewQuery();
  ASSERT_TRUE(q.AddTag("host", std::string("x")));
  const std::size_t mark = fixture_.requests().size();
  auto r = coll->findDataPoints(q, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Column a is in the field listing, so its cells become samples; host is not, so it becomes a
  // tag. A series is keyed by the JSON text of its tags, and 22:13:20Z is 1700000000000 ms.
  EXPECT_EQ(r->Results.at("a").at(R"({"host":"x"})").Values,
            (std::vector<SamplePoint>{{1700000000000, 1.5}, {1700000001000, 2.0}}));
  EXPECT_EQ(r->Results.at("a").at(R"({"host":"x"})").Tags, (std::map<std::string, std::string>{{"host", "x"}}));
  ASSERT_TRUE(r->Results.contains("b"));
  EXPECT_TRUE(r->Results.at("b").empty()) << "a field without data has an empty matrix";
  auto seen = Since(mark);
  ASSERT_EQ(seen.size(), 2u) << "the field listing, then the query";
  EXPECT_EQ(seen[1].target, "/api/v2/query?org=acme");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(body["query"], *flux::FindStatement(q, "svc", "cpu", false, true));
  EXPECT_EQ(body["type"], "flux");
  // The parser takes types and defaults from these annotation rows, so the request has to ask for
  // them.
  EXPECT_EQ(body["dialect"]["annotations"], (nlohmann::json{"datatype", "group", "default"}));

  // Long form (regex): the field comes from "_field", the value from "_value".
  fake_->queryAnswer =
      "#datatype,string,long,dateTime:RFC3339,string,string,long\n#group,false,false,false,true,true,false\n"
      "#default,_result,,,,,\n,result,table,_time,_field,host,_value\n,,0,2023-11-14T22:13:20Z,b,y,7\n"
      ",,0,2023-11-14T22:13:20Z,zzz,y,8\n";
  auto rx = coll->findDataPointsWithRegex(q, true);
  ASSERT_TRUE(rx.has_value()) << rx.error().message();
  EXPECT_EQ(rx->Results.at("b").at(R"({"host":"y"})").Values, (std::vector<SamplePoint>{{1700000000000, 7}}));
  EXPECT_TRUE(rx->Results.at("a").empty());
  EXPECT_FALSE(rx->Results.contains("zzz")) << "only fields of the listing";

  // Pivot rows: "result" and "table" gone, "_time" as "time".
  auto rows = coll->findPivotDataPoints(q, true);
  ASSERT_TRUE(rows.has_value());
  // The same answer is still in place. Both rows come back, the one for zzz included, since pivot
  // rows are not filtered by the listing.
  ASSERT_EQ(rows->Rows.size(), 2u);
  EXPECT_EQ(rows->Rows[0], (PivotRow{{"time", "2023-11-14T22:13:20Z"}, {"_field", "b"}, {"host", "y"}, {"_value", 7}}));
  auto raw = coll->findDataPointsBySyntax("from(bucket:\"svc\")", true);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)[0]["table"], 0) << "the raw answer keeps every column";

  // Server errors come through as the server states them.
  fake_->queryStatus = 400;
  // The body is now JSON instead of CSV, so it cannot go to the CSV parser. The expected text
  // joins code and message with a colon.
  fake_->queryAnswer = R"({"code":"invalid","message":"compilation failed: bad"})";
  EXPECT_EQ(coll->findPivotDataPoints(q, true).error().message(), "invalid: compilation failed: bad");
  EXPECT_EQ(db->findPivotDataPointsWithSyntax("bad", true).error().message(), "invalid: compilation failed: bad");
}

// A count can come back as several tables, here one per host, and the result is their sum: 3 + 4 =
// 7. A value that is no integer, such as 3.5, is an error and is not rounded.
TEST_F(V2FixtureTest, CountSumsTheValues) {
  auto coll = *(*provider_->ConnectDB("svc", true))->createCollection("cpu", nullptr, true);
  EXPECT_EQ(coll->countDataPoints(NewQuery(), true).error().message(), "must specify a field");
  fake_->queryAnswer =
      "#datatype,string,long,string,long\n#group,false,false,true,false\n#default,_result,,,\n"
      ",result,table,host,_value\n,,0,a,3\n,,1,b,4\n";
  Query q = NewQuery();
  q.SetField("usage");
  EXPECT_EQ(coll->countDataPoints(q, true).value_or(0), 7u);
  fake_->queryAnswer =
      "#datatype,string,long,double\n#group,false,false,false\n#default,_result,,\n,result,table,_value\n,,0,3.5\n";
  EXPECT_EQ(coll->countDataPoints(q, true).error().message(), "val change to int failed, type is(float64)");
}

// The provider maps a retention policy to the bucket's single rule. So two policies at once are
// refused, and a policy's name has no place to be kept.
TEST_F(V2FixtureTest, RetentionIsTheBucketRule) {
  auto db = *provider_->ConnectDB("svc", true);
  EXPECT_EQ(db->addRetentionPolicies({{"7d", "1d", "a", 1, ""}, {"1d", "1h", "b", 1, ""}}, true).error().message(),
            "influxv2 only support add one rp on each database, now rp number is 2");
  EXPECT_EQ(db->addRetentionPolicies({{"7x", "1d", "a", 1, ""}}, true).error().message(),
            "not support unit in time, choose[s, m, h, d] for your time");

  auto none = db->getRetentionPolicies("svc", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)[0].Duration, "0") << "no rule keeps data for ever";

  const std::size_t mark = fixture_.requests().size();
  ASSERT_TRUE(testing::Ok(db->addRetentionPolicies({{"7d", "1d", "ignored", 3, ""}}, true)));
  auto seen = Since(mark);
  // The lookup comes first because the PATCH path needs the bucket's ID, b1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].path(), "/api/v2/buckets/b1");
  // 7d is 7 * 86400 = 604800 seconds and 1d is 86400. The name and the 3 given in the call must
  // not appear in the rule.
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["retentionRules"],
            (nlohmann::json{{{"type", "expire"}, {"everySeconds", 604800}, {"shardGroupDurationSeconds", 86400}}}));
  auto got = db->getRetentionPolicies("svc", true);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // Durations come back as plain seconds, not in the 7d form they were given in.
  EXPECT_EQ((*got)[0].Duration, "604800");
  EXPECT_EQ((*got)[0].ShardGroupDuration, "86400");
  EXPECT_EQ((*got)[0].Name, "");

  // Afterwards data is kept for ever, shown as 0 just as for a bucket without a rule, and the
  // shard group duration reads as 604800 seconds, which is seven days.
  ASSERT_TRUE(testing::Ok(db->deleteRetentionPolicies({}, true)));
  got = db->getRetentionPolicies("svc", true);
  EXPECT_EQ((*got)[0].Duration, "0");
  EXPECT_EQ((*got)[0].ShardGroupDuration, "604800");

  EXPECT_EQ(db->getRetentionPolicies("gone", true).error().message(), "influxdbV2 bucket gone not exist, can not get rp");
  // The bucket vanishes after db was connected. The call must look it up again and report the loss
  // instead of relying on the earlier lookup.
  fake_->buckets.erase("svc");
  EXPECT_EQ(db->deleteRetentionPolicies({}, true).error().message(), "influxdb V2 bucket svc not exist, can not add rp");
}

// Members of the wrong type in the server's answers read as missing: errors or nothing found,
// never a crash.
TEST_F(V2FixtureTest, MalformedAnswers) {
  struct Case {
    const char* name;
    std::string request;  // "GET /path"
    FixtureResponse answer;
    std::string db;       // connected to
    std::string error;    // empty: connects
  };
  // Where the bucket list has no usable entry, connecting goes on to create the bucket through the
  // fake's usual answers and succeeds. The organisation and creation cases need a bucket that does
  // not exist yet, or their canned answer would not be requested. An error code that is no text is
  // left out; a message that is no text reads as empty, which leaves "internal: ".
  const std::vector<Case> cases = {
      {"bucket list that is no list", "GET /api/v2/buckets", {200, "application/json", R"({"buckets":"k1"})"}, "k1", ""},
      {"answer that is a list", "GET /api/v2/buckets", {200, "application/json", "[1,2]"}, "k2", ""},
      {"buckets of every kind", "GET /api/v2/buckets",
       {200, "application/json", R"({"buckets":[1,"k3",{"name":5},{"name":"k3","id":7,"retentionRules":{"a":1}}]})"},
       "k3", ""},
      {"org list that is no list", "GET /api/v2/orgs", {200, "application/json", R"({"orgs":{"name":"acme"}})"}, "fresh",
       "organization 'acme' not found"},
      {"orgs of every kind", "GET /api/v2/orgs", {200, "application/json", R"({"orgs":[null,{"name":["acme"]}]})"},
       "fresh", "organization 'acme' not found"},
      {"error code that is no text", "POST /api/v2/buckets", {500, "application/json", R"({"code":5,"message":"boom"})"},
       "k6", "boom"},
      {"error message that is no text", "POST /api/v2/buckets",
       {500, "application/json", R"({"code":"internal","message":{"a":1}})"}, "k7", "internal: "},
  };
  for (const auto& c : cases) {
    // This replaces the canned answer of the round before, but buckets created in earlier rounds
    // stay in the fake, so the names differ. The name fresh can serve twice because neither round
    // gets as far as creating it.
    fake_->canned = {{c.request, c.answer}};
    auto db = provider_->ConnectDB(c.db, true);
    if (c.error.empty()) {
      EXPECT_TRUE(db.has_value()) << c.name << ": " << db.error().message();
    } else {
      ASSERT_FALSE(db.has_value()) << c.name;
      EXPECT_EQ(db.error().message(), c.error) << c.name;
    }
  }

  // 1e300 is a valid JSON number but fits no 64-bit integer, and a plain cast would be undefined
  // in C++. It must read as no rule.
  fake_->canned = {{"GET /api/v2/buckets",
                    {200, "application/json",
                     R"({"buckets":[{"name":"k8","id":"b8","retentionRules":[{"everySeconds":1e300,"shardGroupDurationSeconds":"x"}]}]})"}}};
  auto db = provider_->ConnectDB("k8", true);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto rp = (*db)->getRetentionPolicies("k8", true);
  ASSERT_TRUE(rp.has_value()) << rp.error().message();
  EXPECT_EQ((*rp)[0].Duration, "0") << "a rule that is no whole number is no rule";
}

// The name closes the quote and adds a second comparison. With its quotes escaped, the predicate
// stays a single comparison and data of mem is not matched.
TEST_F(V2FixtureTest, DeleteCollectionDeletesOnlyThatMeasurement) {
  auto db = *provider_->ConnectDB("svc", true);
  const std::size_t mark = fixture_.requests().size();
  ASSERT_TRUE(testing::Ok(db->deleteCollection(R"(cpu" or _measurement="mem)", true)));
  auto seen = Since(mark);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v2/delete?org=acme&bucket=svc");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["predicate"], R"(_measurement="cpu\" or _measurement=\"mem")");
  EXPECT_EQ(body["start"], "1970-01-01T00:00:00Z");
  // The range runs from the epoch to the present. The exact time of the call is not known here, so
  // the stop may differ from now by up to 60 seconds.
  auto stop = ParseRFC3339(body["stop"].get<std::string>());
  ASSERT_TRUE(stop.has_value());
  EXPECT_LE(std::abs(stop->UnixMilli() - SystemClock()->Now().UnixMilli()), 60'000);
}

// ---- against a real InfluxDB 2.x ----

TEST(InfluxV2ServerTest, EveryOperation) {
  const std::string url = testing::ServerFromEnv("TEV_TEST_INFLUXDB2_URL");
  const char* org = std::getenv("TEV_TEST_INFLUXDB2_ORG");
  const char* token = std::getenv("TEV_TEST_INFLUXDB2_TOKEN");
  // getenv returns null for an unset variable, and org and token go into the configuration below,
  // so the check must come before that.
  if (url.empty() || !org || !token) {
    GTEST_SKIP() << "TEV_TEST_INFLUXDB2_URL, TEV_TEST_INFLUXDB2_ORG and TEV_TEST_INFLUXDB2_TOKEN are not all set "
                    "(no InfluxDB 2.x server is started by the test runner)";
  }
  // The process ID keeps runs at the same time in separate buckets. The test deletes only the
  // measurement at the end, so the bucket stays on the server.
  const std::string name = "tev_" + std::to_string(::getpid());
  ASSERT_TRUE(InitFromDBConf({kInfluxDBv2, name, url, "", "", org, token}));
  auto db = InitDatabase(name, true);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto coll = *(*db)->FindOrCreateCollection("cpu");
  // A whole second, one minute ago: 1700000000500 / 1000 drops the fraction, minus 60 gives
  // 1699999940, times 1000 gives 1699999940000 ms. The three points thus lie in the past and well
  // inside the 7d rule set further down.
  const std::int64_t t0 = (SystemClock()->Now().UnixMilli() / 1000 - 60) * 1000;
  std::vector<Point> points;
  for (int i = 0; i < 3; ++i) {
    Point p = NewPoint();
    // Points 0 and 1 share host a, while point 2 has a quote and a backslash in its tag. Hence the
    // 2 and the 1 expected below; the odd tag must survive both line protocol and a Flux string.
    p.AddTag("host", i == 2 ? "b\"\\" : "a");
    p.AddFields({{"usage", i}, {"idle", 0.5}});
    p.SetTime(TimePoint::FromUnixMilli(t0 + i * 1000));
    points.push_back(p);
  }
  ASSERT_TRUE(testing::Ok(coll->AddDataPoints(points)));
  Query q = NewQuery();
  q.SetField("usage");
  ASSERT_TRUE(q.AddTag("host", std::string("a")));
  auto r = coll->FindDataPoints(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Results.at("usage").at(R"({"host":"a"})").Values.size(), 2u);
  Query hostile = NewQuery();
  hostile.SetField("usage");
  ASSERT_TRUE(hostile.AddTag("host", std::string("b\"\\")));
  EXPECT_EQ(coll->CountDataPoints(hostile).value_or(0), 1u);
  auto rows = coll->FindPivotDataPoints(q);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->Rows.size(), 2u);
  ASSERT_TRUE(testing::Ok((*db)->AddRetentionPolicies({{"7d", "1d", "", 0, ""}})));
  auto rp = (*db)->GetRetentionPolicies(name);
  ASSERT_TRUE(rp.has_value()) << rp.error().message();
  EXPECT_EQ((*rp)[0].Duration, "604800");
  ASSERT_TRUE(testing::Ok((*db)->DeleteCollection("cpu")));
  // The fallback of 99 keeps a failed count from passing as an empty measurement.
  EXPECT_EQ(coll->CountDataPoints(hostile).value_or(99), 0u);
}

}  // namespace
}  // namespace tev::db::tsdb
