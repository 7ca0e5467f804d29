// The MongoDB time-series provider: the documents, filters and options it builds and how it reads
// answers (no server), then points in and out through the front end on the in-memory wire server
// (TEV_TEST_MONGO_WIRE_URL) and what only a real server does (TEV_TEST_MONGODB_URL: real
// time-series collections, expiry). Server tests skip, saying why, without their server.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "../../mongo/test/testserver.h"
#include "mongots_build.h"
#include "tev/db/tsdb/mongots.h"
#include "tev/db/tsdb/tsdb.h"

namespace tev::db::tsdb {
namespace {

using namespace mongots;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tev::db::mongo::testing::ServerFromEnv;
using tev::db::mongo::testing::TestServer;
using tev::db::mongo::testing::UniqueName;

// Unix milliseconds. The tests build other times as offsets from it, so kT0 + 1000 is one second
// later.
constexpr std::int64_t kT0 = 1700000000000;
// Time field first, then meta field. Cases without a meta field pass {"t", ""} in its place.
const Layout kLayout{"t", "m"};

// Canonical JSON keeps BSON number types visible, so an int32 7 and an int64 7 compare as
// different. The ordered JSON type also compares keys in sequence, so expected strings must list
// fields in the order the builder emits them. A failed result records a non-fatal failure and
// yields null, which lets the test carry on to its other checks.
Json Canon(const Result<Bson>& b) {
  EXPECT_TRUE(b) << (b ? "" : b.error().message());
  return b ? Json::parse(b->CanonicalJSON()) : Json();
}
// The doubled braces are fmt escapes: Date(42) gives {"$date":{"$numberLong":"42"}}, the canonical
// form of a BSON date.
std::string Date(std::int64_t ms) { return fmt::format(R"({{"$date":{{"$numberLong":"{}"}}}})", ms); }

// An argument left at its empty default stands for an option that is not set; createOptions then
// leaves that key out of the document.
MongoTSOptions TS(std::string time, std::string meta = "", std::vector<std::string> indexes = {},
                  std::string granularity = "", std::string expired = "") {
  MongoTSOptions o;
  o.TimeField = std::move(time);
  o.MetaField = std::move(meta);
  o.Indexes = std::move(indexes);
  o.Granularity = std::move(granularity);
  o.Expired = std::move(expired);
  return o;
}

RetentionPolicy RP(std::string duration, std::string coll) {
  RetentionPolicy p;
  p.Duration = std::move(duration);
  p.CollName = std::move(coll);
  return p;
}

Point MakePoint(std::int64_t ms, Tags tags, Fields fields) {
  Point p = NewPoint();
  // Zero means the point gets no time, which is how a test reaches the stamping path; the epoch
  // itself therefore cannot be asked for through this helper.
  if (ms) p.SetTime(TimePoint::FromUnixMilli(ms));
  p.AddTags(tags);
  p.AddFields(fields);
  return p;
}

TEST(MongoTSBuild, PointDocuments) {
  // The last argument is the time used for a point that has none. Zero is passed here to show that
  // the point's own time wins over it.
  EXPECT_EQ(Canon(pointDocument(MakePoint(kT0, {{"host", "a"}}, {{"load", 0.5}, {"n", 3}}), kLayout, 0)),
            Json::parse(fmt::format(R"({{"t":{},"m":{{"host":"a"}},"load":{{"$numberDouble":"0.5"}},)"
                                    R"("n":{{"$numberInt":"3"}}}})",
                                    Date(kT0))));
  // With a meta field configured, a point without tags still carries an empty m document.
  EXPECT_EQ(Canon(pointDocument(MakePoint(0, {}, {{"v", true}}), kLayout, 42)),
            Json::parse(fmt::format(R"({{"t":{},"m":{{}},"v":true}})", Date(42))))
      << "a point without time is stamped now";
  EXPECT_EQ(Canon(pointDocument(MakePoint(kT0, {}, {{"v", "x"}}), {"t", ""}, 0)),
            Json::parse(fmt::format(R"({{"t":{},"v":"x"}})", Date(kT0))))
      << "no meta field, no tags: nothing stands in for them";
  // The order matters in this comparison: the date written first is gone and t now comes after m,
  // holding the number from the field.
  EXPECT_EQ(Canon(pointDocument(MakePoint(kT0, {}, {{"t", 1}}), kLayout, 0)),
            Json::parse(R"({"m":{},"t":{"$numberInt":"1"}})"))
      << "a field named like the time field replaces it";
  // Tags have nowhere to go without a meta field, so the point is refused instead of losing them.
  auto tagged = pointDocument(MakePoint(kT0, {{"host", "a"}}, {{"v", 1}}), {"t", ""}, 0);
  ASSERT_FALSE(tagged);
  EXPECT_EQ(tagged.error().message(), "without specified metaField name, can not insert data with tags");
}

TEST(MongoTSBuild, FiltersAndOptions) {
  Query q = NewQuery();
  ASSERT_TRUE(q.AddTag("host", std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(q.AddTag("dc", "x"));
  ASSERT_TRUE(q.AddTag("dc", "y"));
  // One value becomes a plain equality and several become $in. dc comes before host in the
  // expected filter although host was added first.
  EXPECT_EQ(Canon(queryJsonToMongoBson(q, kLayout)), Json::parse(R"({"m.dc":"y","m.host":{"$in":["a","b"]}})"))
      << "a later pair on one tag replaces the earlier";

  Query range = NewQuery();
  range.SetStart(TimePoint::FromUnixMilli(kT0));
  EXPECT_EQ(Canon(queryJsonToMongoBson(range, kLayout)), Json::parse(fmt::format(R"({{"t":{{"$gte":{}}}}})", Date(kT0))));
  range.SetStop(TimePoint::FromUnixMilli(kT0 + 5));
  // Both ends are inclusive, $gte and $lte, so a point lying exactly on the start or the stop
  // matches.
  EXPECT_EQ(Canon(queryJsonToMongoBson(range, kLayout)),
            Json::parse(fmt::format(R"({{"t":{{"$gte":{},"$lte":{}}}}})", Date(kT0), Date(kT0 + 5))));
  range.ResetStart();
  EXPECT_EQ(Canon(queryJsonToMongoBson(range, kLayout)), Json::parse(fmt::format(R"({{"t":{{"$lte":{}}}}})", Date(kT0 + 5))));
  // A step makes the whole filter fail, even though the stop set above is still valid by itself.
  ASSERT_TRUE(range.SetStep("1m"));
  EXPECT_EQ(queryJsonToMongoBson(range, kLayout).error().message(), "mongo ts do not support set step option in query");

  // Names end up as keys in the filter or projection, where a leading $ would read as an operator
  // and a dot as a path into a nested document. The empty string is tried as a tag name but not as
  // a field name, hence the guard below.
  for (const char* bad : {"$where", "a.b", ""}) {
    Query tag = NewQuery();
    ASSERT_TRUE(tag.AddTag(bad, "x"));
    EXPECT_THAT(queryJsonToMongoBson(tag, kLayout).error().message(), StartsWith("invalid name")) << bad;
    Query field = NewQuery();
    field.SetField(bad);
    if (*bad) {
      EXPECT_THAT(findOptions(field, kLayout).error().message(), StartsWith("invalid name")) << bad;
    }
  }

  Query opts = NewQuery();
  // Without a chosen field the projection just drops _id, so the remaining fields come back.
  EXPECT_EQ(Canon(findOptions(opts, kLayout)), Json::parse(R"({"projection":{"_id":{"$numberInt":"0"}}})"));
  opts.SetField("load");
  opts.SetDesc();
  opts.SetLimit(10);
  ASSERT_TRUE(opts.SetPage(2));
  // Pages count from zero: page 2 with a limit of 10 skips 20. Choosing a field also projects t
  // and m, since reading an answer back needs the time and the tags. Descending order becomes a
  // sort of -1 on the time field.
  EXPECT_EQ(Canon(findOptions(opts, kLayout)),
            Json::parse(R"({"projection":{"load":{"$numberInt":"1"},"m":{"$numberInt":"1"},"t":{"$numberInt":"1"},)"
                        R"("_id":{"$numberInt":"0"}},"sort":{"t":{"$numberInt":"-1"}},)"
                        R"("skip":{"$numberLong":"20"},"limit":{"$numberLong":"10"}})"));
  // The skip is page times limit, so even page 0 is refused when no limit was given.
  Query pageOnly = NewQuery();
  ASSERT_TRUE(pageOnly.SetPage(0));
  EXPECT_EQ(findOptions(pageOnly, kLayout).error().message(),
            "do not specify how many data points will show in one page");
}

TEST(MongoTSBuild, CollectionOptionsAndIndexes) {
  EXPECT_EQ(createOptions(MongoTSOptions()).error().message(), "in mongodb ts, timeField is mandatory");
  // The duration is turned into whole seconds, 1h into 3600, and stored as an int64.
  EXPECT_EQ(Canon(createOptions(TS("t", "m", {}, "minutes", "1h"))),
            Json::parse(R"({"timeseries":{"timeField":"t","metaField":"m","granularity":"minutes"},)"
                        R"("expireAfterSeconds":{"$numberLong":"3600"}})"));
  EXPECT_EQ(Canon(createOptions(TS("t"))), Json::parse(R"({"timeseries":{"timeField":"t"}})"));
  // A year is not an accepted duration unit, and the error surfaces here before a collection would
  // be created.
  EXPECT_FALSE(createOptions(TS("t", "", {}, "", "1y")));

  // Each list entry is one index, and a semicolon inside an entry joins several tags into a
  // compound one. Tags are prefixed with the meta field, and the index name joins every key with
  // its direction: "host;dc" gives m.host_1_m.dc_1.
  EXPECT_EQ(Canon(indexCommand("c", TS("t", "m", {"host;dc", "rack"}))),
            Json::parse(R"({"createIndexes":"c","indexes":[)"
                        R"({"key":{"m.host":{"$numberInt":"1"},"m.dc":{"$numberInt":"1"}},"name":"m.host_1_m.dc_1"},)"
                        R"({"key":{"m.rack":{"$numberInt":"1"}},"name":"m.rack_1"}]})"));
  EXPECT_EQ(Canon(indexCommand("c", TS("t", "", {"host"})))["indexes"][0]["name"], "host_1");
  // One bad part spoils the whole command; the valid a before it does not produce an index.
  EXPECT_FALSE(indexCommand("c", TS("t", "m", {"a;$b"})));
}

// Length -1 tells libbson that the text is NUL-terminated. The parsed bson_t belongs to the
// caller, so it is copied into a Bson and then destroyed.
Bson FromJSON(const char* text) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text), -1, &error);
  EXPECT_NE(b, nullptr) << error.message;
  Bson out = Bson::Copy(b);
  bson_destroy(b);
  return out;
}

TEST(MongoTSBuild, ExistingCollections) {
  auto plain = existingLayout(FromJSON(R"({"name":"c","type":"collection"})").get());
  EXPECT_EQ(plain.error().message(), "here must be time serial collection, but it is collection, something is wrong");
  auto noTime = existingLayout(FromJSON(R"({"name":"c","type":"timeseries","options":{"timeseries":{}}})").get());
  EXPECT_EQ(noTime.error().message(), "timeField is mandatory but not set, error happend");
  // The parsed document is a temporary that dies at the end of this statement, while the layout is
  // read afterwards. The layout must therefore not point into the document.
  auto both = existingLayout(
      FromJSON(R"({"type":"timeseries","options":{"timeseries":{"timeField":"ts","metaField":"tags"}}})").get());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->timeField, "ts");
  EXPECT_EQ(both->metaField, "tags");
  // A missing metaField is not an error; it becomes the empty name that the builders take as "no
  // meta field".
  auto noMeta = existingLayout(FromJSON(R"({"type":"timeseries","options":{"timeseries":{"timeField":"ts"}}})").get());
  ASSERT_TRUE(noMeta);
  EXPECT_EQ(noMeta->metaField, "");
}

