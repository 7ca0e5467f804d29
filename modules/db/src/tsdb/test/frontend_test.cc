/*
 * Drives the database front end with fakes held in memory, so the checks concern its tables of
 * providers, databases and collections. Control runs from a Registry through a registered factory
 * to FakeProvider, whose ConnectDB hands out a FakeDB, whose createCollection hands out a
 * FakeColl. The factory, the provider and the database share one Calls object by reference: a test
 * sets its failure switches before a call and reads its counters afterwards. A configuration has
 * to be entered with InitFromDBConf before InitDatabase can open its name. The last two tests need
 * no fixture: one checks the metric name pattern, the other the release of the module's tables at
 * process exit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tev/db/tsdb/prometheus.h"
#include "tev/db/tsdb/tsdb.h"

namespace tev::db::tsdb {
namespace {

// A provider that records what the front end asks of it; registered under "influxdbv1", a type
// that a new Registry has no provider for, the way a server provider plugs in.
struct Calls {
  // The counts for init, connect, create and delete go up before a failure is decided, so refused
  // attempts count too: a refused init followed by a refused connect leaves inits at 2 and
  // connects at 1.
  std::atomic<int> inits{0}, connects{0}, disconnects{0}, creates{0}, deletes{0};
  std::atomic<bool> failConnect{false}, failInit{false};
};

// Answers carry a piece of the request back, so a test can see that an argument arrived: the count
// is the query's limit, the find result is keyed by the query's field, and the syntax search
// returns its own text.
class FakeColl : public collectionHandle {
 public:
  Result<void> addDataPoint(Point&, bool) override { return {}; }
  Result<void> addDataPoints(std::vector<Point>&, bool) override { return {}; }
  Result<std::uint64_t> countDataPoints(const Query& q, bool) override { return q.limit; }
  Result<QueryResult> findDataPoints(const Query& q, bool) override {
    QueryResult r;
    // The subscript alone creates an empty entry under the field, which is enough for a contains
    // check.
    r.Results[q.field];
    return r;
  }
  Result<nlohmann::json> findDataPointsBySyntax(std::string_view s, bool) override { return std::string(s); }
  Result<QueryResult> findDataPointsWithRegex(const Query&, bool) override { return QueryResult(); }
  Result<PivotQueryResult> findPivotDataPoints(const Query&, bool) override { return PivotQueryResult(); }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const Query&, bool) override { return PivotQueryResult(); }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override { return PivotQueryResult(); }
};

// Refuses two fixed names, "bad" on create and "stuck" on delete, so one test can mix working and
// failing calls on the same database without touching the switches.
class FakeDB : public dbHandle {
 public:
  explicit FakeDB(Calls& calls) : calls(calls) {}
  Result<void> addDataPoint(Point&, bool) override { return {}; }
  Result<void> addDataPoints(std::vector<Point>&, bool) override { return {}; }
  Result<void> addRetentionPolicies(const std::vector<RetentionPolicy>&, bool) override { return {}; }
  Result<collectionHandlePtr> createCollection(const std::string& name, const CollOptions*, bool) override {
    ++calls.creates;
    if (name == "bad") return Fail("create refused");
    return collectionHandlePtr(std::make_shared<FakeColl>());
  }
  Result<void> deleteCollection(const std::string& name, bool) override {
    ++calls.deletes;
    if (name == "stuck") return Fail("delete refused");
    return {};
  }
  Result<void> deleteRetentionPolicies(const std::vector<RetentionPolicy>&, bool) override { return {}; }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override { return PivotQueryResult(); }
  Result<std::vector<RetentionPolicy>> getRetentionPolicies(const std::string& name, bool) override {
    // The requested database name comes back as the policy's Name, which shows that the argument
    // was passed through.
    return std::vector<RetentionPolicy>{{"1d", "", name, 1, ""}};
  }

  // Held by reference, so the Calls object has to outlive each handle made from it.
  Calls& calls;
};

class FakeProvider : public dbProviderHandle {
 public:
  explicit FakeProvider(Calls& calls) : calls(calls) {}
  Result<dbHandlePtr> ConnectDB(const std::string&, bool) override {
    ++calls.connects;
    // The switch is read on each call, so a test can let the same provider refuse one connect and
    // accept the next.
    if (calls.failConnect) return Fail("connect refused");
    return dbHandlePtr(std::make_shared<FakeDB>(calls));
  }
  Result<void> DisConnectDB(bool) override {
    ++calls.disconnects;
    return {};
  }
  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }

  Calls& calls;
};

// Each test has a registry of its own, with the fake provider and one server provider plugged in.
class FrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.RegisterProviderInit(kInfluxDBv1, [this](const DBConf&, bool) -> Result<dbProviderHandlePtr> {
      ++calls.inits;
      if (calls.failInit) return Fail("init refused");
      return dbProviderHandlePtr(std::make_shared<FakeProvider>(calls));
    });
    registry_.RegisterProviderInit(kPrometheus, NewPrometheusProvider);
  }
  static DBConf Conf(const std::string& name, const std::string& url, const std::string& user = "admin") {
    return DBConf{kInfluxDBv1, name, url, user, "", "", ""};
  }
  // These wrappers hide the namespace functions of the same names, which work on the module's own
  // tables. Inside the fixture an unqualified InitDatabase therefore reaches registry_, and tests
  // do not see each other's entries.
  Result<void> InitFromDBConf(DBConf conf) { return registry_.InitFromDBConf(std::move(conf)); }
  Result<DatabasePtr> InitDatabase(const std::string& name, bool useTimeout) {
    return registry_.InitDatabase(name, useTimeout);
  }
  Result<void> finishDBProvider(const DBConf& conf, bool useTimeout) {
    return registry_.finishDBProvider(conf, useTimeout);
  }

  // Declared before registry_ and so destroyed after it: the providers the registry holds refer to
  // this object.
  Calls calls;
  Registry registry_;
};

TEST_F(FrontEnd, UnknownNameAndUnsupportedTypes) {
  auto db = InitDatabase("never-registered", false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "dbname does not match the name set in the config file");

  // Entering a configuration checks its fields but not whether its type has a provider; that shows
  // only when the name is opened.
  ASSERT_TRUE(InitFromDBConf(DBConf{kFileDB, "fe-doc", "/tmp/fe-doc", "", "", "", ""}));
  EXPECT_EQ(InitDatabase("fe-doc", false).error().message(), "provider type filedb not supported");
  // A registered server type whose provider cannot start: its error comes back as it is.
  ASSERT_TRUE(InitFromDBConf(DBConf{kPrometheus, "fe-prom", "127.0.0.1:1", "", "", "", ""}));
  EXPECT_THAT(InitDatabase("fe-prom", false).error().message(), ::testing::StartsWith("connect failed, err="));

  // Which fields are required depends on the type: a user without a password is refused here,
  // while the influxdbv1 configurations of the other tests are accepted in that form.
  auto bad = InitFromDBConf(DBConf{kMongoDB, "fe-mongo", "h:1", "u", "", "", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "database config must specify <Password>");

  // A new registry knows only its own file store.
  Registry bare;
  ASSERT_TRUE(bare.InitFromDBConf(DBConf{kPrometheus, "fe-prom", "127.0.0.1:1", "", "", "", ""}));
  EXPECT_EQ(bare.InitDatabase("fe-prom", false).error().message(), "provider type prometheus not supported");
}

// Three names at one address. The provider key is type, address and user, so fe-a and fe-b meet at
// one provider, while fe-c with another user gets a second one.
TEST_F(FrontEnd, ProvidersAreSharedByTypeAddressAndUser) {
  ASSERT_TRUE(InitFromDBConf(Conf("fe-a", "share:1")));
  ASSERT_TRUE(InitFromDBConf(Conf("fe-b", "share:1")));
  ASSERT_TRUE(InitFromDBConf(Conf("fe-c", "share:1", "other")));
  auto a = InitDatabase("fe-a", true);
  auto b = InitDatabase("fe-b", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(calls.inits, 1);
  EXPECT_TRUE(registry_.HasProvider("influxdbv1\\share:1\\admin"));
  // Checked before the comparison because two expired pointers would both lock to null and compare
  // equal.
  ASSERT_NE((*a)->Provider.lock(), nullptr);
  EXPECT_EQ((*a)->Provider.lock(), (*b)->Provider.lock());
  auto c = InitDatabase("fe-c", false);
  ASSERT_TRUE(c);
  EXPECT_EQ(calls.inits, 2);
  EXPECT_NE((*a)->Provider.lock(), (*c)->Provider.lock());

  // The provider stays while a database uses it.
  auto inUse = finishDBProvider(Conf("fe-a", "share:1"), false);
  EXPECT_EQ(inUse.error().message(), "cannot delete a db provider in use");
  // The first Destroy leaves fe-b as a user, so the provider stays connected. The second removes
  // the last user and disconnects it, after which its key is gone from the table.
  EXPECT_TRUE((*a)->Destroy(false));
  EXPECT_EQ(calls.disconnects, 0);
  EXPECT_TRUE((*b)->Destroy(false));
  EXPECT_EQ(calls.disconnects, 1);
  EXPECT_EQ(finishDBProvider(Conf("fe-a", "share:1"), false).error().message(),
            "failed to find provider <influxdbv1\\share:1\\admin>");
  EXPECT_FALSE(registry_.HasProvider("influxdbv1\\share:1\\admin"));
  EXPECT_TRUE((*c)->Destroy(false));
}

// Registries are independent, and a database outlives the registry it came from: its Destroy
// then has nothing left to release.
TEST_F(FrontEnd, RegistriesKeepTheirOwnTables) {
  Registry other;
  ASSERT_TRUE(InitFromDBConf(Conf("fe-own", "own:1")));
  EXPECT_EQ(other.InitDatabase("fe-own", false).error().message(),
            "dbname does not match the name set in the config file");
  DatabasePtr kept;
  {
    auto local = std::make_unique<Registry>();
    local->RegisterProviderInit(kInfluxDBv1, [this](const DBConf&, bool) -> Result<dbProviderHandlePtr> {
      return dbProviderHandlePtr(std::make_shared<FakeProvider>(calls));
    });
    ASSERT_TRUE(local->InitFromDBConf(Conf("fe-own", "own:1")));
    auto db = local->InitDatabase("fe-own", false);
    ASSERT_TRUE(db);
    kept = *db;
  }
  // The database has only a weak pointer to its provider; the strong one went with the registry.
  // Its own connection handle is still there, so creating a collection below works.
  EXPECT_EQ(kept->Provider.lock(), nullptr);
  ASSERT_TRUE(kept->FindOrCreateCollection("still"));
  EXPECT_TRUE(kept->Destroy(false));
  EXPECT_EQ(calls.disconnects, 0);
}

// Opening a name twice gives the same object, and the options of the second opening have no
// effect, for the database as well as for its collections.
TEST_F(FrontEnd, SameNameIsOneDatabase) {
  ASSERT_TRUE(InitFromDBConf(Conf("fe-same", "same:1")));
  auto first = InitDatabase("fe-same", true);
  auto second = InitDatabase("fe-same", false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE((*second)->timeout);  // as first opened
  EXPECT_EQ(calls.connects, 1);

  auto coll = (*first)->FindOrCreateCollection("cpu");
  ASSERT_TRUE(coll);
  EXPECT_EQ((*second)->ListCollections().value(), std::vector<std::string>{"cpu"});
  CollOptions opts;
  opts.TsFileDBOpts.Retention = 99;  // ignored: the collection is already open
  auto again = (*second)->FindOrCreateCollection("cpu", &opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *coll);
  EXPECT_EQ(calls.creates, 1);

  EXPECT_EQ((*first)->FindOrCreateCollection("bad").error().message(), "create refused");
  // A refused create must not leave an entry in the collection table, so "cpu" is still the only
  // one.
  EXPECT_EQ((*first)->ListCollections().value().size(), 1u);
  EXPECT_EQ((*first)->DeleteCollection("stuck").error().message(), "delete refused");
  ASSERT_TRUE((*first)->DeleteCollection("cpu"));
  EXPECT_TRUE((*first)->ListCollections().value().empty());
  ASSERT_TRUE((*first)->DeleteCollection("never-opened"));  // the provider decides; the table is fine
  EXPECT_TRUE((*first)->Destroy(false));
}

TEST_F(FrontEnd, CollectionForwardsAndConvertsJson) {
  ASSERT_TRUE(InitFromDBConf(Conf("fe-fwd", "fwd:1")));
  auto db = InitDatabase("fe-fwd", false);
  ASSERT_TRUE(db);
  auto coll = (*db)->FindOrCreateCollection("m");
  ASSERT_TRUE(coll);
  // The limit goes from the JSON text into a Query and returns as the fake's count, so 7 proves
  // the whole path.
  EXPECT_EQ((*coll)->CountDataPointsFromJson(R"({"limit":7})").value(), 7u);
  auto r = (*coll)->FindDataPointsFromJson(R"({"field":"cpu"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Results.contains("cpu"));
  // A conversion error comes back before the provider is asked.
  EXPECT_EQ((*coll)->FindDataPointsFromJson(R"({"Page":1})").error().message(),
            "'page' option must specify a limit value");
  EXPECT_EQ((*coll)->FindDataPointsBySyntax("select 1").value(), "select 1");
  EXPECT_EQ((*db)->GetRetentionPolicies("week").value().at(0).Name, "week");
  EXPECT_TRUE((*db)->Destroy(false));
}

// Three attempts on one name: the init fails, then the connect fails, then both work. The third
// reuses the provider of the second, so inits stays at 2.
TEST_F(FrontEnd, FailuresLeaveNothingBehind) {
  ASSERT_TRUE(InitFromDBConf(Conf("fe-fail", "fail:1")));
  calls.failInit = true;
  EXPECT_EQ(InitDatabase("fe-fail", false).error().message(), "init refused");
  calls.failInit = false;
  calls.failConnect = true;
  EXPECT_EQ(InitDatabase("fe-fail", false).error().message(), "connect refused");
  EXPECT_EQ(calls.inits, 2);  // no provider was kept after the failed init
  calls.failConnect = false;
  auto db = InitDatabase("fe-fail", false);
  ASSERT_TRUE(db);
  EXPECT_EQ(calls.inits, 2);  // the provider made with the failed connect stays
  EXPECT_TRUE((*db)->Destroy(false));
}

TEST(MetricName, Pattern) {
  EXPECT_TRUE(MatchesMetricName("http_requests:total"));
  EXPECT_FALSE(MatchesMetricName("9lives"));
  EXPECT_FALSE(MatchesMetricName("a-b"));
  EXPECT_FALSE(MatchesMetricName(""));
}

// The module's tables end with the process; what they hold must end with them.
TEST(FrontEndExit, ProvidersAndDatabasesAreReleasedAtExit) {
  // Reports on stderr because that is the stream a death test matches its pattern against.
  struct ReportingProvider : FakeProvider {
    using FakeProvider::FakeProvider;
    ~ReportingProvider() override { std::fputs("provider released\n", stderr); }
  };
  // The block runs in a child process. It drops its own database pointer before leaving, so only
  // the module's tables hold the objects. std::exit runs static destructors, which produce the
  // expected text; a failed step calls std::abort instead, which ends by signal and so misses exit
  // code 0.
  EXPECT_EXIT(
      {
        static Calls calls;
        RegisterProviderInit(kInfluxDBv1, [](const DBConf&, bool) -> Result<dbProviderHandlePtr> {
          return dbProviderHandlePtr(std::make_shared<ReportingProvider>(calls));
        });
        {
          if (!InitFromDBConf(DBConf{kInfluxDBv1, "fe-exit", "exit:1", "admin", "", "", ""})) std::abort();
          auto db = InitDatabase("fe-exit", false);
          if (!db || !(*db)->FindOrCreateCollection("c")) std::abort();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "provider released");
}

}  // namespace
}  // namespace tev::db::tsdb
