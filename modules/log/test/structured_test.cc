// The database-backed API and entity logs, on the file time-series store (under a fixed clock) and
// on a provider that records what it is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_support.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/tsfiledb.h"
#include "tev/log/log.h"
#include "tev/log/structured.h"

namespace tev::log {
namespace {

namespace tsdb = db::tsdb;
using db::DBConf;
using testing::TempRoot;

// 2024-05-01T12:00:30Z: "now" of the file store in these tests.
constexpr std::int64_t kNowMs = 1714564830000;
// Takes an age, not a time: At(5000) is five seconds before the fixed now, and a negative argument
// such as At(-60000) lies in the future.
TimePoint At(std::int64_t ms_before_now) { return TimePoint::FromUnixMilli(kNowMs - ms_before_now, tsdb::Zone::UTC()); }

// Given to the file store so that the fixed timestamps of the entries count as recent, and a
// future entry can be told apart, whatever the real date is.
class FixedClock : public tsdb::Clock {
 public:
  TimePoint Now() const override { return At(0); }
  tsdb::Zone LocalZone() const override { return tsdb::Zone::UTC(); }
};

// ---- a provider that records the collections opened and the queries run --------------------

struct Recorder {
  std::vector<std::string> calls;  // operation, collection
  std::vector<std::string> created;
  tsdb::CollOptions options;
  // Holds just the latest query; each recorded operation overwrites it, and writes leave an empty
  // one.
  tsdb::Query query;
  bool failCreate = false;
  bool failCount = false;
  // Assigning a fresh object also clears the failure switches, so a refusal set up in one test
  // does not carry over to the next.
  void Reset() { *this = Recorder(); }
};
// Global because the handles below are created inside the provider, out of the tests' reach; this
// is how a test reads what they saw and tells them to fail.
Recorder rec;

class RecordingColl : public tsdb::collectionHandle {
 public:
  explicit RecordingColl(std::string name) : name_(std::move(name)) {}
  Result<void> addDataPoint(tsdb::Point&, bool) override { return Note("addDataPoint"); }
  Result<void> addDataPoints(std::vector<tsdb::Point>&, bool) override { return Note("addDataPoints"); }
  Result<std::uint64_t> countDataPoints(const tsdb::Query& q, bool) override {
    // Noted before the failure check, so a refused count still shows up among the calls.
    Note("countDataPoints", q);
    if (rec.failCount) return Fail("count refused by backend");
    // A fixed answer, so the rate derived from it depends only on the time range asked: 90 visits
    // over 90 seconds give one per second.
    return 90;
  }
  Result<QueryResult> findDataPoints(const tsdb::Query& q, bool) override { return Found<QueryResult>("findDataPoints", q); }
  // Answers with an error instead of an empty result, so that a caller which wrongly ends up here
  // is noticed.
  Result<nlohmann::json> findDataPointsBySyntax(std::string_view, bool) override { return Fail("unused"); }
  Result<QueryResult> findDataPointsWithRegex(const tsdb::Query& q, bool) override {
    return Found<QueryResult>("findDataPointsWithRegex", q);
  }
  Result<PivotQueryResult> findPivotDataPoints(const tsdb::Query& q, bool) override {
    return Found<PivotQueryResult>("findPivotDataPoints", q);
  }
  Result<PivotQueryResult> findPivotDataPointsWithRegex(const tsdb::Query& q, bool) override {
    return Found<PivotQueryResult>("findPivotDataPointsWithRegex", q);
  }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override { return Fail("unused"); }

