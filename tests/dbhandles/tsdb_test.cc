// The time-series handles over the file time-series store, checked against the time-series module
// used directly on the same database.
#include "dbfixture.h"

namespace tev::node::testing {
namespace {

namespace tsdb = tev::db::tsdb;
using tev::service::DBValue;
using tev::service::TSClock;
using tev::service::TSPointPtr;
using tev::service::TSQueryPtr;

// Points and queries that the node did not make.
class ForeignPoint final : public tev::service::TSPoint {
 public:
  // The setters drop their input, because these points are meant to be refused for their type,
  // whatever they hold.
  void AddField(const std::string&, const tev::service::TSSampleValue&) override {}
  void AddFields(const std::map<std::string, tev::service::TSSampleValue>&) override {}
  void AddTag(const std::string&, const std::string&) override {}
  void AddTags(const std::map<std::string, std::string>&) override {}
  void DeleteField(const std::string&) override {}
  void DeleteFields(const std::vector<std::string>&) override {}
  void DeleteTag(const std::string&) override {}
  void DeleteTags(const std::vector<std::string>&) override {}
  void ResetMeasurement() override {}
  void ResetRPName() override {}
  void ResetTime() override {}
  void SetMeasurement(const std::string&) override {}
  void SetRPName(const std::string&) override {}
  void SetTime(TSClock::time_point) override {}
};

// Accepts each setting and keeps none, so a refusal in the tests comes from the query's type and
// not from a bad value.
class ForeignQuery final : public tev::service::TSQuery {
 public:
  tev::service::Error AddTag(const std::string&, const tev::service::TSTagValue&) override { return {}; }
  tev::service::Error AddTags(const std::vector<std::string>&, const std::vector<tev::service::TSTagValue>&) override {
    return {};
  }
  tev::service::Error DeleteTag(const std::string&) override { return {}; }
  tev::service::Error DeleteTags(const std::vector<std::string>&) override { return {}; }
  tev::service::Error ResetRPName() override { return {}; }
  void ResetStart() override {}
  void ResetStep() override {}
  void ResetStop() override {}
  void SetDesc() override {}
  void SetField(const std::string&) override {}
  void SetLimit(std::uint64_t) override {}
  tev::service::Error SetPage(std::int64_t) override { return {}; }
  tev::service::Error SetRPName(const std::string&) override { return {}; }
  void SetStart(TSClock::time_point) override {}
  tev::service::Error SetStep(const std::string&) override { return {}; }
  void SetStop(TSClock::time_point) override {}
};

// Cuts off what is finer than a millisecond, which is the unit of the sample times the results are
// compared with: 1000.7 ms becomes 1000.
std::int64_t Millis(TSClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Holds two ways into the same stored collection: coll_ through the node's handles and module_
// through the time-series module. Tests act through the first and use the second as the reference.
class TSHandleTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db_ = OpenTS("metrics");
    ASSERT_TRUE(db_);
    auto coll = db_->FindOrCreateCollection("cpu", std::nullopt);
    ASSERT_TRUE(coll.has_value()) << coll.error().message();
    coll_ = *coll;
    // Has to name the database that OpenTS("metrics") opened above; if one name changes without
    // the other, the two ways no longer meet in the same data.
    auto moduleDB = tsdb::InitDatabase("testnoop_metrics", false);
    ASSERT_TRUE(moduleDB.has_value());
    auto moduleColl = (*moduleDB)->FindOrCreateCollection("cpu");
    ASSERT_TRUE(moduleColl.has_value());
    module_ = *moduleColl;
  }

  // Builds a point whose only remaining field is load: note is added and deleted again before any
  // write. The rack tag is the same for all, so series differ by host alone.
  TSPointPtr Point(const std::string& host, TSClock::time_point at, DBValue load) {
    auto p = coll_->NewPoint();
    p->AddTags({{"host", host}, {"rack", "r1"}});
    p->AddFields({{"load", load}, {"note", "x"}});
    p->DeleteField("note");
    p->SetTime(at);
    return p;
  }