TEST(MongoTSBuild, AnswersBecomeSeriesAndRows) {
  const auto doc = FromJSON(R"({"t":{"$date":{"$numberLong":"1700000000000"}},"m":{"host":"a"},)"
                            R"("load":0.5,"n":{"$numberLong":"7"},"s":"x"})");
  QueryResult result;
  // The same document is added twice on purpose: samples are appended to their series, and an
  // equal time and value is not merged.
  ASSERT_TRUE(addDocument(result, doc.get(), kLayout));
  ASSERT_TRUE(addDocument(result, doc.get(), kLayout));
  // Results are keyed by field name and then by the tags written as compact JSON, so this string
  // must match without spaces.
  const std::string key = R"({"host":"a"})";
  ASSERT_TRUE(result.Results.contains("load"));
  const Samples& load = result.Results["load"][key];
  EXPECT_EQ(load.Tags, (std::map<std::string, std::string>{{"host", "a"}}));
  EXPECT_THAT(load.Values, ElementsAre(SamplePoint{kT0, 0.5}, SamplePoint{kT0, 0.5}));
  EXPECT_EQ(result.Results["n"][key].Values.front().Value, 7);
  EXPECT_EQ(result.Results["s"][key].Values.front().Value, "x");
  // The three are load, n and s; the time and meta fields do not become series.
  EXPECT_EQ(result.Results.size(), 3u);

  auto row = pivotRow(doc.get(), kLayout);
  // There are two layers to check: the outer one says whether the document could be read, the
  // inner one whether it gave a row.
  ASSERT_TRUE(row && *row);
  // The time in a row is text in the local zone. Building the expected value through the same call
  // keeps the check independent of the machine's time zone.
  EXPECT_EQ((**row).at("t"), TimePoint::FromUnixMilli(kT0, Zone::Local()).String());
  EXPECT_EQ((**row).at("m"), nlohmann::json({{"host", "a"}}));
  EXPECT_EQ((**row).at("load"), 0.5);
  auto empty = pivotRow(FromJSON(R"({"t":{"$date":{"$numberLong":"1"}},"m":{}})").get(), kLayout);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "no field, no row";

  // In turn: a time that is not a date, a meta value that is not a document, and a tag value that
  // is not a string. Both readers must refuse all three.
  for (const char* bad : {R"({"t":5,"v":1})", R"({"t":{"$date":{"$numberLong":"1"}},"m":"x","v":1})",
                          R"({"t":{"$date":{"$numberLong":"1"}},"m":{"host":1},"v":1})"}) {
    QueryResult r;
    EXPECT_FALSE(addDocument(r, FromJSON(bad).get(), kLayout)) << bad;
    EXPECT_FALSE(pivotRow(FromJSON(bad).get(), kLayout)) << bad;
  }
}