 private:
  // Stores "operation collection" as one string, which lets a test compare the whole sequence of
  // calls in a single expectation. The default argument serves the write operations, which have no
  // query.
  Result<void> Note(const std::string& op, const tsdb::Query& q = {}) {
    rec.calls.push_back(op + " " + name_);
    rec.query = q;
    return {};
  }
  template <class R>
  Result<R> Found(const std::string& op, const tsdb::Query& q) {
    // The result is default-constructed and holds no data; these tests look at the query, not at
    // the answer.
    Note(op, q);
    return R{};
  }
  std::string name_;
};

class RecordingDB : public tsdb::dbHandle {
 public:
  Result<void> addDataPoint(tsdb::Point&, bool) override { return {}; }
  Result<void> addDataPoints(std::vector<tsdb::Point>&, bool) override { return {}; }
  Result<void> addRetentionPolicies(const std::vector<tsdb::RetentionPolicy>&, bool) override { return {}; }
  Result<tsdb::collectionHandlePtr> createCollection(const std::string& name, const tsdb::CollOptions* options,
                                                     bool) override {
    // The refusal comes before the name is recorded, so the created list holds successful
    // creations only.
    if (rec.failCreate) return Fail("create refused");
    rec.created.push_back(name);
    // The options are copied into the recorder, where they can be read after this call has
    // returned.
    if (options != nullptr) rec.options = *options;
    return tsdb::collectionHandlePtr(std::make_shared<RecordingColl>(name));
  }
  Result<void> deleteCollection(const std::string&, bool) override { return {}; }
  Result<void> deleteRetentionPolicies(const std::vector<tsdb::RetentionPolicy>&, bool) override { return {}; }
  Result<PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override { return PivotQueryResult(); }
  Result<std::vector<tsdb::RetentionPolicy>> getRetentionPolicies(const std::string&, bool) override {
    return std::vector<tsdb::RetentionPolicy>{};
  }
};

class RecordingProvider : public tsdb::dbProviderHandle {
 public:
  Result<tsdb::dbHandlePtr> ConnectDB(const std::string&, bool) override {
    return tsdb::dbHandlePtr(std::make_shared<RecordingDB>());
  }
  Result<void> DisConnectDB(bool) override { return {}; }
  Result<void> DropDB(const std::string&, bool) override { return Fail("unimplemented"); }
};

// ---- fixture --------------------------------------------------------------------------------

TempRoot& Root() {
  // Built on first use and kept until the process ends, so the log files and databases of the
  // whole suite share one directory tree.
  static TempRoot root;
  return root;
}

// The tables this program's databases come from, with the providers the tests plug in.
tsdb::Registry& Tables() {
  // One registry for the whole program run, which means a database name used in two tests refers
  // to the same registration. Tests that need a fresh database therefore choose a name of their
  // own.
  static tsdb::Registry tables;
  return tables;
}

class StructuredLogTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test. It enables structured logging for the logger named "audit"
  // and leaves the default logger alone, which the test of the default logger depends on for its
  // first round of checks.
  static void SetUpTestSuite() {
    Tables().RegisterProviderInit(db::kTsFileDB, [](const DBConf& conf, bool) -> Result<tsdb::dbProviderHandlePtr> {
      // The factory yields its own result type, so the error or the pointer is passed on by hand
      // into the result type the registry expects.
      auto p = tsdb::NewTsFileDBProvider(conf, std::make_shared<FixedClock>(), std::chrono::hours(1));
      if (!p) return Fail(p.error());
      return tsdb::dbProviderHandlePtr(*p);
    });
    // The recorder stands in for a server provider under "prometheus".
    Tables().RegisterProviderInit(db::kPrometheus, [](const DBConf&, bool) -> Result<tsdb::dbProviderHandlePtr> {
      return tsdb::dbProviderHandlePtr(std::make_shared<RecordingProvider>());
    });
    // This is the real provider, used by the last test, which runs only when a server is
    // configured.
    Tables().RegisterProviderInit(db::kInfluxDBv1, tsdb::NewInfluxDBv1Provider);
    LoggerConfig conf;
    conf.LoggerName = "audit";
    conf.StructuredEnable = true;
    const std::string dir = (Root().path / "logs").string();
    conf.Aconf.LogFile = dir + "/a.log";
    conf.Econf.LogFile = dir + "/e.log";
    conf.Pconf.LogFile = dir + "/p.log";
    conf.Rconf.LogFile = dir + "/r.log";
    ASSERT_TRUE(Init(conf));
  }

  // The recorder is cleared before each test because it is shared; the logger is looked up again
  // by name rather than kept from the suite's setup.
  void SetUp() override {
    rec.Reset();
    auto logger = GetLogger("audit");
    ASSERT_TRUE(logger);
    logger_ = *logger;
  }

  // A database of its own per test on the file store.
  tsdb::DatabasePtr FileDB() {
    // Naming the database after the running test keeps entries apart although the tests share one
    // directory: the counts below would be wrong if they saw another test's entries.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    DBConf conf{db::kTsFileDB, name, (Root().path / "ts").string()};
    EXPECT_TRUE(Tables().InitFromDBConf(conf));
    auto db = Tables().InitDatabase(name, false);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }

  static tsdb::DatabasePtr RecordingDatabase() {
    // The address is never contacted, since the recording provider ignores its configuration. The
    // database name is the same on each call, so collections opened by one test may already exist
    // for the next.
    DBConf conf{db::kPrometheus, "recorded", "localhost:9090"};
    EXPECT_TRUE(Tables().InitFromDBConf(conf));
    auto db = Tables().InitDatabase("recorded", false);
    EXPECT_TRUE(db) << db.error().message();
    return *db;
  }

  std::shared_ptr<Logger> logger_;
};

// Builds an entry with fixed values apart from age, account and API name. The tests rely on
// Success being "true" and CallerName being "tevsncli"; the empty strings are deliberate, as empty
// fields must be stored too.
APILogWritePara ApiEntry(std::int64_t ms_before_now, std::string account, std::string api = "StartService") {
  return {At(ms_before_now), {std::move(api), std::move(account), "svc-a"}, {"true", "", "tevsncli", "10.0.0.7", ""}};
}

// The values of `field` in the series of `result`, oldest first, with the series' account tag.
std::vector<std::string> Values(const QueryResult& result, const std::string& field) {
  // A field missing from the result gives an empty list, not an error.
  std::vector<std::string> out;
  auto it = result.Results.find(field);
  if (it == result.Results.end()) return out;
  // Samples are in time order within one series only. Series follow one another in the container's
  // order, so a caller expecting several accounts sorts the list or checks just its size.
  for (const auto& [key, samples] : it->second) {
    for (const auto& p : samples.Values) out.push_back(samples.Tags.at("Account") + ":" + p.Value.get<std::string>());
  }
  return out;
}

// ---- disabled loggers -----------------------------------------------------------------------

TEST_F(StructuredLogTest, DefaultLoggerRefusesUntilInitEnablesIt) {
  auto db = FileDB();
  const std::string write = "log write failed, db for logger is not successfully init or not enabled";
  const std::string query = "log query failed, db for logger is not successfully init or not enabled";
  // The free functions act on the default logger. The check is wrapped in a lambda because it must
  // hold twice, before the logger is enabled and after it is disabled, and the trace tells which
  // round failed.
  auto checkAll = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(Write().A(*db, {}, ApiEntry(0, "ops")).error().message(), write);
    EXPECT_EQ(Write().E(*db, {}, EntityLogWritePara{}).error().message(), write);
    EXPECT_EQ(Write().As(*db, {}, {}).error().message(), write);  // even with nothing to write
    EXPECT_EQ(Write().Es(*db, {}, {EntityLogWritePara{}}).error().message(), write);
    EXPECT_EQ(Find().A(*db, {}, APILogFindPara{}).error().message(), query);
    EXPECT_EQ(ComplexFind().E(*db, {}, EntityLogComplexFindPara{}).error().message(), query);
    EXPECT_EQ(PivotFind().A(*db, {}, APILogFindPara{}).error().message(), query);
    EXPECT_EQ(ComplexPivotFind().A(*db, {}, APILogComplexFindPara{}).error().message(), query);
    EXPECT_EQ(Count().E(*db, {}, EntityLogCountPara{}).error().message(), query);
    EXPECT_EQ(ComplexCount().A(*db, {}, APILogComplexCountPara{}).error().message(), query);
  };
  checkAll("before any Init");

  // No logger name is set, so this configures the default logger, the one the free functions use.
  LoggerConfig conf;
  conf.StructuredEnable = true;
  conf.Rconf.LogFile = (Root().path / "logs/default_r.log").string();
  ASSERT_TRUE(Init(conf));
  // This success shows that the refusals came from the disabled state and not from the database or
  // the entry.
  EXPECT_TRUE(Write().A(*db, {}, ApiEntry(0, "ops")));
  conf.StructuredEnable = false;
  ASSERT_TRUE(Init(conf));
  checkAll("after an Init that disabled it again");
}

// ---- the file store -------------------------------------------------------------------------