  // Counts the points of a field over all series. A failed count is reported by the expectation
  // and then returned as 0; without that report it would look like an empty collection.
  std::uint64_t Count(const std::string& field) {
    auto q = coll_->NewQuery();
    q->SetField(field);
    auto n = coll_->CountDataPoints(q);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n.value_or(0);
  }

  std::shared_ptr<serviceTSDB> db_;
  tev::service::TSCollectionPtr coll_;
  tsdb::CollectionPtr module_;
  // Five minutes back, because the store refuses future timestamps; the offsets of a few seconds
  // used below still lie in the past. The fixture is built anew for each test, so the time is too.
  const TSClock::time_point t0_ = TSClock::now() - std::chrono::minutes(5);
};

TEST_F(TSHandleTest, WrittenPointsAreFoundAsTheModuleFindsThem) {
  ASSERT_TRUE(coll_->AddDataPoint(Point("a", t0_, 0.5)).ok());
  // After this the collection holds two points for host a (0.5 at t0_, 0.75 one second later) and
  // one for host b (7 at t0_), which the counts below rest on.
  ASSERT_TRUE(coll_->AddDataPoints({Point("b", t0_, 7), Point("a", t0_ + std::chrono::seconds(1), 0.75)}).ok());

  auto q = coll_->NewQuery();
  q->SetField("load");
  ASSERT_TRUE(q->AddTag("host", std::string("a")).ok());
  // The window reaches one second before the first point of host a and one second past its second,
  // so the result does not depend on how the store treats the bounds.
  q->SetStart(t0_ - std::chrono::seconds(1));
  q->SetStop(t0_ + std::chrono::seconds(2));
  auto found = coll_->FindDataPoints(q);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->Results.size(), 1u);
  const auto& matrix = found->Results.at("load");
  ASSERT_EQ(matrix.size(), 1u);
  const auto& series = matrix.begin()->second;
  EXPECT_EQ(series.Tags, (std::map<std::string, std::string>{{"host", "a"}, {"rack", "r1"}}));
  // Without SetDesc the samples are expected oldest first.
  EXPECT_EQ(series.Values, (std::vector<tev::service::TSSamplePoint>{
                               {Millis(t0_), 0.5}, {Millis(t0_ + std::chrono::seconds(1)), 0.75}}));

  // The same query straight through the module gives the same series.
  tsdb::Query mq = tsdb::NewQuery();
  // No time range is set here, yet the samples must match, since both points of host a lie inside
  // the window used above.
  mq.SetField("load");
  ASSERT_TRUE(mq.AddTag("host", std::string("a")));
  auto direct = module_->FindDataPoints(mq);
  ASSERT_TRUE(direct.has_value());
  // The module's answer goes through the conversion function the handles' result types need, so
  // both sides can be compared as the same type.
  auto converted = tsdbQueryResultToServiceTSQueryResult(*direct);
  ASSERT_EQ(converted.Results.at("load").size(), 1u);
  EXPECT_EQ(converted.Results.at("load").begin()->second.Values, series.Values);

  // Stores without tag patterns say so; the text comes through as the module gives it.
  auto regex = coll_->NewQuery();
  ASSERT_TRUE(regex->AddTag("host", std::string("^[ab]$")).ok());
  tsdb::Query mregex = tsdb::NewQuery();
  ASSERT_TRUE(mregex.AddTag("host", std::string("^[ab]$")));
  auto viaHandle = coll_->FindDataPointsWithRegex(regex);
  auto viaModule = module_->FindDataPointsWithRegex(mregex);
  // Success or failure must agree first. The message is read only after a failure, because a
  // successful result has no error to read.
  ASSERT_EQ(viaHandle.has_value(), viaModule.has_value());
  if (!viaModule) {
    EXPECT_EQ(viaHandle.error().message(), viaModule.error().message());
  }
  const std::string regexJson = R"({"TagNames":["host"],"TagValues":["."]})";
  auto regexFromJson = coll_->FindDataPointsWithRegexFromJson(regexJson);
  auto moduleFromJson = module_->FindDataPointsWithRegexFromJson(regexJson);
  ASSERT_EQ(regexFromJson.has_value(), moduleFromJson.has_value());
  if (!moduleFromJson) {
    EXPECT_EQ(regexFromJson.error().message(), moduleFromJson.error().message());
  }

