// The time-series handles over a scripted provider: what reaches the provider's tables (time-limit
// flags, converted options, policies, queries) and how its answers come back, for the operations
// the file store does not carry out.
#include "dbfixture.h"

namespace tev::node::testing {
namespace {

namespace tsdb = tev::db::tsdb;
using tev::service::DBValue;
using tev::service::TSClock;

// What the scripted provider saw, shared by all its handles.
struct Seen {
  // Held while a call line is appended or drained, and while SetUp clears the record.
  std::mutex mu;
  std::vector<std::string> calls;  // "<operation> timeout=<flag>"
  std::vector<tsdb::Point> points;
  std::optional<tsdb::CollOptions> options;
  // Describes the latest createCollection call. The options field cannot tell this alone, because
  // a call without options leaves an earlier value in place.
  bool optionsGiven = false;
  // Add and delete both replace this list instead of appending, so it holds what the last policy
  // call was given.
  std::vector<tsdb::RetentionPolicy> policies;
  // Set by countDataPoints and findDataPoints; the regex, pivot and syntax operations leave it as
  // it was.
  std::optional<tsdb::Query> query;

  void Call(const std::string& what, bool timeout) {
    std::lock_guard lock(mu);
    calls.push_back(what + " timeout=" + (timeout ? "true" : "false"));
  }
};

// One function-local instance serves every scripted handle and lives until the process ends, so
// records would leak from test to test if SetUp did not clear them.
Seen& seen() {
  static Seen s;
  return s;
}

// The two rows share no column but the time, and their values cover integer, text, floating-point
// and boolean, so a conversion that assumed equal columns or one value type would show.
tsdb::PivotQueryResult ScriptedRows() {
  return {{{{"_time", 1700000000000}, {"host", "a"}, {"load", 0.5}}, {{"_time", 1700000001000}, {"up", true}}}};
}

class ScriptedColl final : public tsdb::collectionHandle {
 public:
  Result<void> addDataPoint(tsdb::Point& p, bool t) override {
    seen().Call("coll.addDataPoint", t);
    p.SetRPName("stamped");  // a provider may complete the point
    // Recorded after the stamp, so points written through a collection carry the policy name in
    // the record, while ScriptedDB records them just as they arrived.
    seen().points.push_back(p);
    return {};
  }
  Result<void> addDataPoints(std::vector<tsdb::Point>& ps, bool t) override {
    seen().Call("coll.addDataPoints", t);
    for (auto& p : ps) p.SetRPName("stamped");
    seen().points.insert(seen().points.end(), ps.begin(), ps.end());
    return {};
  }
  Result<std::uint64_t> countDataPoints(const tsdb::Query& q, bool t) override {
    seen().Call("coll.countDataPoints", t);
    seen().query = q;
    return 42;
  }
  Result<tsdb::QueryResult> findDataPoints(const tsdb::Query& q, bool t) override {
    seen().Call("coll.findDataPoints", t);
    seen().query = q;
    tsdb::QueryResult r;
    // Keyed by field, then by the series' tags as JSON text. The values mix 0.5 with the integer 1
    // to exercise both number kinds.
    r.Results["load"][R"({"host":"a"})"] = {{{"host", "a"}}, {{1000, 0.5}, {2000, 1}}};
    return r;
  }
  Result<nlohmann::json> findDataPointsBySyntax(std::string_view statement, bool t) override {
    seen().Call("coll.findDataPointsBySyntax", t);
    // Both outer elements are pairs that begin with a string, so the JSON library builds an
    // object; the inner list is not made of such pairs and becomes an array. Echoing the statement
    // shows that the text arrived unchanged.
    return nlohmann::json{{"statement", statement}, {"series", {1, 2.5, "x"}}};
  }
  Result<tsdb::QueryResult> findDataPointsWithRegex(const tsdb::Query&, bool t) override {
    seen().Call("coll.findDataPointsWithRegex", t);
    return Fail("regex refused by the provider");
  }
  Result<tsdb::PivotQueryResult> findPivotDataPoints(const tsdb::Query&, bool t) override {
    seen().Call("coll.findPivotDataPoints", t);
    return ScriptedRows();
  }
  Result<tsdb::PivotQueryResult> findPivotDataPointsWithRegex(const tsdb::Query&, bool t) override {
    seen().Call("coll.findPivotDataPointsWithRegex", t);
    return Fail("pivot regex refused by the provider");
  }
  Result<tsdb::PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool t) override {
    seen().Call("coll.findPivotDataPointsWithSyntax", t);
    return ScriptedRows();
  }
};

// Unlike ScriptedColl it never changes a point. A policy name found on a point recorded here must
// therefore have been on the point before the write.
class ScriptedDB final : public tsdb::dbHandle {
 public:
  Result<void> addDataPoint(tsdb::Point& p, bool t) override {
    seen().Call("db.addDataPoint", t);
    seen().points.push_back(p);
    return {};
  }
  Result<void> addDataPoints(std::vector<tsdb::Point>& ps, bool t) override {
    seen().Call("db.addDataPoints", t);
    seen().points.insert(seen().points.end(), ps.begin(), ps.end());
    return {};
  }
  Result<void> addRetentionPolicies(const std::vector<tsdb::RetentionPolicy>& ps, bool t) override {
    seen().Call("db.addRetentionPolicies", t);
    seen().policies = ps;
    return {};
  }
  Result<tsdb::collectionHandlePtr> createCollection(const std::string&, const tsdb::CollOptions* options,
                                                     bool t) override {
    seen().Call("db.createCollection", t);
    seen().optionsGiven = options != nullptr;
    // Copied by value, so the record does not depend on how long the caller's options live.
    if (options) seen().options = *options;
    // The collection name is ignored and each call gets a fresh handle; that is enough because
    // ScriptedColl has no state of its own.
    return std::make_shared<ScriptedColl>();
  }
  Result<void> deleteCollection(const std::string&, bool t) override {
    seen().Call("db.deleteCollection", t);
    return {};
  }
  Result<void> deleteRetentionPolicies(const std::vector<tsdb::RetentionPolicy>& ps, bool t) override {
    seen().Call("db.deleteRetentionPolicies", t);
    seen().policies = ps;
    return {};
  }
  // This and the next operation answer with an empty success and record nothing, so a test cannot
  // see them in Calls().
  Result<tsdb::PivotQueryResult> findPivotDataPointsWithSyntax(std::string_view, bool) override { return {}; }
  Result<std::vector<tsdb::RetentionPolicy>> getRetentionPolicies(const std::string&, bool) override { return {}; }
};

class ScriptedProvider final : public tsdb::dbProviderHandle {
 public:
  // Any database name is accepted, and the handle is new each time; what the tests inspect is in
  // seen(), not in the handle.
  Result<tsdb::dbHandlePtr> ConnectDB(const std::string&, bool) override { return std::make_shared<ScriptedDB>(); }
  Result<void> DisConnectDB(bool) override { return {}; }
  Result<void> DropDB(const std::string&, bool) override { return {}; }
};

class ScriptedTSTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A server type that needs nothing but an address, played by the scripted provider.
    tsdb::RegisterProviderInit(tev::db::kInfluxDBv1, [](const tev::db::DBConf&, bool) -> Result<tsdb::dbProviderHandlePtr> {
      return std::make_shared<ScriptedProvider>();
    });
    // Must be the type registered just above, otherwise the scripted initializer is not the one
    // selected.
    conf_->DBs.TSDB.Provider = tev::db::kInfluxDBv1;
    conf_->DBs.TSDB.Url = "scripted:8086";
    Seen& s = seen();
    // Held until SetUp returns, so also while the database is opened. Nothing that opening reaches
    // in the scripted classes may record a call, since Seen::Call would wait for this same mutex;
    // ConnectDB therefore records nothing.
    std::lock_guard lock(s.mu);
    s.calls.clear();
    s.points.clear();
    s.options.reset();
    s.optionsGiven = false;
    s.policies.clear();
    s.query.reset();
    // The counter is raised first, so the names run scripted1, scripted2 and so on within one
    // process.
    db_ = OpenTS("scripted" + std::to_string(++serial_));
    ASSERT_TRUE(db_);
  }

  // Takes the lines and leaves the list empty, so a second call returns just what happened since
  // the first.
  std::vector<std::string> Calls() {
    std::lock_guard lock(seen().mu);
    return std::exchange(seen().calls, {});
  }

  std::shared_ptr<serviceTSDB> db_;
  static inline int serial_ = 0;  // the provider connection outlives a test: a database per test
};