TEST_F(StructuredLogTest, WritesAndFindsApiEntriesOnTheFileStore) {
  auto db = FileDB();
  ASSERT_TRUE(logger_->Write().A(*db, {}, ApiEntry(5000, "ops")));
  // Together with the single write above, the batch leaves four entries aged 2 to 5 seconds: two
  // for "ops" and one each for "dev" and "audit". The expectations below count on that split.
  ASSERT_TRUE(logger_->Write().As(*db, {}, {ApiEntry(4000, "dev"), ApiEntry(3000, "ops", "StopService"),
                                            ApiEntry(2000, "audit")}));

  APILogFindPara all;
  // The window covers the last ten seconds, so the time range excludes none of the entries and the
  // tags alone decide what is found.
  all.StartTime = At(10000);
  all.StopTime = At(0);
  all.Field = "CallerName";
  auto found = logger_->Find().A(*db, {}, all);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Results.size(), 1u);  // only the field asked for
  EXPECT_EQ(Values(*found, "CallerName").size(), 4u);

  APILogFindPara ops = all;
  ops.Tags.Account = "ops";
  found = logger_->Find().A(*db, {}, ops);
  ASSERT_TRUE(found);
  EXPECT_EQ(Values(*found, "CallerName"), (std::vector<std::string>{"ops:tevsncli", "ops:tevsncli"}));

  ops.Tags.ApiName = "StopService";  // conditions combine
  found = logger_->Find().A(*db, {}, ops);
  ASSERT_TRUE(found);
  EXPECT_EQ(Values(*found, "CallerName"), (std::vector<std::string>{"ops:tevsncli"}));

  APILogComplexFindPara either;
  either.StartTime = At(10000);
  either.StopTime = At(0);
  either.Field = "Success";
  // Values listed for one tag are alternatives: an entry matches if its account is any of them.
  // "nobody" has no entries and must neither fail the query nor add a series.
  either.Tags.Account = {"dev", "audit", "nobody"};
  found = logger_->ComplexFind().A(*db, {}, either);
  ASSERT_TRUE(found);
  auto values = Values(*found, "Success");
  // Sorted because the two accounts are separate series, whose relative order is not what is being
  // tested.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"audit:true", "dev:true"}));

  // Every field of the entry is stored, empty ones included.
  all.Field.clear();
  found = logger_->Find().A(*db, {}, all);
  ASSERT_TRUE(found);
  std::vector<std::string> fields;
  // The names are compared without sorting, so this also expects the results to be iterated in
  // alphabetical order of field name.
  for (const auto& [field, matrix] : found->Results) fields.push_back(field);
  EXPECT_EQ(fields, (std::vector<std::string>{"CallerIP", "CallerName", "ErrInfo", "Reserved", "Success"}));
}

TEST_F(StructuredLogTest, EntityEntriesGoToTheirOwnCollection) {
  auto db = FileDB();
  EntityLogWritePara e{At(1000), {"admin", "user", "delete", "svc-a", "service", "", "false"}, {"denied", ""}};
  ASSERT_TRUE(logger_->Write().E(*db, {}, e));
  // An empty batch succeeds and must add nothing; the single series with a single value checked
  // below confirms it.
  EXPECT_TRUE(logger_->Write().Es(*db, {}, {}));

  EntityLogFindPara para;
  para.StartTime = At(5000);
  para.StopTime = At(0);
  para.Tags.Operation = "delete";
  para.Field = "ErrInfo";
  auto found = logger_->Find().E(*db, {}, para);
  ASSERT_TRUE(found) << found.error().message();
  const auto& matrix = found->Results.at("ErrInfo");
  // Must hold before begin() is dereferenced on the next line.
  ASSERT_EQ(matrix.size(), 1u);
  const tsdb::Samples& s = matrix.begin()->second;
  EXPECT_EQ(s.Tags.at("Subject"), "admin");
  EXPECT_EQ(s.Tags.at("Success"), "false");
  ASSERT_EQ(s.Values.size(), 1u);
  EXPECT_EQ(s.Values[0].Value.get<std::string>(), "denied");
  // The entry's own timestamp comes back to the millisecond, not the time of the write.
  EXPECT_EQ(s.Values[0].Timestamp, kNowMs - 1000);

  // Listed before the API query further down, so the answer reflects the entity calls alone.
  auto names = db->ListCollections();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"EntityColl"});

  APILogFindPara api;
  api.StartTime = At(5000);
  api.StopTime = At(0);
  found = logger_->Find().A(*db, {}, api);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Results.empty());  // nothing of it in the API collection
}

