// The per-service handles over the MongoDB providers on the in-memory wire server
// (TEV_TEST_MONGO_WIRE_URL; skipped without it): the example plugin keeps its notes in MongoDB
// documents, and a service's records, files and time series travel through the plugin-facing
// interfaces into MongoDB. The server has no authentication, so the providers reach it without
// the configured credentials.
#include "../../modules/db/src/mongo/test/testserver.h"
#include "dbfixture.h"
#include "tev/db/docdb/mongodb.h"
#include "tev/db/tsdb/mongots.h"

namespace tev::node::testing {
namespace {

namespace docdb = tev::db::docdb;
namespace tsdb = tev::db::tsdb;
namespace mt = tev::db::mongo::testing;
using tev::service::DBValue;
using tev::service::TSClock;

class MongoHandlesTest : public DBTest {
 protected:
  void SetUp() override {
    std::string why;
    auto server = mt::ServerFromEnv(mt::kWireVar, why);
    if (!server) GTEST_SKIP() << why;
    server_ = *server;
    docdb::RegisterProviderInit(tev::db::kMongoDB, mt::WithCredentialsOf(server_, docdb::InitMongo));
    tsdb::RegisterProviderInit(tev::db::kMongoDB, mt::WithCredentialsOf(server_, tsdb::InitMongoTS));
    NodeTest::SetUp();
    auto useMongo = [&](auto& store) {
      store.Enabled = true;
      store.Provider = "mongodb";
      store.Url = server_.url;
      store.Username = "tev";
      store.Password = "unused";
    };
    useMongo(conf_->DBs.DocDB);
    useMongo(conf_->DBs.TSDB);
    Load(kOwner);
  }
  void TearDown() override {
    if (!dropped_.empty()) {
      auto provider = docdb::InitMongo({.Url = server_.url}, true);
      if (provider) {
        for (const auto& name : dropped_) (void)(*provider)->DropDB(name, true);
        (void)(*provider)->DisConnectDB(true);
      }
    }
    DBTest::TearDown();
  }
  // A database name of this test run, dropped afterwards.
  std::string Name(const char* prefix) {
    std::string name = mt::UniqueName(prefix);
    dropped_.push_back(owner_ + "_" + name);
    return name;
  }

