// Opening a service's databases: where they land, what fails and with which text, and what
// happens to them when the service goes.
#include <atomic>

#include "dbfixture.h"

namespace tev::node::testing {
namespace {

namespace docdb = tev::db::docdb;
namespace tsdb = tev::db::tsdb;

// Both stores, opened the same way: `open` calls initServiceDocDB or initServiceTSDB.
struct Store {
  // Serves as trace text, as the directory under root_, and to pick the matching file provider.
  const char* label;
  // Plain function pointers, so the lambdas in the table can capture nothing and everything they
  // need is a parameter. The error text goes out through err because the two init functions return
  // different handle types.
  bool (*open)(TEVNode& node, const std::string& service, const std::string& name, std::string& err);
  // Sets just these three settings; user name and password keep the values the configuration had,
  // which the "server without credentials" case relies on.
  void (*configure)(Conf& conf, bool enabled, std::string provider, std::string url);
  const char* disabledReason;
  const char* existsReason;
  // Reads a map of the service record, so the caller must hold dbMu; Opened does that.
  std::size_t (*opened)(const NodeService& svc);
};

// Reduces the result of either init function to a bool and a text, so that one signature fits both
// stores.
template <class Init>
bool OpenWith(Init init, TEVNode& node, const std::string& service, const std::string& name, std::string& err) {
  auto db = init(node, service, name);
  // Cleared on success as well, so a test can reuse one string for several calls.
  err = db ? "" : db.error().message();
  return db.has_value();
}

const Store kStores[] = {
    {"doc",
     [](TEVNode& node, const std::string& service, const std::string& name, std::string& err) {
       return OpenWith(initServiceDocDB, node, service, name, err);
     },
     [](Conf& conf, bool enabled, std::string provider, std::string url) {
       conf.DBs.DocDB.Enabled = enabled;
       conf.DBs.DocDB.Provider = std::move(provider);
       conf.DBs.DocDB.Url = std::move(url);
     },
     "docdb not enabled", "doc db already exists", [](const NodeService& svc) { return svc.DocDBs.size(); }},
    {"ts",
     [](TEVNode& node, const std::string& service, const std::string& name, std::string& err) {
       return OpenWith(initServiceTSDB, node, service, name, err);
     },
     [](Conf& conf, bool enabled, std::string provider, std::string url) {
       conf.DBs.TSDB.Enabled = enabled;
       conf.DBs.TSDB.Provider = std::move(provider);
       conf.DBs.TSDB.Url = std::move(url);
     },
     "tsdb not enabled", "ts db already exists", [](const NodeService& svc) { return svc.TSDBs.size(); }},
};

// Takes dbMu because opening a database changes the maps. The service has to be loaded, since svc
// is used without a check.
std::size_t Opened(const Store& store, const NodeServicePtr& svc) {
  std::lock_guard lock(svc->dbMu);
  return store.opened(*svc);
}

// Runs five failing configurations on each store. The count must still be zero after each one, so
// a failed open leaves no entry that would block a later try with the same name.
TEST_F(DBTest, OpeningFailsWithTheReasonAndKeepsNothing) {
  struct Case {
    const char* what;
    bool enabled;
    // Empty stands for the file provider of the store under test, filled in when the case runs.
    const char* provider;
    std::string url;
    const char* service;
    std::vector<std::string> mustContain;  // of the error text
  };
  for (const Store& store : kStores) {
    const std::string goodProvider = std::string(store.label) == "doc" ? "filedb" : "tsfiledb";
    const std::string url = (root_ / store.label).string();
    const Case cases[] = {
        {"disabled", false, "", url, kOwner,
         {"shared.request.feature_disabled", "{service=testnoop}", std::string(": ") + store.disabledReason}},
        {"service not loaded", true, "", url, "nosuch", {"shared.service.not_found", "{service=nosuch}"}},
        {"unknown provider", true, "nosuchdb", url, kOwner, {"db type nosuchdb not supported"}},
        {"no url", true, "", "", kOwner, {"database config must specify <Url>"}},
        {"server without credentials", true, "mongodb", "localhost:27017", kOwner,
         {"database config must specify <Username>"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(store.label) + ": " + c.what);
      store.configure(*conf_, c.enabled, *c.provider ? c.provider : goodProvider, c.url);
      std::string err;
      EXPECT_FALSE(store.open(*node_, c.service, "inv", err));
      for (const auto& part : c.mustContain) EXPECT_THAT(err, HasSubstr(part));
      // Counted on testnoop even in the "nosuch" case, as no service of that name is loaded.
      EXPECT_EQ(Opened(store, node_->FindService(kOwner)), 0u);
    }
  }
}

// Compares whole texts where the test above looks for parts: the node must add no prefix of its
// own to a module error.
TEST_F(DBTest, ModuleErrorsArePassedOnUnchanged) {
  conf_->DBs.DocDB.Provider = "nosuchdb";
  auto doc = initServiceDocDB(*node_, owner_, "inv");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "db type nosuchdb not supported");

  // The provider is still the "tsfiledb" of the fixture, so the missing address is the only thing
  // wrong.
  conf_->DBs.TSDB.Url = "";
  auto ts = initServiceTSDB(*node_, owner_, "inv");
  ASSERT_FALSE(ts.has_value());
  EXPECT_EQ(ts.error().message(), "database config must specify <Url>");
}

TEST_F(DBTest, ANameOpensOncePerLoad) {
  for (const Store& store : kStores) {
    SCOPED_TRACE(store.label);
    std::string err;
    ASSERT_TRUE(store.open(*node_, owner_, "inv", err)) << err;
    EXPECT_FALSE(store.open(*node_, owner_, "inv", err));
    EXPECT_THAT(err, StartsWith("shared.resource.already_exists {name=inv}"));
    EXPECT_THAT(err, EndsWith(std::string(": ") + store.existsReason));
    EXPECT_TRUE(store.open(*node_, owner_, "", err)) << "another name is another database: " << err;
    EXPECT_EQ(Opened(store, node_->FindService(owner_)), 2u);
  }

  // Unloading drops the record with its databases; the next load may open the name again.
  std::weak_ptr<NodeService> old = node_->FindService(owner_);
  node_->unloadServiceAndConfig(owner_);
  EXPECT_TRUE(old.expired()) << "the record (and the databases it held) is released";
  node_->loadService(owner_, kShortLimit, false, true);
  for (const Store& store : kStores) {
    std::string err;
    EXPECT_TRUE(store.open(*node_, owner_, "inv", err)) << store.label << ": " << err;
  }
}

// Two services use the same database name and the same collection name, so only the service name
// in front can keep their records apart.
TEST_F(DBTest, StoreNamesCarryTheServiceName) {
  Install(kOwner, "other");
  node_->loadService("other", kShortLimit, false, true);

  auto mine = OpenDoc("inv");
  auto empty = OpenDoc("");
  auto theirs = initServiceDocDB(*node_, "other", "inv");
  ASSERT_TRUE(mine && empty && theirs.has_value());
  ASSERT_TRUE((*mine->FindOrCreateCollection("c", std::nullopt))->AddRecord({{"who", "mine"}}).ok());
  ASSERT_TRUE((*empty->FindOrCreateCollection("c", std::nullopt))->AddRecord({{"who", "empty"}}).ok());
  auto theirColl = (*theirs)->FindOrCreateCollection("c", std::nullopt);
  ASSERT_TRUE(theirColl.has_value());
  auto theirRecords = (*theirColl)->ListAllRecord();
  ASSERT_TRUE(theirRecords.has_value());
  EXPECT_TRUE(theirRecords->empty()) << "two services asking for one name get two databases";
  // The stored name is service, underscore, name: "inv" gives testnoop_inv. An empty name gives
  // the service name alone, without a trailing underscore.
  EXPECT_TRUE(fs::exists(root_ / "doc" / "testnoop_inv" / "c.db"));
  EXPECT_TRUE(fs::exists(root_ / "doc" / "testnoop" / "c.db"));
  EXPECT_TRUE(fs::exists(root_ / "doc" / "other_inv" / "c.db"));

  auto ts = OpenTS("metrics");
  ASSERT_TRUE(ts);
  auto coll = ts->FindOrCreateCollection("cpu", std::nullopt);
  ASSERT_TRUE(coll.has_value());
  auto point = (*coll)->NewPoint();
  point->AddField("load", 1);
  ASSERT_TRUE((*coll)->AddDataPoint(point).ok());
  EXPECT_TRUE(fs::exists(root_ / "ts" / "testnoop_metrics" / "cpu"));

  // The record holds the very databases the module opened under those names.
  auto moduleDoc = docdb::InitDatabase("testnoop_inv", false);
  ASSERT_TRUE(moduleDoc.has_value());
  EXPECT_EQ(moduleDoc->ListCollections(), std::vector<std::string>{"c"});
  auto moduleTS = tsdb::InitDatabase("testnoop_metrics", false);
  ASSERT_TRUE(moduleTS.has_value());
  auto svc = node_->FindService(owner_);
  // Declared after svc, so the lock is released before this reference to the record goes.
  std::lock_guard lock(svc->dbMu);
  // The record is keyed by the requested name, "metrics", while the module uses the prefixed one;
  // both must lead to the same database.
  EXPECT_EQ(svc->TSDBs.at("metrics"), *moduleTS);
}

TEST_F(DBTest, APluginOpensBothStoresFromInit) {
  // The node holds the record's lock around Init; opening must not wait for it (the time limit is
  // long, so a wait would show as an initialisation timeout).
  ClearReports();
  Load("testdbinit", std::chrono::seconds(10));
  EXPECT_EQ(Reports(), (std::vector<Report>{{"testdbinit", ServiceState::kStopped, false, ""}}));
  for (const Store& store : kStores) {
    EXPECT_EQ(Opened(store, node_->FindService("testdbinit")), 1u) << store.label;
    std::string err;
    EXPECT_FALSE(store.open(*node_, "testdbinit", "init", err)) << store.label << ": opened once";
  }
  ASSERT_TRUE(LocalStart("testdbinit", "cfg").has_value());
  EXPECT_EQ(StateOf("testdbinit"), ServiceState::kRunning);
}

// Eight threads ask for one name at once. Checking for the name and recording it must act as one
// step, or two threads could both succeed.
TEST_F(DBTest, ANameOpensOnceWhenAskedAtTheSameTime) {
  for (const Store& store : kStores) {
    SCOPED_TRACE(store.label);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // Each thread has its own text; only the atomic counter is shared.
        std::string err;
        if (store.open(*node_, owner_, "race", err)) ++opened;
      });
    }
    // Joined before the counter is read, and before the locals that the threads refer to are gone.
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(Opened(store, node_->FindService(owner_)), 1u);
  }
}

}  // namespace
}  // namespace tev::node::testing