TEST_F(StructuredLogTest, CountsGiveVisitsAndRates) {
  auto db = FileDB();
  // 7200 entries in the last hour, one every half second, alternating between two accounts.
  std::vector<APILogWritePara> entries;
  // The ages run from 3600000 ms for i = 0 down to 500 ms for i = 7199. Even entries belong to
  // "ops" and odd ones to "dev", 3600 each.
  for (int i = 0; i < 7200; ++i) entries.push_back(ApiEntry(3600000 - 500 * i, i % 2 ? "dev" : "ops"));
  ASSERT_TRUE(logger_->Write().As(*db, {}, entries));

  struct Case {
    const char* name;
    std::int64_t from, to;  // ms before now
    std::string account;
    std::uint64_t visits;
    double perSecond;
  };
  // Rates are visits divided by the length of the range. The last minute holds entries 7080 to
  // 7199, so 120 / 60 = 2 per second, and entry 7080 sits exactly on the start, which must be
  // included. In the first half hour, entry 3600 sits exactly on the stop but belongs to "ops", so
  // the 1800 of "dev" do not depend on how that end is treated. A backwards range gives zero
  // visits and zero rates instead of an error.
  const Case cases[] = {
      {"the hour", 3600000, 0, "", 7200, 2},
      {"one account", 3600000, 0, "ops", 3600, 1},
      {"the last minute", 60000, 0, "", 120, 2},
      {"the first half hour", 3600000, 1800000, "dev", 1800, 1},
      {"start after stop", 0, 3600000, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    APILogCountPara para;
    para.StartTime = At(c.from);
    para.StopTime = At(c.to);
    para.Tags.Account = c.account;
    auto stat = logger_->Count().A(*db, {}, para);
    ASSERT_TRUE(stat) << stat.error().message();
    EXPECT_EQ(stat->TotalVisits, c.visits);
    EXPECT_DOUBLE_EQ(stat->Frequency.VisitsPerSecond, c.perSecond);
    EXPECT_DOUBLE_EQ(stat->Frequency.VisitsPerMinute, c.perSecond * 60);
    EXPECT_DOUBLE_EQ(stat->Frequency.VisitsPerHour, c.perSecond * 3600);
  }

  APILogComplexCountPara both;
  both.StartTime = At(3600000);
  both.StopTime = At(0);
  // Two accounts on one tag add up, 3600 + 3600, to the same total as asking for no account at
  // all.
  both.Tags.Account = {"ops", "dev"};
  auto complex = logger_->ComplexCount().A(*db, {}, both);
  ASSERT_TRUE(complex);
  EXPECT_EQ(complex->TotalVisits, 7200u);

  APILogCountPara instant;
  // A range of zero length still succeeds, but dividing by zero seconds gives no finite rate. The
  // check accepts infinity as well as NaN. This differs from the backwards range above, whose
  // rates are 0.
  instant.StartTime = instant.StopTime = At(0);
  auto zero = logger_->Count().A(*db, {}, instant);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(std::isfinite(zero->Frequency.VisitsPerSecond));
  EXPECT_FALSE(std::isfinite(zero->Frequency.VisitsPerHour));
}

TEST_F(StructuredLogTest, FileStoreLimitsPassThrough) {
  auto db = FileDB();
  ASSERT_TRUE(logger_->Write().As(*db, {}, {ApiEntry(4000, "ops"), ApiEntry(3000, "ops"), ApiEntry(2000, "ops")}));
  APILogFindPara para;
  para.StartTime = At(10000);
  para.StopTime = At(0);
  para.Field = "Success";

  // A negative page number reads the first page.
  APILogFindPara firstPage = para;
  firstPage.WithPage = true;
  // Three entries exist, so a page of two shows that the limit is applied, and the timestamps show
  // that the page holds the oldest ones.
  firstPage.PageSize = 2;
  firstPage.PageNumber = -1;
  auto found = logger_->Find().A(*db, {}, firstPage);
  ASSERT_TRUE(found) << found.error().message();
  const tsdb::Samples& s = found->Results.at("Success").begin()->second;
  ASSERT_EQ(s.Values.size(), 2u);
  EXPECT_EQ(s.Values[0].Timestamp, kNowMs - 4000);
  EXPECT_EQ(s.Values[1].Timestamp, kNowMs - 3000);

  // What the file store does not offer comes back with its own message.
  APILogFindPara paged = firstPage;
  // Differs from the accepted query only in the page number: it is asking for a later page that
  // the file store turns down, not setting a page size.
  paged.PageNumber = 1;
  EXPECT_EQ(logger_->Find().A(*db, {}, paged).error().message(), "tsfileDB does not support data paging at this time");
  APILogFindPara regex = para;
  regex.WithRegex = true;
  EXPECT_EQ(logger_->Find().A(*db, {}, regex).error().message(), "tsfiledb does not support fuzzy query");
  EXPECT_EQ(logger_->PivotFind().A(*db, {}, para).error().message(), "data pivot is not supported");
  EXPECT_EQ(logger_->ComplexPivotFind().E(*db, {}, EntityLogComplexFindPara{}).error().message(),
            "data pivot is not supported");

  // A future entry is refused by the store.
  auto future = logger_->Write().A(*db, {}, ApiEntry(-60000, "ops"));
  ASSERT_FALSE(future);
  // Looks for a fragment only, so text around it in the message does not matter.
  EXPECT_NE(future.error().message().find("the timestamp cannot be a future time"), std::string::npos);
}

// ---- what the database is asked -------------------------------------------------------------

TEST_F(StructuredLogTest, QueriesCarryTagsInOrderPagingAndField) {
  auto db = RecordingDatabase();
  EntityLogFindPara entity;
  entity.StartTime = At(60000);
  entity.StopTime = At(0);
  // Success is set first here but comes last in the query: the order is fixed by the logger, not
  // by the caller's assignments.
  entity.Tags.Success = "true";
  entity.Tags.Subject = "admin";
  entity.Tags.Object = "svc-a";
  entity.Field = "ErrInfo";
  entity.WithPage = true;
  entity.PageSize = 50;
  entity.PageNumber = 2;
  ASSERT_TRUE(logger_->Find().E(*db, {}, entity));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"findDataPoints EntityColl"});
  const tsdb::Query& q = rec.query;
  // Names and values are parallel lists, matched by position, and tags left empty appear in
  // neither.
  EXPECT_EQ(q.tagNames, (std::vector<std::string>{"Subject", "Object", "Success"}));
  EXPECT_EQ(q.tagValues, (std::vector<tsdb::TagValue>{"admin", "svc-a", "true"}));
  EXPECT_EQ(q.field, "ErrInfo");
  EXPECT_EQ(q.limit, 50u);  // points 100 to 149
  EXPECT_EQ(q.page, 2);
  EXPECT_EQ(q.timeRange.bitmap, tsdb::QueryRange);
  EXPECT_EQ(q.timeRange.start.UnixMilli(), kNowMs - 60000);
  EXPECT_EQ(q.timeRange.stop.UnixMilli(), kNowMs);

  struct Case {
    const char* name;
    std::int64_t size, number;
    bool withPage;
    std::uint64_t limit;
    std::int64_t page;
  };
  // A page of -1 means no page was chosen, while 0 is a real first page. A page size of 0 switches
  // paging off even when it is asked for. A negative page number keeps the limit and becomes -1
  // whatever its size, as -3 does here.
  const Case paging[] = {
      {"no paging asked", 50, 2, false, 0, -1},
      {"page size 0", 0, 2, true, 0, -1},
      {"negative page number", 10, -3, true, 10, -1},
      {"first page", 10, 0, true, 10, 0},
  };
  for (const auto& c : paging) {
    APILogFindPara api;
    api.Tags.Account = "ops";
    api.WithPage = c.withPage;
    api.PageSize = c.size;
    api.PageNumber = c.number;
    ASSERT_TRUE(logger_->Find().A(*db, {}, api)) << c.name;
    EXPECT_EQ(rec.query.limit, c.limit) << c.name;
    EXPECT_EQ(rec.query.page, c.page) << c.name;
    EXPECT_EQ(rec.query.tagNames, std::vector<std::string>{"Account"}) << c.name;  // only the tag set
    EXPECT_EQ(rec.query.field, "") << c.name;
  }

  APILogComplexFindPara complex;
  // Entity is set before ApiName to show again that the order is the logger's own. In the complex
  // form a tag's value is a list even when it has one element, as with "StartService".
  complex.Tags.Entity = {"svc-a", "svc-b"};
  complex.Tags.ApiName = {"StartService"};
  complex.WithRegex = true;
  ASSERT_TRUE(logger_->ComplexPivotFind().A(*db, {}, complex));
  // Only the last call is checked, because those of the earlier finds in this test are still in
  // the list.
  EXPECT_EQ(rec.calls.back(), "findPivotDataPointsWithRegex APIColl");
  EXPECT_EQ(rec.query.tagNames, (std::vector<std::string>{"ApiName", "Entity"}));
  EXPECT_EQ(rec.query.tagValues, (std::vector<tsdb::TagValue>{std::vector<std::string>{"StartService"},
                                                              std::vector<std::string>{"svc-a", "svc-b"}}));
}