// Databases on the server a variable names, opened through a registry of the test's own whose init
// uses the server's own credentials (the wire server has none).
class MongoTSTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and ASSERT_TRUE return from this function alone. That is enough because the SetUp
  // overrides do nothing after calling it, and gtest does not run the test body after a skip or a
  // fatal failure in SetUp. TearDown still runs, with db_ null.
  void Open(const char* var) {
    std::string why;
    auto server = ServerFromEnv(var, why);
    if (!server) GTEST_SKIP() << why;
    server_ = *server;
    registry_.RegisterProviderInit(kMongoDB, mongo::testing::WithCredentialsOf(server_, InitMongoTS));
    // A fresh name per test keeps runs on a shared server apart and lets TearDown drop the whole
    // database.
    dbName_ = UniqueName("tevts");
    ASSERT_TRUE(registry_.InitFromDBConf({kMongoDB, dbName_, server_.url, "tev", "unused", "", ""}));
    auto db = registry_.InitDatabase(dbName_, true);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    if (!db_) return;
    // The drop goes through the provider's handle, so it comes before Destroy. Results are ignored
    // so that cleanup cannot fail a test.
    if (auto provider = db_->Provider.lock()) (void)provider->handle->DropDB(dbName_, true);
    (void)db_->Destroy(true);
  }
  // Returns null after a recorded failure, so callers must assert on the pointer before using it.
  CollectionPtr Coll(const std::string& name, const MongoTSOptions& opts) {
    CollOptions options;
    options.MongoTsOpts = opts;
    auto c = db_->FindOrCreateCollection(name, &options);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : nullptr;
  }

  // Members are destroyed in reverse order, so db_ lets go of the database before the registry it
  // came from goes away.
  Registry registry_;
  TestServer server_;
  std::string dbName_;
  DatabasePtr db_;
};