  // A query with neither field nor tags is accepted for finding and returns everything stored: the
  // 2 under load are the series of hosts a and b, not points.
  auto all = coll_->FindDataPoints(coll_->NewQuery());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->Results.at("load").size(), 2u);

  // The JSON form pairs TagNames with TagValues by position, as AddTags does. Host b has one
  // point, hence one series and a count of 1.
  const std::string fromJson = R"({"Field":"load","TagNames":["host"],"TagValues":["b"]})";
  auto viaJson = coll_->FindDataPointsFromJson(fromJson);
  ASSERT_TRUE(viaJson.has_value()) << viaJson.error().message();
  EXPECT_EQ(viaJson->Results.at("load").size(), 1u);
  auto counted = coll_->CountDataPointsFromJson(fromJson);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(*counted, 1u);
  // Points this time, not series: two of host a plus one of host b.
  EXPECT_EQ(Count("load"), 3u);

  auto desc = coll_->NewQuery();
  desc->SetField("load");
  ASSERT_TRUE(desc->AddTags({"host"}, {std::vector<std::string>{"a"}}).ok());
  // Newest first with a limit of 1 leaves the 0.75 sample at one second after t0_. Had the order
  // been ignored, the 0.5 sample would have come first.
  desc->SetDesc();
  desc->SetLimit(1);
  auto newest = coll_->FindDataPoints(desc);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->Results.at("load").begin()->second.Values,
            (std::vector<tev::service::TSSamplePoint>{{Millis(t0_ + std::chrono::seconds(1)), 0.75}}));
}

TEST_F(TSHandleTest, ForeignPointsAndQueriesAreRefused) {
  const auto foreignPoint = std::make_shared<ForeignPoint>();
  // The second entry puts a valid point ahead of the foreign one, to see whether part of a batch
  // gets through. A null point is refused with the same text as a foreign one.
  const std::vector<std::string> pointRefusals = {
      coll_->AddDataPoint(foreignPoint).message(),
      coll_->AddDataPoints({Point("a", t0_, 1), foreignPoint}).message(),
      coll_->AddDataPoint(nullptr).message(),
      db_->AddDataPoint(foreignPoint, false).message(),
      db_->AddDataPoints({foreignPoint}, true).message(),
  };
  // The text between the two ends is left unchecked.
  for (const auto& err : pointRefusals) {
    EXPECT_THAT(err, StartsWith("shared.request.param_invalid "));
    EXPECT_THAT(err, EndsWith(": ts point not supported"));
  }
  // The valid point in the mixed batch has a load field, so a count of 0 means the whole batch was
  // checked before anything was written.
  EXPECT_EQ(Count("load"), 0u) << "a batch with a foreign point writes nothing";

  const TSQueryPtr foreignQuery = std::make_shared<ForeignQuery>();
  // The error is read without asking first whether there is one, so each of these five calls has
  // to fail.
  const std::vector<std::string> queryRefusals = {
      coll_->CountDataPoints(foreignQuery).error().message(),
      coll_->FindDataPoints(foreignQuery).error().message(),
      coll_->FindDataPointsWithRegex(foreignQuery).error().message(),
      coll_->FindPivotDataPoints(foreignQuery).error().message(),
      coll_->FindPivotDataPointsWithRegex(foreignQuery).error().message(),
  };
  for (const auto& err : queryRefusals) {
    EXPECT_THAT(err, StartsWith("shared.request.param_invalid "));
    EXPECT_THAT(err, EndsWith(": ts query not supported"));
  }
}

