// The example plugin keeping notes through both handles, as a plugin author would use them.
#include "dbfixture.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/influxv2.h"
#include "tev/db/tsdb/prometheus.h"

namespace tev::node::testing {
namespace {

class ExampleStoresTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    DropLogger();
  }
  void TearDown() override {
    DBTest::TearDown();
    DropLogger();
  }
  // Loggers are process-wide and reused by name: drop the one another test left behind.
  static void DropLogger() {
    if (auto lg = tev::log::GetLogger("example")) (*lg)->Finish();
  }

  void LoadAndStart() {
    Load("example", std::chrono::seconds(5));
    ASSERT_TRUE(LocalStart("example", "cfg").has_value());
  }

  // The plugin opened (or failed to open) its stores in Init.
  tev::errors::Result<std::string> Notes() { return LocalOperate("example", "notes", ""); }
};

TEST_F(ExampleStoresTest, KeepsNotesInBothStores) {
  LoadAndStart();
  auto empty = Notes();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, "0 notes, 0 points");

  for (const char* text : {"hello", "see you"}) {
    auto noted = LocalOperate("example", "note", text);
    ASSERT_TRUE(noted.has_value()) << noted.error().message();
    EXPECT_EQ(*noted, "noted");
  }
  auto notes = Notes();
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(*notes, "2 notes, 2 points\nhello\nsee you");

  // What the plugin wrote, read back from the stores without it.
  auto docs = tev::db::docdb::InitDatabase("example_notes", false);
  ASSERT_TRUE(docs.has_value());
  auto records = docs->FindOrCreateCollection<nlohmann::json>("notes", std::nullopt)->ListAllRecord();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(*records, (std::vector<nlohmann::json>{{{"text", "hello"}}, {{"text", "see you"}}}));
  auto points = tev::db::tsdb::InitDatabase("example_notes", false);
  ASSERT_TRUE(points.has_value());
  tev::db::tsdb::Query q;
  q.SetField("length");
  auto lengths = (*(*points)->FindOrCreateCollection("notes"))->FindDataPoints(q);
  ASSERT_TRUE(lengths.has_value());
  ASSERT_EQ(lengths->Results.at("length").size(), 1u);
  const auto& values = lengths->Results.at("length").begin()->second.Values;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].Value, 5);
  EXPECT_EQ(values[1].Value, 7);

  // The databases are the service's: a reload opens them again and finds the notes.
  node_->unloadServiceAndConfig("example");
  node_->loadService("example", std::chrono::seconds(5), false, true);
  ASSERT_TRUE(LocalStart("example", "cfg").has_value());
  auto again = Notes();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, "2 notes, 2 points\nhello\nsee you");
}

TEST_F(ExampleStoresTest, WithoutStoresNotesFailAndTheRestWorks) {
  struct Case {
    const char* what;
    bool doc, ts;
    const char* reason;
  };
  for (const Case& c : {Case{"both disabled", false, false, "docdb not enabled"},
                        Case{"no time-series store", true, false, "tsdb not enabled"}}) {
    SCOPED_TRACE(c.what);
    conf_->DBs.DocDB.Enabled = c.doc;
    conf_->DBs.TSDB.Enabled = c.ts;
    LoadAndStart();
    auto notes = Notes();
    ASSERT_FALSE(notes.has_value());
    EXPECT_THAT(notes.error().Reason, StartsWith("failed to operate service: shared.request.feature_disabled"));
    EXPECT_THAT(notes.error().Reason, EndsWith(c.reason));
    auto noted = LocalOperate("example", "note", "x");
    ASSERT_FALSE(noted.has_value());
    EXPECT_THAT(noted.error().Reason, EndsWith(c.reason));
    EXPECT_EQ(StateOf("example"), ServiceState::kRunning);
    auto said = LocalOperate("example", "say", "still here");
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(*said, "still here");
    node_->unloadServiceAndConfig("example");
    fs::remove(paths_.services_dir / "example.so");
  }
}

// The same plugin on each time-series server the test runner started: the node opens the
// provider named by dbs.ts.provider and the plugin's points land there. The notes come in a burst,
// many within one millisecond on a fast machine: every one must still be its own point (a server
// keeping one sample per series and time refuses a second, other value, or keeps only the last).
TEST_F(ExampleStoresTest, KeepsPointsOnEachServer) {
  struct Case {
    const char* provider;
    const char* urlVar;
    const char* cleanup;  // the collection to empty first: the server outlives a test run
    int points;           // an instant Prometheus count counts series, not samples
  };
  constexpr int kNotes = 20;
  // Other tests of this program play "influxdbv1" with a scripted provider: the real ones again.
  tev::db::tsdb::RegisterProviderInit(tev::db::kInfluxDBv1, tev::db::tsdb::NewInfluxDBv1Provider);
  tev::db::tsdb::RegisterProviderInit(tev::db::kInfluxDBv2, tev::db::tsdb::NewInfluxDBv2Provider);
  tev::db::tsdb::RegisterProviderInit(tev::db::kPrometheus, tev::db::tsdb::NewPrometheusProvider);
  int ran = 0;
  for (const Case& c : {Case{"influxdbv1", "TEV_TEST_INFLUXDB1_URL", "notes", kNotes},
                        Case{"prometheus", "TEV_TEST_PROMETHEUS_URL", "length", 1},
                        Case{"influxdbv2", "TEV_TEST_INFLUXDB2_URL", "notes", kNotes}}) {
    const char* url = std::getenv(c.urlVar);
    if (!url || !*url) continue;
    SCOPED_TRACE(c.provider);
    ++ran;
    auto& ts = conf_->DBs.TSDB;
    ts.Provider = c.provider;
    ts.Url = std::string(url).substr(std::string(url).find("://") + 3);
    ts.Username = ts.Password = "";
    if (const char* org = std::getenv("TEV_TEST_INFLUXDB2_ORG")) ts.Organization = org;
    if (const char* token = std::getenv("TEV_TEST_INFLUXDB2_TOKEN")) ts.Token = token;
    ASSERT_TRUE(tev::db::tsdb::InitFromDBConf({ts.Provider, "example_notes", ts.Url, "", "", ts.Organization, ts.Token}));
    auto db = tev::db::tsdb::InitDatabase("example_notes", false);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->DeleteCollection(c.cleanup).has_value());
    conf_->DBs.DocDB.Url = (root_ / ("doc-" + std::string(c.provider))).string();  // notes of this case only

    LoadAndStart();
    auto empty = Notes();  // waits until the plugin has opened its stores
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_EQ(*empty, "0 notes, 0 points");
    std::string want = std::to_string(kNotes) + " notes, " + std::to_string(c.points) + " points";
    for (int i = 0; i < kNotes; ++i) {
      const std::string text(i + 1, 'x');  // lengths differ: the values of points at one time differ
      auto noted = LocalOperate("example", "note", text);
      ASSERT_TRUE(noted.has_value()) << text << ": " << noted.error().message();
      want += "\n" + text;
    }
    auto notes = Notes();
    ASSERT_TRUE(notes.has_value()) << notes.error().message();
    EXPECT_EQ(*notes, want);
    node_->unloadServiceAndConfig("example");
    fs::remove(paths_.services_dir / "example.so");
  }
  if (ran == 0) GTEST_SKIP() << "no time-series server address is set (scripts/test-servers.sh starts them)";
}

}  // namespace
}  // namespace tev::node::testing