class WireTSTest : public MongoTSTest {
 protected:
  void SetUp() override { Open(mongo::testing::kWireVar); }
};

TEST_F(WireTSTest, PointsInAndOut) {
  auto coll = Coll("cpu", TS("t", "m", {"host"}, "seconds"));
  ASSERT_TRUE(coll);
  std::vector<Point> points;
  for (int i = 0; i < 6; ++i) {
    // Even i goes to host a and odd i to host b, with load at half of i: i = 4 gives host a, load
    // 2.0, n 4, at kT0 + 4000.
    points.push_back(MakePoint(kT0 + i * 1000, {{"host", i % 2 ? "b" : "a"}}, {{"load", i * 0.5}, {"n", i}}));
  }
  ASSERT_TRUE(coll->AddDataPoints(points));
  // This later point, from a third host, has no n; the paging and count checks below depend on
  // both facts.
  Point one = MakePoint(kT0 + 10000, {{"host", "c"}}, {{"load", 9.0}});
  ASSERT_TRUE(coll->AddDataPoint(one));

  Query q = NewQuery();
  q.SetField("load");
  ASSERT_TRUE(q.AddTag("host", std::vector<std::string>{"a", "b"}));
  // The inclusive start cuts off just i = 0. Host a keeps i = 2 and 4, with loads 1.0 and 2.0, and
  // host b keeps i = 1, 3 and 5.
  q.SetStart(TimePoint::FromUnixMilli(kT0 + 1000));
  auto found = coll->FindDataPoints(q);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->Results.size(), 1u) << "only the asked field";
  const Matrix& load = found->Results["load"];
  ASSERT_EQ(load.size(), 2u);
  EXPECT_THAT(load.at(R"({"host":"a"})").Values, ElementsAre(SamplePoint{kT0 + 2000, 1.0}, SamplePoint{kT0 + 4000, 2.0}));
  EXPECT_EQ(load.at(R"({"host":"b"})").Values.size(), 3u);

  Query newest = NewQuery();
  newest.SetDesc();
  newest.SetLimit(2);
  // Newest first the points are c, then n = 5, 4, 3 and so on. Page 1 of size 2 skips c and 5,
  // leaving 4 and 3.
  ASSERT_TRUE(newest.SetPage(1));
  auto page = coll->FindPivotDataPoints(newest);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Rows.size(), 2u);
  EXPECT_EQ(page->Rows[0].at("n"), 4);
  EXPECT_EQ(page->Rows[1].at("n"), 3);
  EXPECT_EQ(page->Rows[0].at("m"), nlohmann::json({{"host", "a"}}));

  newest.SetField("n");
  auto count = coll->CountDataPoints(newest);
  ASSERT_TRUE(count) << count.error().message();
  // Seven is all six looped points plus the one for host c, which has no n: the field must be
  // named, but it does not filter the count.
  EXPECT_EQ(*count, 7u) << "order, limit and page do not narrow a count";
  auto countJson = coll->CountDataPointsFromJson(R"({"Field":"n","TagNames":["host"],"TagValues":["a"]})");
  ASSERT_TRUE(countJson);
  EXPECT_EQ(*countJson, 3u);
  EXPECT_EQ(coll->CountDataPoints(NewQuery()).error().message(), "must specify a field");

  EXPECT_EQ(coll->FindDataPointsWithRegex(q).error().message(), "mongo ts do not support metadata query with regexp");
  // The malformed JSON gets the regexp message and not a parse error, so the refusal comes before
  // the text is parsed.
  EXPECT_EQ(coll->FindPivotDataPointsWithRegexFromJson("{bad").error().message(),
            "mongo ts do not support metadata query with regexp");
  EXPECT_EQ(coll->FindInfluxv2PivotDataPoints("from(bucket:\"x\")").error().message(), "unsupported");
  // Unlike the calls above, this one succeeds and answers with a null JSON value.
  auto syntax = coll->FindDataPointsBySyntax("db.cpu.find()");
  ASSERT_TRUE(syntax);
  EXPECT_TRUE(syntax->is_null());

  // A crafted tag name reaches nothing.
  Query crafted = NewQuery();
  // A field is set so that the failure below comes from the tag name and not from the
  // missing-field check.
  crafted.SetField("load");
  ASSERT_TRUE(crafted.AddTag("$where", "1"));
  EXPECT_FALSE(coll->CountDataPoints(crafted));
}