TEST_F(TSHandleTest, ModuleErrorsComeBackUnchanged) {
  // Generic because the module's results hold different value types. If the module succeeds, the
  // words "no error" make the comparison fail with a readable text.
  auto moduleErr = [](const auto& r) { return r ? std::string("no error") : r.error().message(); };
  tsdb::Query mq = tsdb::NewQuery();
  auto q = coll_->NewQuery();

  EXPECT_EQ(coll_->FindDataPointsBySyntax("select *").error().message(),
            moduleErr(module_->FindDataPointsBySyntax("select *")));
  EXPECT_EQ(coll_->FindInfluxv2PivotDataPoints("from()").error().message(),
            moduleErr(module_->FindInfluxv2PivotDataPoints("from()")));
  EXPECT_EQ(coll_->FindPivotDataPoints(q).error().message(), moduleErr(module_->FindPivotDataPoints(mq)));
  EXPECT_EQ(coll_->FindPivotDataPointsFromJson("{}").error().message(),
            moduleErr(module_->FindPivotDataPointsFromJson("{}")));
  EXPECT_EQ(coll_->FindPivotDataPointsWithRegexFromJson("{}").error().message(),
            moduleErr(module_->FindPivotDataPointsWithRegexFromJson("{}")));
  // Counting needs a field, while finding does without one.
  EXPECT_EQ(coll_->CountDataPoints(q).error().message(), "must specify a field");
  EXPECT_EQ(coll_->FindDataPointsFromJson("{bad").error().message(), moduleErr(module_->FindDataPointsFromJson("{bad")));

  // Query settings fail as the module's Query does.
  EXPECT_EQ(q->SetPage(-1).message(), "the value of page cannot be less than 0");
  EXPECT_EQ(q->DeleteTag("host").message(), "tag name(host) do not exist");
  EXPECT_EQ(q->SetStep("soon").message(), moduleErr(mq.SetStep("soon")));
  // The page is valid as a setting, so the setter accepts it; the file store turns it down when
  // the query runs. From here on q carries a page, so the checks that need a plain query come
  // earlier.
  ASSERT_TRUE(q->SetPage(1).ok());
  EXPECT_EQ(coll_->FindDataPoints(q).error().message(), "tsfileDB does not support data paging at this time");

  auto future = Point("a", TSClock::now() + std::chrono::hours(1), 1);
  // Only the beginning of the message is compared.
  EXPECT_THAT(coll_->AddDataPoint(future).message(), StartsWith("the timestamp cannot be a future time"));
}

TEST_F(TSHandleTest, DatabaseOperations) {
  // Database-level writes go to the collection named by the measurement.
  auto p = db_->NewPoint();
  p->SetMeasurement("cpu");
  p->AddField("load", 1);
  p->SetTime(t0_);
  // The same point is written twice with one timestamp, and the count of 2 shows that such
  // duplicates are both kept. Each time-limit flag is used once.
  ASSERT_TRUE(db_->AddDataPoint(p, true).ok());
  ASSERT_TRUE(db_->AddDataPoints({p}, false).ok());
  EXPECT_EQ(Count("load"), 2u);
  // Reuses the point under a measurement that has no collection yet: a database-level write does
  // not create one but fails.
  p->SetMeasurement("disk");
  EXPECT_EQ(db_->AddDataPoint(p, false).message(), "please init collection <disk> at first");

  tev::service::TSCollOptions options;
  options.TSFileDBOpts.Retention = 30;
  ASSERT_TRUE(db_->FindOrCreateCollection("disk", options).has_value());
  auto names = db_->ListCollections();
  ASSERT_TRUE(names.has_value());
  // Sorted so that the comparison does not depend on the order in which the store lists its
  // collections.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"cpu", "disk"}));
  ASSERT_TRUE(db_->DeleteCollection("disk").ok());
  EXPECT_EQ(*db_->ListCollections(), std::vector<std::string>{"cpu"});

  // The file store is expected to answer both policy operations with success; what it does with
  // the policies is not checked here.
  const std::vector<tev::service::TSRetentionPolicy> policies{{"7d", "1d", "week", 1, "cpu"}};
  EXPECT_TRUE(db_->AddRetentionPolicies(policies).ok());
  EXPECT_TRUE(db_->DeleteRetentionPolicies(policies).ok());
}

}  // namespace
}  // namespace tev::node::testing