  mt::TestServer server_;
  std::vector<std::string> dropped_;
};

TEST_F(MongoHandlesTest, RecordsAndFilesThroughTheDocumentHandle) {
  auto db = OpenDoc(Name("docs"));
  ASSERT_TRUE(db);
  auto coll = db->FindOrCreateCollection("hosts", tev::service::DocCollOptions{.Indexes = {{"name", {.Unique = true}}}});
  ASSERT_TRUE(coll.has_value()) << coll.error().message();
  ASSERT_TRUE((*coll)->AddRecords({{{"name", DBValue("a")}, {"n", DBValue(std::int64_t{5})}},
                                   {{"name", DBValue("b")}, {"n", DBValue(2.5)}}})
                  .ok());
  auto a = (*coll)->FindRecord(R"({"name":"a"})", {});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((**a).at("n"), DBValue(std::int64_t{5})) << "stored as a double, read back as the integer";
  // MongoDB gives every document an "_id"; the handle must not show it to the plugin.
  EXPECT_FALSE((**a).contains("_id"));
  auto updated = (*coll)->UpdateRecord(R"({"name":"b"})", R"({"n":3})");
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(*updated);
  // Sorts by n, descending: a has 5 and b now has 3, so a comes first. The filter returns only
  // "name", yet n still decides the order.
  auto sorted = (*coll)->FindRecords("{}", -1, 0, R"({"fields":["n"],"asc":[false]})", {{"name", true}});
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ(sorted->at(0).at("name"), DBValue("a"));
  // Taken as an operator, "not equal to x" would fit both a and b. The call must return an error,
  // not just false, and both records must remain.
  auto deleted = (*coll)->DeleteRecord(R"({"name":{"$ne":"x"}})");
  EXPECT_FALSE(deleted.has_value()) << "a crafted query is refused, not widened";
  EXPECT_EQ((*coll)->ListAllRecord()->size(), 2u);

  ASSERT_TRUE(db->CreateFile("cfg.txt", R"({"service":"testnoop"})", "content").ok());
  // The query reaches the file's metadata through the "metadata." prefix, while the metadata
  // returned below has no such prefix.
  auto files = db->FindFiles(R"({"metadata.service":"testnoop"})");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->Contents.size(), 1u);
  EXPECT_EQ(files->Contents[0], "content");
  EXPECT_EQ(files->Metadata[0], R"({"service":"testnoop"})");
}

TEST_F(MongoHandlesTest, PointsThroughTheTimeSeriesHandle) {
  auto db = OpenTS(Name("metrics"));
  ASSERT_TRUE(db);
  // The file store accepts a collection without options, but a MongoDB time-series collection
  // cannot be created without a time field.
  EXPECT_FALSE(db->FindOrCreateCollection("cpu", std::nullopt).has_value()) << "a new collection needs a time field";
  tev::service::TSCollOptions options;
  options.MongoTsOpts.TimeField = "time";
  options.MongoTsOpts.MetaField = "tags";
  auto coll = db->FindOrCreateCollection("cpu", options);
  ASSERT_TRUE(coll.has_value()) << coll.error().message();
  // Starts in the past, so even the latest point, at t0 + 3 s, is not in the future when the
  // queries run.
  const auto t0 = TSClock::now() - std::chrono::minutes(5);
  // Builds a point without storing it; the caller chooses the way it is written.
  auto point = [&](const std::string& host, std::chrono::seconds at, DBValue load) {
    auto p = (*coll)->NewPoint();
    p->AddTags({{"host", host}});
    p->AddFields({{"load", load}});
    p->SetTime(t0 + at);
    return p;
  };
  ASSERT_TRUE((*coll)->AddDataPoints({point("a", 0s, 0.5), point("b", 1s, 7.0), point("a", 2s, 0.75)}).ok());
  auto viaDB = point("b", 3s, 1.0);
  // This write goes through the database, not a collection, so the point itself names where it
  // belongs.
  viaDB->SetMeasurement("cpu");
  ASSERT_TRUE(db->AddDataPoint(viaDB, true).ok());

  auto q = (*coll)->NewQuery();
  q->SetField("load");
  ASSERT_TRUE(q->AddTag("host", std::string("a")).ok());
  auto found = (*coll)->FindDataPoints(q);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  // Results are keyed by field and then by the tag set as JSON text. Host a has the points at 0 s
  // and 2 s, so the second value is 0.75.
  const auto& series = found->Results.at("load").at(R"({"host":"a"})");
  ASSERT_EQ(series.Values.size(), 2u);
  EXPECT_EQ(series.Values[1].Value, DBValue(0.75));

  auto all = (*coll)->NewQuery();
  all->SetField("load");
  auto n = (*coll)->CountDataPoints(all);
  ASSERT_TRUE(n.has_value());
  // Three points from the batch and one written through the database.
  EXPECT_EQ(*n, 4u);
  // Descending with a limit of one gives the newest point, host b at t0 + 3 s, whose load is 1.0.
  auto rows = (*coll)->FindPivotDataPointsFromJson(R"({"Desc":true,"Limit":1})");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(ToJSON(rows->at(0).at("load")), 1.0) << "by value: the wire server may answer another number type";
}

// The example plugin, written for any document store, keeps its notes in MongoDB.
TEST_F(MongoHandlesTest, ExamplePluginKeepsNotesInMongo) {
  conf_->DBs.TSDB.Provider = "tsfiledb";
  conf_->DBs.TSDB.Url = (root_ / "ts").string();
  dropped_.push_back("example_notes");
  if (auto provider = docdb::InitMongo({.Url = server_.url}, true)) {
    (void)(*provider)->DropDB("example_notes", true);
    (void)(*provider)->DisConnectDB(true);
  }
  if (auto lg = tev::log::GetLogger("example")) (*lg)->Finish();
  Load("example", std::chrono::seconds(5));
  ASSERT_TRUE(LocalStart("example", "cfg").has_value());
  tev::errors::Result<std::string> notes = std::unexpected(tev::errors::Error{});
  for (int i = 0; i < 3000; ++i) {  // bounded generously: the server may be slow to answer
    notes = LocalOperate("example", "notes", "");
    if (notes || notes.error().Reason.find("still opening") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  ASSERT_TRUE(LocalOperate("example", "note", "hello mongo").has_value());
  auto docs = docdb::InitDatabase("example_notes", false);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->ProviderName(), "mongodb");
  auto records = docs->FindOrCreateCollection<nlohmann::json>("notes", std::nullopt)->ListAllRecord();
  ASSERT_TRUE(records.has_value()) << records.error().message();
  EXPECT_EQ(*records, (std::vector<nlohmann::json>{{{"text", "hello mongo"}}}));
  node_->unloadServiceAndConfig("example");
  if (auto lg = tev::log::GetLogger("example")) (*lg)->Finish();
}

}  // namespace
}  // namespace tev::node::testing