TEST_F(WireTSTest, DatabaseWritesNeedOpenCollections) {
  ASSERT_TRUE(Coll("mem", TS("t", "m")));
  auto bare = Coll("bare", TS("t"));
  ASSERT_TRUE(bare);
  Point tagged = MakePoint(kT0, {{"host", "a"}}, {{"v", 1}});
  EXPECT_EQ(bare->AddDataPoint(tagged).error().message(),
            "without specified metaField name, can not insert data with tags");
  Point plain = MakePoint(kT0, {}, {{"v", 1}});
  ASSERT_TRUE(bare->AddDataPoint(plain));

  std::vector<Point> points{MakePoint(kT0, {{"host", "a"}}, {{"v", 1}}), MakePoint(kT0, {}, {{"v", 2}})};
  points[0].SetMeasurement("mem");
  points[1].SetMeasurement("nowhere");
  // The batch names the measurement that is not open, whereas the single-point call below gives a
  // general message.
  EXPECT_EQ(db_->AddDataPoints(points, true).error().message(), "please init <nowhere> collection at first");
  Point single = points[1];
  EXPECT_EQ(db_->AddDataPoint(single, true).error().message(), "init collection please");
  Query all = NewQuery();
  all.SetField("v");
  // No options are needed here because mem is already open; the same call for an unknown name
  // fails further down for lack of a time field.
  auto mem = db_->FindOrCreateCollection("mem");
  ASSERT_TRUE(mem);
  // The point for mem was valid and came first, yet it was not stored: every measurement has to be
  // resolved before the first write.
  EXPECT_EQ(*(*mem)->CountDataPoints(all), 0u) << "nothing written when one measurement is not open";
  points[1].SetMeasurement("bare");
  ASSERT_TRUE(db_->AddDataPoints(points, true));
  EXPECT_EQ(*(*mem)->CountDataPoints(all), 1u);
  // Two: the plain point added directly and the one from the batch.
  EXPECT_EQ(*bare->CountDataPoints(all), 2u);

  auto missing = db_->FindOrCreateCollection("notime");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "in mongodb ts, timeField is mandatory");
  ASSERT_TRUE(db_->DeleteCollection("mem"));
  // The failed attempt at notime left no collection behind.
  EXPECT_THAT(*db_->ListCollections(), ElementsAre("bare"));
  Point again = MakePoint(kT0, {{"host", "a"}}, {{"v", 1}});
  again.SetMeasurement("mem");
  // Deleting a collection also closes it, so a later write is refused instead of letting the
  // server create mem anew as an ordinary collection.
  EXPECT_EQ(db_->AddDataPoint(again, true).error().message(), "init collection please");
}