// Four writes go through the four routes (database or collection, single or batch), then a fifth
// shows what the provider's change did to the caller's point.
TEST_F(ScriptedTSTest, WritesCarryTheRightTimeLimitFlag) {
  auto p = db_->NewPoint();
  p->SetMeasurement("cpu");
  p->AddTags({{"host", "a"}});
  p->AddField("load", 0.5);
  // The 123 ms part would be lost by any conversion that went through whole seconds.
  p->SetTime(TSClock::time_point(std::chrono::milliseconds(1700000000123)));
  ASSERT_TRUE(db_->AddDataPoint(p, true).ok());
  ASSERT_TRUE(db_->AddDataPoints({p}, false).ok());
  auto coll = db_->FindOrCreateCollection("cpu", std::nullopt);
  ASSERT_TRUE(coll.has_value());
  ASSERT_TRUE((*coll)->AddDataPoint(p).ok());
  // Despite its name this is a point, left without measurement, fields and time.
  auto q = (*coll)->NewPoint();
  ASSERT_TRUE((*coll)->AddDataPoints({q}).ok());
  // The whole list is compared, so an extra or reordered provider call fails here too.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"db.addDataPoint timeout=true", "db.addDataPoints timeout=false",
                                               "db.createCollection timeout=false", "coll.addDataPoint timeout=false",
                                               "coll.addDataPoints timeout=false"}))
      << "the caller's flag for database writes, the collection's (opened without one) for collection writes";

  // Order of the record: 0 is the single database write, 1 the database batch, 2 the single
  // collection write, 3 the collection batch holding the empty point.
  ASSERT_EQ(seen().points.size(), 4u);
  // Refers into the recorded vector. The write at the end of the test may reallocate it, so this
  // must not be used after that.
  const tsdb::Point& written = seen().points[0];
  EXPECT_EQ(written.Measurement, "cpu");
  EXPECT_EQ(written.Tags, (tsdb::Tags{{"host", "a"}}));
  EXPECT_EQ(written.Fields, (tsdb::Fields{{"load", 0.5}}));
  EXPECT_EQ(written.Timestamp.UnixMilli(), 1700000000123);
  EXPECT_TRUE(seen().points[3].Timestamp.IsZero()) << "an unset time stays unset for the store to stamp";
  EXPECT_FALSE(seen().optionsGiven) << "no options stay none";

  // What the store completed (here: the retention policy) stays with the plugin's point, batched
  // as well as single: writing it again shows it.
  ASSERT_TRUE(db_->AddDataPoint(q, false).ok());
  // ScriptedDB does not stamp, so the name can only come from the earlier collection batch having
  // written its change back into the caller's point.
  EXPECT_EQ(seen().points.back().RPName, "stamped");
}