TEST_F(StructuredLogTest, EachFormReachesItsOperation) {
  auto db = RecordingDatabase();
  APILogFindPara plain;
  // The regex switch and the pivot form are independent: together they select one of four find
  // operations, and the letter, A or E, selects the collection.
  APILogFindPara regex;
  regex.WithRegex = true;
  ASSERT_TRUE(logger_->Find().A(*db, {}, regex));
  ASSERT_TRUE(logger_->PivotFind().A(*db, {}, plain));
  EntityLogFindPara entityRegex;
  entityRegex.WithRegex = true;
  EntityLogComplexFindPara complexRegex;
  complexRegex.WithRegex = true;
  ASSERT_TRUE(logger_->PivotFind().E(*db, {}, entityRegex));
  ASSERT_TRUE(logger_->ComplexFind().E(*db, {}, complexRegex));
  ASSERT_TRUE(logger_->ComplexPivotFind().E(*db, {}, EntityLogComplexFindPara{}));
  ASSERT_TRUE(logger_->Write().As(*db, {}, {ApiEntry(0, "ops"), ApiEntry(0, "dev")}));
  // Comparing the complete list also rules out extra calls. In particular the batch of two entries
  // reaches the database as one addDataPoints, not as two single writes.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "findDataPointsWithRegex APIColl",
                           "findPivotDataPoints APIColl",
                           "findPivotDataPointsWithRegex EntityColl",
                           "findDataPointsWithRegex EntityColl",
                           "findPivotDataPoints EntityColl",
                           "addDataPoints APIColl",
                       }));

  // Counts read the "Reserved" field with the tag conditions, without paging.
  EntityLogComplexCountPara count;
  // The range is 90 seconds and the recorder answers 90 visits, so the rates work out to 1 per
  // second and 3600 per hour.
  count.StartTime = At(90000);
  count.StopTime = At(0);
  count.Tags.Data = {"x"};
  auto stat = logger_->ComplexCount().E(*db, {}, count);
  ASSERT_TRUE(stat);
  EXPECT_EQ(rec.calls.back(), "countDataPoints EntityColl");
  EXPECT_EQ(rec.query.field, "Reserved");
  EXPECT_EQ(rec.query.tagNames, std::vector<std::string>{"Data"});
  EXPECT_EQ(rec.query.limit, 0u);
  EXPECT_EQ(rec.query.page, -1);
  EXPECT_EQ(stat->TotalVisits, 90u);
  EXPECT_DOUBLE_EQ(stat->Frequency.VisitsPerSecond, 1);
  EXPECT_DOUBLE_EQ(stat->Frequency.VisitsPerHour, 3600);

  // The backend's message must come through unchanged, without the prefix that a failed collection
  // creation gets.
  rec.failCount = true;
  EXPECT_EQ(logger_->Count().A(*db, {}, APILogCountPara{}).error().message(), "count refused by backend");
}