class RealTSTest : public MongoTSTest {
 protected:
  void SetUp() override { Open(mongo::testing::kRealVar); }
};

TEST_F(RealTSTest, ExpiryAndReopening) {
  ASSERT_TRUE(Coll("exp", TS("t", "m", {}, "", "1h")));
  auto rps = db_->GetRetentionPolicies("exp");
  ASSERT_TRUE(rps) << rps.error().message();
  ASSERT_EQ(rps->size(), 1u);
  // Durations are read back in seconds, whatever unit they were given in.
  EXPECT_EQ(rps->front().Duration, "3600s");
  // A collection holds a single expiry, so adding a policy changes the existing value instead of
  // adding a second one.
  ASSERT_TRUE(db_->AddRetentionPolicies({RP("2h", "exp")}));
  EXPECT_EQ(db_->GetRetentionPolicies("exp")->front().Duration, "7200s");
  ASSERT_TRUE(db_->DeleteRetentionPolicies({RP("", "exp")}));
  EXPECT_TRUE(db_->GetRetentionPolicies("exp")->empty());
  // Reading policies of an unknown collection gives an empty list, while adding one fails because
  // collMod needs an existing collection.
  EXPECT_TRUE(db_->GetRetentionPolicies("none")->empty());
  EXPECT_THAT(db_->AddRetentionPolicies({RP("1h", "none")}).error().message(),
              StartsWith("collMod(add eas to coll none) failed, err("));

  // A second provider opens the existing collection from the server's own description.
  auto provider = InitMongoTS({kMongoDB, dbName_, server_.url, server_.username, server_.password, "", ""}, true);
  ASSERT_TRUE(provider) << provider.error().message();
  auto handle = (*provider)->ConnectDB(dbName_, true);
  // Null options leave the server's description as the source of the time and meta field names.
  // This provider was created separately from the registry, so it has not opened exp before.
  auto reopened = (*handle)->createCollection("exp", nullptr, true);
  ASSERT_TRUE(reopened) << reopened.error().message();
  Point p = MakePoint(kT0, {{"host", "a"}}, {{"v", 1}});
  ASSERT_TRUE((*reopened)->addDataPoint(p, true)) << "tags go under the meta field read back from the server";
  (void)(*provider)->DisConnectDB(true);
}

TEST_F(RealTSTest, PlainCollectionIsNotTimeSeries) {
  // The driver is used directly because the collection must be an ordinary one, which null
  // creation options give. The handles are released from the inside out, as the client must
  // outlive the database and collection obtained from it.
  mongoc_client_t* client = mongoc_client_new(server_.full.c_str());
  ASSERT_NE(client, nullptr);
  mongoc_database_t* db = mongoc_client_get_database(client, dbName_.c_str());
  bson_error_t error;
  mongoc_collection_t* plain = mongoc_database_create_collection(db, "plain", nullptr, &error);
  ASSERT_NE(plain, nullptr) << error.message;
  mongoc_collection_destroy(plain);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
  auto c = db_->FindOrCreateCollection("plain");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "here must be time serial collection, but it is collection, something is wrong");
  // Unlike an unknown name, which gives an empty list, a collection of the wrong type is an error
  // here too, with the same message as opening it.
  EXPECT_EQ(db_->GetRetentionPolicies("plain").error().message(), c.error().message());
}

}  // namespace
}  // namespace tev::db::tsdb