TEST_F(ScriptedTSTest, OptionsPoliciesAndQueriesAreCopiedFieldByField) {
  tev::service::TSCollOptions options;
  // The values differ from one another, so two swapped members would be caught by the checks
  // below.
  options.MongoTsOpts = {"ts", {"a", "b"}, "meta", "seconds", "7d"};
  options.TSFileDBOpts.Retention = 30;
  auto coll = db_->FindOrCreateCollection("cpu", options);
  ASSERT_TRUE(coll.has_value());
  ASSERT_TRUE(seen().options.has_value());
  const tsdb::CollOptions& got = *seen().options;
  EXPECT_EQ(got.MongoTsOpts.TimeField, "ts");
  EXPECT_EQ(got.MongoTsOpts.Indexes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.MongoTsOpts.MetaField, "meta");
  EXPECT_EQ(got.MongoTsOpts.Granularity, "seconds");
  EXPECT_EQ(got.MongoTsOpts.Expired, "7d");
  EXPECT_EQ(got.TsFileDBOpts.Retention, 30);

  // One policy with every member filled and one with empty text in two of them, to show that empty
  // members do not stop the conversion.
  const std::vector<tev::service::TSRetentionPolicy> policies{{"7d", "1d", "week", 2, "cpu"}, {"1h", "", "hour", 1, ""}};
  ASSERT_TRUE(db_->AddRetentionPolicies(policies).ok());
  ASSERT_EQ(seen().policies.size(), 2u);
  const tsdb::RetentionPolicy week{"7d", "1d", "week", 2, "cpu"};
  EXPECT_EQ(seen().policies[0].String(), week.String());
  EXPECT_EQ(seen().policies[0].CollName, "cpu");
  EXPECT_EQ(seen().policies[1].Name, "hour");
  // The record is replaced by the delete: its size goes from 2 to 1, and index 0 is now the hour
  // policy.
  ASSERT_TRUE(db_->DeleteRetentionPolicies({policies[1]}).ok());
  ASSERT_EQ(seen().policies.size(), 1u);
  EXPECT_EQ(seen().policies[0].Duration, "1h");

  auto q = (*coll)->NewQuery();
  q->SetField("load");
  // Names and values pair up by position: host gets the single text "a", rack the list r1, r2.
  // This covers both forms a tag value takes here.
  ASSERT_TRUE(q->AddTags({"host", "rack"}, {std::string("a"), std::vector<std::string>{"r1", "r2"}}).ok());
  q->SetStart(TSClock::time_point(std::chrono::milliseconds(1000)));
  q->SetStop(TSClock::time_point(std::chrono::milliseconds(5000)));
  q->SetDesc();
  q->SetLimit(10);
  ASSERT_TRUE(q->SetPage(2).ok());
  ASSERT_TRUE(q->SetRPName("week").ok());
  // The answer is 42 whatever is asked; the call is made so that the provider records the
  // converted query.
  auto n = (*coll)->CountDataPoints(q);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 42u);
  ASSERT_TRUE(seen().query.has_value());
  const tsdb::Query& mq = *seen().query;
  EXPECT_EQ(mq.field, "load");
  EXPECT_EQ(mq.tagNames, (std::vector<std::string>{"host", "rack"}));
  EXPECT_EQ(mq.tagValues[1], tsdb::TagValue(std::vector<std::string>{"r1", "r2"}));
  // With both a start and a stop set, the range must be marked as closed on both sides.
  EXPECT_EQ(mq.timeRange.bitmap, tsdb::QueryRange);
  EXPECT_EQ(mq.timeRange.start.UnixMilli(), 1000);
  EXPECT_EQ(mq.timeRange.stop.UnixMilli(), 5000);
  EXPECT_TRUE(mq.desc);
  EXPECT_EQ(mq.limit, 10u);
  EXPECT_EQ(mq.page, 2);
  EXPECT_EQ(mq.rpName, "week");
}