TEST_F(StructuredLogTest, CollectionsAreCreatedWithTheLogOptions) {
  // A database of its own, so that the collections are created here and not found from before.
  DBConf conf{db::kPrometheus, "fresh", "localhost:9091"};
  ASSERT_TRUE(Tables().InitFromDBConf(conf));
  auto db = Tables().InitDatabase("fresh", false);
  ASSERT_TRUE(db);

  // The switch stays on for the next few calls. An attempt to create a collection among them would
  // return an error, so their success is the proof that nothing was opened.
  rec.failCreate = true;
  auto refused = logger_->Write().A(**db, {}, ApiEntry(0, "ops"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connect logDB failed,please check your logDB config: create refused");
  EXPECT_TRUE(logger_->Write().As(**db, {}, {}));  // nothing to write: nothing opened
  APILogFindPara backwards;
  backwards.StartTime = At(0);
  // The stop lies one second before the start.
  backwards.StopTime = At(1000);
  auto empty = logger_->Find().A(**db, {}, backwards);
  ASSERT_TRUE(empty);  // a backwards range reads nothing and opens nothing
  EXPECT_TRUE(empty->Results.empty());
  EXPECT_TRUE(rec.created.empty());

  rec.failCreate = false;
  // The second argument lists the tags to index and has to arrive, in this order, in the options
  // of the collection created by this first write.
  ASSERT_TRUE(logger_->Write().E(**db, {"Subject", "Operation"}, EntityLogWritePara{}));
  EXPECT_EQ(rec.created, std::vector<std::string>{"EntityColl"});
  const tsdb::CollOptions& o = rec.options;
  // Options for more than one kind of store are filled in together, whichever provider the
  // database runs on; here the recorder receives them all.
  EXPECT_EQ(o.MongoTsOpts.TimeField, "timestamp");
  EXPECT_EQ(o.MongoTsOpts.MetaField, "metadata");
  EXPECT_EQ(o.MongoTsOpts.Granularity, "seconds");
  EXPECT_EQ(o.MongoTsOpts.Expired, "");
  EXPECT_EQ(o.MongoTsOpts.Indexes, (std::vector<std::string>{"Subject", "Operation"}));
  EXPECT_EQ(o.TsFileDBOpts.Retention, 60);
}

// ---- an InfluxDB 1.x server ------------------------------------------------------------------

TEST_F(StructuredLogTest, InfluxDB1Server) {
  const char* url = std::getenv("TEV_TEST_INFLUXDB1_URL");
  // An empty variable counts as unset. The test is skipped rather than failed, so the suite can
  // run on machines without a server.
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TEV_TEST_INFLUXDB1_URL is not set: no InfluxDB 1.x server to test against";
  std::string address = url;
  // The configuration takes the address without a scheme. With "http" the separator is found at
  // position 4, so the first 7 characters are removed; an address without a scheme is left as it
  // is.
  if (auto scheme = address.find("://"); scheme != std::string::npos) address.erase(0, scheme + 3);
  DBConf conf{db::kInfluxDBv1, "tev_audit_test", address};
  ASSERT_TRUE(Tables().InitFromDBConf(conf));
  auto db = Tables().InitDatabase("tev_audit_test", true);
  ASSERT_TRUE(db) << db.error().message();

  // Entries of the last seconds under an account of this run only.
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The database on the server may outlive this run, so the account carries the current time in
  // milliseconds and the queries below see only entries written under it.
  const std::string account = "run" + std::to_string(nowMs);
  std::vector<APILogWritePara> entries;
  for (int i = 0; i < 3; ++i) {
    auto e = ApiEntry(0, account);
    // Replaces the fixed 2024 time with real ones, 3, 2 and 1 seconds ago. They must differ:
    // InfluxDB treats points with the same measurement, tags and timestamp as one, and the count
    // would then fall short of 3.
    e.Timestamp = TimePoint::FromUnixMilli(nowMs - 3000 + 1000 * i, tsdb::Zone::UTC());
    entries.push_back(e);
  }
  ASSERT_TRUE(logger_->Write().As(**db, {}, entries));

  APILogFindPara find;
  // From 10 seconds before to 1 second after the time taken above, a range of 11 seconds that
  // covers the three entries.
  find.StartTime = TimePoint::FromUnixMilli(nowMs - 10000, tsdb::Zone::UTC());
  find.StopTime = TimePoint::FromUnixMilli(nowMs + 1000, tsdb::Zone::UTC());
  find.Tags.Account = account;
  find.Field = "CallerName";
  auto found = logger_->Find().A(**db, {}, find);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(Values(*found, "CallerName").size(), 3u);

  APILogCountPara count;
  count.StartTime = find.StartTime;
  count.StopTime = find.StopTime;
  count.Tags.Account = account;
  auto stat = logger_->Count().A(**db, {}, count);
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_EQ(stat->TotalVisits, 3u);
  // Three visits over those 11 seconds, about 0.27 per second; the tolerance allows for
  // floating-point rounding.
  EXPECT_NEAR(stat->Frequency.VisitsPerSecond, 3.0 / 11, 1e-9);
}

}  // namespace
}  // namespace tev::log