TEST_F(ScriptedTSTest, AnswersComeBackConverted) {
  auto coll = db_->FindOrCreateCollection("cpu", std::nullopt);
  ASSERT_TRUE(coll.has_value());
  // Drops the line left by createCollection, so that the list compared at the end starts with the
  // first query.
  Calls();

  auto found = (*coll)->FindDataPoints((*coll)->NewQuery());
  ASSERT_TRUE(found.has_value());
  const auto& series = found->Results.at("load").at(R"({"host":"a"})");
  EXPECT_EQ(series.Tags, (std::map<std::string, std::string>{{"host", "a"}}));
  EXPECT_EQ(series.Values, (std::vector<tev::service::TSSamplePoint>{{1000, 0.5}, {2000, 1}}));

  const tev::service::TSPivotQueryResult rows{{{"_time", 1700000000000}, {"host", "a"}, {"load", 0.5}},
                                              {{"_time", 1700000001000}, {"up", true}}};
  // A failed call turns into an empty result, which differs from the two expected rows, so it
  // shows up as a plain mismatch.
  EXPECT_EQ((*coll)->FindPivotDataPoints((*coll)->NewQuery()).value_or(tev::service::TSPivotQueryResult{}), rows);
  EXPECT_EQ((*coll)->FindInfluxv2PivotDataPoints("from(bucket:\"b\")").value_or(tev::service::TSPivotQueryResult{}), rows);
  EXPECT_EQ((*coll)->FindPivotDataPointsFromJson("{}").value_or(tev::service::TSPivotQueryResult{}), rows) << "the JSON form reaches the query form";

  auto raw = (*coll)->FindDataPointsBySyntax("SELECT 1");
  ASSERT_TRUE(raw.has_value());
  // Numbers keep their kind and the mixed array its order on the way from the provider's JSON to
  // the plugin's value type.
  EXPECT_EQ(*raw, DBValue(DBValue::Object{{"statement", "SELECT 1"}, {"series", DBValue::Array{1, 2.5, "x"}}}));

  EXPECT_EQ((*coll)->FindDataPointsWithRegex((*coll)->NewQuery()).error().message(), "regex refused by the provider");
  EXPECT_EQ((*coll)->FindPivotDataPointsWithRegexFromJson("{}").error().message(),
            "pivot regex refused by the provider");
  EXPECT_EQ((*coll)->FindDataPointsFromJson(R"({"Limit":"x"})").has_value(), false)
      << "a JSON form the module cannot read fails before the provider";

  // Eight queries were made above but seven lines are expected: the unreadable JSON form leaves
  // none. The two pivot JSON forms appear under the operation they were turned into.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "coll.findDataPoints timeout=false", "coll.findPivotDataPoints timeout=false",
                         "coll.findPivotDataPointsWithSyntax timeout=false", "coll.findPivotDataPoints timeout=false",
                         "coll.findDataPointsBySyntax timeout=false", "coll.findDataPointsWithRegex timeout=false",
                         "coll.findPivotDataPointsWithRegex timeout=false"}));
}

}  // namespace
}  // namespace tev::node::testing
