#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_clock.h"
#include "tev/db/tsdb/tsdb.h"
#include "tev/db/tsdb/tsfiledb.h"
#include "tev/util/atomic_file.h"

namespace tev::db::tsdb {
namespace {

namespace fs = std::filesystem;
using testing::At;
using testing::FakeClock;

// Binary mode keeps the comparison byte-exact. A file that cannot be opened yields an empty
// string, so a missing file shows up as a content mismatch rather than an exception.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Success becomes "<ok>", so comparing with an expected message also fails, readably, when a call
// that should be refused goes through.
std::string ErrText(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

// Tests keep the result in a named variable because addDataPoint may write to the point it is
// given. A test that needs a point without a time has to start from NewPoint instead.
Point P(TimePoint t, Tags tags, Fields fields) {
  Point p = NewPoint();
  p.SetTime(std::move(t));
  p.AddTags(tags);
  p.AddFields(fields);
  return p;
}

// A store over a temporary root with a clock the test moves: database "db", collections on demand.
class Store : public ::testing::Test {
 protected:
  // Process id plus test name keep concurrently running tests apart, and the removal clears what
  // an earlier process with the same id may have left. The clock has to exist before Open, which
  // hands it to the provider.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tsfiledb-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    clock_ = std::make_shared<FakeClock>(At(3600));  // 10:07 UTC on 2024-03-15
    Open();
  }
  // Handles are let go from the collections outward, and the tree is removed only once the fixture
  // holds none of them.
  void TearDown() override {
    colls_.clear();
    db_.reset();
    provider_.reset();
    fs::remove_all(root_);
  }
  // Reads root_ and clock_ but changes neither, so a second call reopens the same data at the same
  // time. A failed assertion returns early and leaves db_ empty.
  void Open() {
    DBConf conf{kTsFileDB, "db", root_.string(), "", "", "", ""};
    auto p = NewTsFileDBProvider(conf, clock_);
    ASSERT_TRUE(p) << ErrText(p);
    provider_ = *p;
    auto db = provider_->ConnectDB("db", false);
    ASSERT_TRUE(db) << ErrText(db);
    db_ = std::static_pointer_cast<TsFileDBHandle>(*db);
  }
  // Drops every object, as a process exit would, and opens the store again.
  void Restart() {
    // Disconnecting closes the collections while they are still referenced. Only the fixture's own
    // references are dropped afterwards: a test that keeps a handle in a local variable must reset
    // it before calling this, or the old object outlives the restart.
    ASSERT_TRUE(provider_->DisConnectDB(false));
    colls_.clear();
    db_.reset();
    provider_.reset();
    Open();
  }
  // Retention is in minutes, and 0 keeps data forever. A failed creation is recorded without
  // ending the test and gives nullptr, since a fatal assertion cannot be used in a function that
  // returns a value.
  std::shared_ptr<TsFileDBCollectionHandle> Coll(const std::string& name, std::int64_t retention = 0) {
    CollOptions opts;
    opts.TsFileDBOpts.Retention = retention;
    auto c = db_->createCollection(name, &opts, false);
    EXPECT_TRUE(c) << ErrText(c);
    if (!c) return nullptr;
    auto h = std::static_pointer_cast<TsFileDBCollectionHandle>(*c);
    colls_.push_back(h);
    return h;
  }
  fs::path CollDir(const std::string& name) const { return root_ / "db" / name; }
  // Both bounds are seconds for At and both are inclusive in a query. Their order is not checked
  // here, which lets a test build a reversed range on purpose.
  Query Range(std::int64_t from, std::int64_t to) const {
    Query q = NewQuery();
    q.SetStart(At(from));
    q.SetStop(At(to));
    return q;
  }

  fs::path root_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<TsFileDBProvider> provider_;
  std::shared_ptr<TsFileDBHandle> db_;
  // Keeps each collection alive until Restart or TearDown, even when a test uses the result of
  // Coll only as a temporary.
  std::vector<std::shared_ptr<TsFileDBCollectionHandle>> colls_;
};

TEST_F(Store, LayoutFilesAndCaches) {
  auto c = Coll("metrics");
  Point p = NewPoint();
  p.AddTag("zone", "b");  // added out of order: the directory follows the tag names' order
  p.AddTag("host", "a");
  p.AddFields({{"temp", 42.5}, {"count", 3}, {"label", "x\"<y"}});
  // Second 5 plus 123 ms is 09:07:05.123, that is 1710493625123 in milliseconds. The minute gives
  // the file name 2024_0315_0907.db, while the record keeps the milliseconds.
  p.SetTime(At(5).Add(std::chrono::milliseconds(123)));
  ASSERT_TRUE(c->addDataPoint(p, false));

  const fs::path dir = CollDir("metrics");
  // The path is collection, tag values joined by "_", then field. With host=a and zone=b the
  // middle part is "a_b", and each field has its own directory with its own minute files.
  const fs::path field = dir / "a_b" / "temp";
  EXPECT_EQ(Slurp(field / "2024_0315_0907.db"), "{\"Timestamp\":1710493625123,\"Value\":42.5}\n");
  EXPECT_EQ(Slurp(dir / "a_b" / "count" / "2024_0315_0907.db"), "{\"Timestamp\":1710493625123,\"Value\":3}\n");
  EXPECT_EQ(Slurp(dir / "a_b" / "label" / "2024_0315_0907.db"),
            "{\"Timestamp\":1710493625123,\"Value\":\"x\\\"\\u003cy\"}\n");
  EXPECT_EQ(Slurp(field / "tags"), R"({"host":"a","zone":"b"})");

  // Both caches identify a field by its full directory path, root included, so the expected text
  // has to be built from the temporary root. lastwrite.cache maps that path to the current minute
  // file and its latest time.
  const std::string base = dir.string() + "/a_b/";
  EXPECT_EQ(Slurp(dir / "lastwrite.cache"),
            "{\"" + base + "count\":{\"FileName\":\"2024_0315_0907.db\",\"LatestTime\":\"2024-03-15T09:07:05.123Z\"},\"" +
                base + "label\":{\"FileName\":\"2024_0315_0907.db\",\"LatestTime\":\"2024-03-15T09:07:05.123Z\"},\"" +
                base + "temp\":{\"FileName\":\"2024_0315_0907.db\",\"LatestTime\":\"2024-03-15T09:07:05.123Z\"}}");
  // This is the index in the other direction: "name_value" of a tag leads to every field directory
  // written with it. One point with two tags and three fields therefore gives two keys with three
  // paths each.
  EXPECT_EQ(Slurp(dir / "tagstable.cache"), "{\"host_a\":[\"" + base + "count\",\"" + base + "label\",\"" + base +
                                                "temp\"],\"zone_b\":[\"" + base + "count\",\"" + base + "label\",\"" +
                                                base + "temp\"]}");

  // The expected modes are reduced by the process umask so that the test holds wherever it runs: a
  // umask of 022 turns 0775 into 0755 and 0664 into 0644.
  const mode_t mask = util::CurrentUmask();
  struct stat st;
  ASSERT_EQ(::stat(field.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775 & ~mask);
  ASSERT_EQ(::stat((field / "2024_0315_0907.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~mask);
}

TEST_F(Store, FileNamesFollowTheTimesZoneAndPointsWithoutTags) {
  auto c = Coll("z");
  // 09:07:05 UTC is 18:07:05 at nine hours ahead, so the file is named 1807 although the instant
  // is the same.
  Point tokyo = P(At(5, Zone::Fixed(9 * 3600)), {{"h", "t"}}, {{"v", 1}});
  ASSERT_TRUE(c->addDataPoint(tokyo, false));
  EXPECT_TRUE(fs::exists(CollDir("z") / "t" / "v" / "2024_0315_1807.db"));

  Point bare = P(At(6), {}, {{"v", 2}});
  ASSERT_TRUE(c->addDataPoint(bare, false));
  EXPECT_TRUE(fs::exists(CollDir("z") / "v" / "2024_0315_0907.db"));
  // With no tags the middle path part is empty and the cache key contains "//". The file system
  // treats that as one slash, but the key is plain text, so code that looks it up must build it
  // the same way.
  EXPECT_NE(Slurp(CollDir("z") / "lastwrite.cache").find(CollDir("z").string() + "//v"), std::string::npos);

  // Without tags the series key is the collection's directory name.
  auto r = c->findDataPoints(Range(0, 10), false);
  ASSERT_TRUE(r) << ErrText(r);
  ASSERT_TRUE(r->Results.at("v").contains("z"));
  EXPECT_TRUE(r->Results.at("v").at("z").Tags.empty());
  // File names are wall-clock minutes of the zone a time carries: a UTC window does not reach
  // the file named after Tokyo's 18:07.
  EXPECT_FALSE(r->Results.at("v").contains("t"));
}

// Only tag values enter the path, so host=x and region=x both lead to directory x and their
// records are appended to one minute file.
TEST_F(Store, EqualValuesUnderOtherNamesShareADirectory) {
  auto c = Coll("s");
  Point a = P(At(1), {{"host", "x"}}, {{"v", 1}});
  Point b = P(At(2), {{"region", "x"}}, {{"v", 2}});
  ASSERT_TRUE(c->addDataPoint(a, false));
  ASSERT_TRUE(c->addDataPoint(b, false));
  EXPECT_EQ(Slurp(CollDir("s") / "x" / "v" / "tags"), R"({"host":"x"})");  // the first point's tags
  EXPECT_EQ(Slurp(CollDir("s") / "x" / "v" / "2024_0315_0907.db"),
            "{\"Timestamp\":1710493621000,\"Value\":1}\n{\"Timestamp\":1710493622000,\"Value\":2}\n");
}

TEST_F(Store, NamesThatWouldBecomeBadPathsAreRefused) {
  auto c = Coll("n");
  const std::string tagMsg = "the prefix '.' and < '/' |' ' > is not supported in tag value";
  const std::string fieldMsg = "the prefix '.' and < '/' |' ' > is not supported in field name";
  // Covers a slash, a space and a leading dot in tag values and field names. The last case has a
  // valid first tag and an invalid second one: all tags must pass before anything is created.
  struct Case {
    Tags tags;
    Fields fields;
    std::string err;
  } cases[] = {
      {{{"h", "a/b"}}, {{"v", 1}}, tagMsg},
      {{{"h", "a b"}}, {{"v", 1}}, tagMsg},
      {{{"h", ".."}}, {{"v", 1}}, tagMsg},
      {{{"h", ".hidden"}}, {{"v", 1}}, tagMsg},
      {{{"h", "ok"}}, {{"../v", 1}}, fieldMsg},
      {{{"h", "ok"}}, {{"a b", 1}}, fieldMsg},
      {{{"h", "ok"}}, {{".v", 1}}, fieldMsg},
      {{{"h", "ok"}, {"z", "x/y"}}, {{"v", 1}}, tagMsg},
  };
  for (auto& tc : cases) {
    Point p = P(At(1), tc.tags, tc.fields);
    EXPECT_EQ(ErrText(c->addDataPoint(p, false)), tc.err);
  }
  // Nothing was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(CollDir("n")), fs::directory_iterator()), 2);  // the two caches

  // Database and collection names are paths under the root too.
  for (const char* bad : {"", ".", "..", "../escape", "a/b", ".hidden"}) {
    EXPECT_FALSE(db_->createCollection(bad, nullptr, false)) << bad;
    EXPECT_FALSE(db_->deleteCollection(bad, false)) << bad;
    EXPECT_FALSE(provider_->ConnectDB(bad, false)) << bad;
  }
  // As a database name, "../escape" would resolve to a sibling of the root, which is why the
  // parent directory is checked.
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape"));
  // As paths, "" and "." would mean the database directory itself and ".." the root. The
  // collection still being there shows that no refused delete reached the disk.
  EXPECT_TRUE(fs::exists(root_ / "db" / "n"));
}

TEST_F(Store, TimeStampsFutureZeroAndOrder) {
  auto c = Coll("t");
  // One second past the clock's 3600 is refused, while the next point shows that a time equal to
  // now is accepted.
  Point future = P(At(3601), {}, {{"v", 1}});
  EXPECT_EQ(ErrText(c->addDataPoint(future, false)),
            "the timestamp cannot be a future time (2024-03-15 10:07:01 +0000 UTC)");

  // A point with a zero time is stamped from the store's clock, and the stamp is written back into
  // the caller's object.
  Point stamped = NewPoint();
  stamped.AddField("v", 1);
  ASSERT_TRUE(c->addDataPoint(stamped, false));
  EXPECT_FALSE(stamped.Timestamp.IsZero());  // the caller sees the time it was written with
  EXPECT_TRUE(stamped.Timestamp.Equal(At(3600)));

  // Within one minute a point older than the previous one is accepted while it is not older
  // than the first point of the file.
  auto d = Coll("order");
  // LatestTime stays at the file's first point, second 30, and does not advance to 40. That is why
  // 35 is accepted after 40, while 20 is refused with 09:07:30 named as the latest time.
  for (int s : {30, 40, 35}) {
    Point p = P(At(s), {{"h", "a"}}, {{"v", s}});
    ASSERT_TRUE(d->addDataPoint(p, false)) << s;
  }
  Point old = P(At(20), {{"h", "a"}}, {{"v", 20}});
  EXPECT_EQ(ErrText(d->addDataPoint(old, false)),
            "data insertion is not supported, latest timestamp is (2024-03-15 09:07:30 +0000 UTC), "
            "but data timestamp is (2024-03-15 09:07:20 +0000 UTC)");

  // A new minute starts a new file and moves LatestTime; the cache file is replaced, not rewritten
  // in place.
  struct stat before, after;
  // The inode number tells the two ways of writing apart: overwriting in place keeps it, while
  // moving a new file over the old name changes it.
  ASSERT_EQ(::stat((CollDir("order") / "lastwrite.cache").c_str(), &before), 0);
  Point next = P(At(75), {{"h", "a"}}, {{"v", 75}});
  ASSERT_TRUE(d->addDataPoint(next, false));
  ASSERT_EQ(::stat((CollDir("order") / "lastwrite.cache").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_NE(Slurp(CollDir("order") / "lastwrite.cache").find("\"FileName\":\"2024_0315_0908.db\",\"LatestTime\":\"2024-03-15T09:08:15Z\""),
            std::string::npos);
  // Second 40 was acceptable a moment ago, but it is now measured against 75, the start of the
  // 09:08 file. Earlier minute files are not reopened for late data.
  Point back = P(At(40), {{"h", "a"}}, {{"v", 40}});
  EXPECT_FALSE(d->addDataPoint(back, false));

  // A failing field keeps the records of the fields handled before it.
  Point a = P(At(100), {{"h", "m"}}, {{"a", 1}});
  Point b = P(At(110), {{"h", "m"}}, {{"b", 1}});
  ASSERT_TRUE(d->addDataPoint(a, false));
  ASSERT_TRUE(d->addDataPoint(b, false));
  // Field a last started at 100, so 105 passes and is written; field b started at 110, so 105
  // fails. The call reports an error but nothing is rolled back, and callers must expect a partly
  // stored point.
  Point both = P(At(105), {{"h", "m"}}, {{"a", 2}, {"b", 2}});
  EXPECT_FALSE(d->addDataPoint(both, false));
  EXPECT_EQ(Slurp(CollDir("order") / "m" / "a" / "2024_0315_0908.db"),
            "{\"Timestamp\":1710493720000,\"Value\":1}\n{\"Timestamp\":1710493725000,\"Value\":2}\n");
}

TEST_F(Store, BatchStopsAtFirstErrorKeepingEarlierPoints) {
  auto c = Coll("batch");
  // The slash in the second point's tag makes it fail. The first is already stored and the third
  // is never tried, so the count below is 1.
  std::vector<Point> pts = {P(At(1), {}, {{"v", 1}}), P(At(2), {{"h", "bad/"}}, {{"v", 2}}), P(At(3), {}, {{"v", 3}})};
  EXPECT_FALSE(c->addDataPoints(pts, false));
  Query q = NewQuery();
  q.SetField("v");
  EXPECT_EQ(c->countDataPoints(q, false).value(), 1u);

  // Database-level writes pick the collection by measurement.
  Point m = P(At(4), {}, {{"v", 4}});
  // A measurement without an open collection is an error; the collection is not created on demand.
  // Once the name is right, the count rises from 1 to 2 in that same collection.
  m.SetMeasurement("nowhere");
  EXPECT_EQ(ErrText(db_->addDataPoint(m, false)), "please init collection <nowhere> at first");
  m.SetMeasurement("batch");
  ASSERT_TRUE(db_->addDataPoint(m, false));
  EXPECT_EQ(c->countDataPoints(q, false).value(), 2u);
}

TEST_F(Store, RestartAppendsToTheSameMinuteFile) {
  auto c = Coll("r");
  Point p1 = P(At(10), {{"h", "a"}}, {{"v", 1.5}});
  ASSERT_TRUE(c->addDataPoint(p1, false));
  c.reset();
  Restart();
  auto again = Coll("r");
  Point old = P(At(5), {{"h", "a"}}, {{"v", 9}});
  EXPECT_FALSE(again->addDataPoint(old, false));  // LatestTime survived the restart
  Point p2 = P(At(20), {{"h", "a"}}, {{"v", 2}});
  ASSERT_TRUE(again->addDataPoint(p2, false));
  // The record at second 20 follows the one at second 10, so reopening appends to the minute file
  // and does not truncate it.
  EXPECT_EQ(Slurp(CollDir("r") / "a" / "v" / "2024_0315_0907.db"),
            "{\"Timestamp\":1710493630000,\"Value\":1.5}\n{\"Timestamp\":1710493640000,\"Value\":2}\n");
  Query q = NewQuery();
  ASSERT_TRUE(q.AddTag("h", "a"));  // the tags table was reloaded too
  auto r = again->findDataPoints(q, false);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->Results.at("v").at("a").Values.size(), 2u);

  // An empty collection opens again as well.
  Coll("empty");
  Restart();
  EXPECT_TRUE(Coll("empty"));
}

// Each cache is tried missing and unparsable, since the two failures have different messages.
// "[1]" is valid JSON but an array where an object is needed.
TEST_F(Store, BrokenCachesMakeTheCollectionUnopenable) {
  struct Case {
    const char* file;
    const char* content;  // nullptr: delete it
    const char* prefix;
  } cases[] = {
      {"lastwrite.cache", nullptr, "collection (c) data corruption(err="},
      {"lastwrite.cache", "{not json", "collection (c) data recovery failure(err="},
      {"tagstable.cache", nullptr, "collection (c) reload tags cache failed(err="},
      {"tagstable.cache", "[1]", "collection (c) reload tags cache failed!(err="},
  };
  for (const auto& tc : cases) {
    fs::remove_all(CollDir("c"));
    auto c = Coll("c");
    Point p = P(At(1), {{"h", "a"}}, {{"v", 1}});
    ASSERT_TRUE(c->addDataPoint(p, false));
    // Closing flushes the collection before a cache is damaged, so the damaged file is the last
    // state on disk when the collection is opened again.
    c->FlushAndClose();
    if (tc.content == nullptr) {
      fs::remove(CollDir("c") / tc.file);
    } else {
      // The temporary stream closes at the end of the statement, so the replacement text is on
      // disk before the next open reads it.
      std::ofstream(CollDir("c") / tc.file) << tc.content;
    }
    auto again = db_->createCollection("c", nullptr, false);
    ASSERT_FALSE(again) << tc.file;
    // Only the start of the message is compared, because the text after "err=" depends on the
    // underlying failure.
    EXPECT_EQ(again.error().message().rfind(tc.prefix, 0), 0u) << again.error().message();
    EXPECT_TRUE(fs::exists(CollDir("c") / "a" / "v" / "2024_0315_0907.db"));  // data untouched
  }
}

TEST_F(Store, ConnectingTwiceGivesOneDatabaseObject) {
  auto again = provider_->ConnectDB("db", false);
  ASSERT_TRUE(again);
  // Pointers are compared, so this demands the very same object: separate callers of one name
  // share its state. Another name gets its own object and directory.
  EXPECT_EQ(again->get(), db_.get());
  auto other = provider_->ConnectDB("db2", false);
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), db_.get());
  EXPECT_TRUE(fs::is_directory(root_ / "db2"));
}

TEST_F(Store, RetentionLimitAndTask) {
  CollOptions opts;
  // 61 minutes is just over the limit and is refused before a directory is made. 60 is still
  // allowed and starts the retention task, and 0 starts none.
  opts.TsFileDBOpts.Retention = 61;
  EXPECT_EQ(ErrText(db_->createCollection("x", &opts, false)), "the maximum duration of the retention policy is 1 hour");
  EXPECT_FALSE(fs::exists(CollDir("x")));
  EXPECT_TRUE(Coll("sixty", 60)->retentionRunning());
  EXPECT_FALSE(Coll("forever", 0)->retentionRunning());
}

// Data at 30, 20, 9 and 1 minutes before now, one file per minute.
class Window : public Store {
 protected:
  // Points go in oldest first, because a field refuses times before its current file. Each value
  // is the point's age in minutes, so results read directly as ages. Points older than the
  // retention are accepted here; retention does not limit writes.
  std::shared_ptr<TsFileDBCollectionHandle> Fill(const std::string& name, std::int64_t retention) {
    auto c = Coll(name, retention);
    for (int ago : {30, 20, 9, 1}) {
      Point p = P(At(3600 - ago * 60), {{"h", "a"}}, {{"v", ago}});
      EXPECT_TRUE(c->addDataPoint(p, false));
    }
    return c;
  }
  // Keeps the order the query returned, so descending results can be checked too. No field "v"
  // gives an empty list, which is how a query without matches appears.
  static std::vector<std::int64_t> Minutes(const QueryResult& r) {
    std::vector<std::int64_t> out;
    if (!r.Results.contains("v")) return out;
    for (const auto& p : r.Results.at("v").at("a").Values) out.push_back(static_cast<std::int64_t>(p.Value.get<double>()));
    return out;
  }
};

TEST_F(Window, RetentionClampsTheQueryWindow) {
  auto kept = Fill("kept", 10);
  auto all = Fill("all", 0);
  using V = std::vector<std::int64_t>;
  // The bits decide which bounds are set at all; a 0 in an unset column is ignored. Negative
  // minutes lie in the future.
  struct Case {
    const char* name;
    QueryType bits;
    std::int64_t startAgo, stopAgo;  // minutes before now
    V withRetention, without;
  } cases[] = {
      {"no range", QueryLazy, 0, 0, V{9, 1}, V{30, 20, 9, 1}},
      {"start 30 min back is clamped", QueryFromStart, 30, 0, V{9, 1}, V{30, 20, 9, 1}},
      {"stop 11 min back is past retention", QueryToEnd, 0, 11, V{}, V{30, 20}},
      {"range inside retention", QueryRange, 9, 1, V{9, 1}, V{9, 1}},
      {"range ending past retention", QueryRange, 40, 11, V{}, V{30, 20}},
      {"start in the future", QueryFromStart, -5, 0, V{}, V{}},
      {"stop in the future reads to now", QueryRange, 25, -5, V{9, 1}, V{20, 9, 1}},
  };
  for (const auto& tc : cases) {
    Query q = NewQuery();
    if (tc.bits & kStartBit) q.SetStart(At(3600 - tc.startAgo * 60));
    if (tc.bits & kStopBit) q.SetStop(At(3600 - tc.stopAgo * 60));
    // With a retention of 10 the window cannot begin earlier than 10 minutes ago. For the range 40
    // to 11 the start moves to 10, which is after the stop, and the answer is empty rather than a
    // "wrong time range" error.
    auto a = kept->findDataPoints(q, false);
    auto b = all->findDataPoints(q, false);
    ASSERT_TRUE(a && b) << tc.name << ": " << ErrText(a) << ErrText(b);
    EXPECT_EQ(Minutes(*a), tc.withRetention) << tc.name;
    EXPECT_EQ(Minutes(*b), tc.without) << tc.name;
    // Set only now because counting requires a field while finding does not. The count must match
    // the number of values found for the same window.
    q.SetField("v");
    EXPECT_EQ(kept->countDataPoints(q, false).value(), tc.withRetention.size()) << tc.name;
    EXPECT_EQ(all->countDataPoints(q, false).value(), tc.without.size()) << tc.name;
  }
}

TEST_F(Window, QueryRulesAndErrors) {
  auto c = Fill("q", 0);
  Query paged = NewQuery();
  // Even page 0 counts as paging and is refused.
  ASSERT_TRUE(paged.SetPage(0));
  EXPECT_EQ(ErrText(c->findDataPoints(paged, false)), "tsfileDB does not support data paging at this time");
  Query wrong = Range(3000, 2000);
  EXPECT_EQ(ErrText(c->findDataPoints(wrong, false)), "wrong time range setting");
  Query stepped = NewQuery();
  ASSERT_TRUE(stepped.SetStep("1m"));
  EXPECT_EQ(ErrText(c->findDataPoints(stepped, false)), "tsfiledb do not support set step option in query");
  EXPECT_EQ(ErrText(c->countDataPoints(NewQuery(), false)), "must specify a field");

  // Start and stop are inclusive, to the millisecond, across files.
  Query exact = Range(3600 - 20 * 60, 3600 - 9 * 60);
  EXPECT_EQ(Minutes(c->findDataPoints(exact, false).value()), (std::vector<std::int64_t>{20, 9}));
  Query desc = NewQuery();
  desc.SetDesc();
  // The order is applied before the limit: three of the four points, newest first, leave out the
  // one 30 minutes back.
  desc.SetLimit(3);
  EXPECT_EQ(Minutes(c->findDataPoints(desc, false).value()), (std::vector<std::int64_t>{1, 9, 20}));

  // Values come back as JSON numbers read as floats.
  auto r = c->findDataPoints(NewQuery(), false).value();
  EXPECT_TRUE(r.Results.at("v").at("a").Values.at(0).Value.is_number_float());

  // Unsupported operations.
  EXPECT_EQ(ErrText(c->findDataPointsWithRegex(NewQuery(), false)), "tsfiledb does not support fuzzy query");
  // Text that is not JSON gets the same "not supported" answer, so the refusal comes before any
  // parsing.
  EXPECT_EQ(ErrText(c->findDataPointsWithRegexFromJson("not json", false)), "tsfiledb does not support fuzzy query");
  EXPECT_EQ(ErrText(c->findPivotDataPoints(NewQuery(), false)), "data pivot is not supported");
  EXPECT_EQ(ErrText(c->findPivotDataPointsFromJson("not json", false)), "data pivot is not supported");
  EXPECT_EQ(ErrText(c->findPivotDataPointsWithRegex(NewQuery(), false)), "data pivot is not supported");
  EXPECT_EQ(ErrText(c->findPivotDataPointsWithRegexFromJson("{}", false)), "data pivot is not supported");
  EXPECT_EQ(ErrText(c->findDataPointsBySyntax("select", false)), "unsupported api");
  EXPECT_EQ(ErrText(c->findPivotDataPointsWithSyntax("select", false)), "unsupported");
  EXPECT_EQ(ErrText(db_->findPivotDataPointsWithSyntax("select", false)), "unsupported");
  EXPECT_EQ(ErrText(provider_->DropDB("db", false)), "unimplemented");
  // Adding a policy succeeds but has no effect, as the empty list shows. Retention here is set
  // through the collection options.
  EXPECT_TRUE(db_->addRetentionPolicies({{"1d", "", "r", 1, ""}}, false));
  EXPECT_TRUE(db_->getRetentionPolicies("r", false).value().empty());
}

TEST_F(Store, TagSelectionAndCounts) {
  auto c = Coll("tags");
  for (auto [host, zone, val] : {std::tuple{"a", "eu", 1}, {"b", "eu", 2}, {"c", "us", 3}}) {
    Point p = P(At(val), {{"host", host}, {"zone", zone}}, {{"cpu", val}, {"mem", val * 10}});
    ASSERT_TRUE(c->addDataPoint(p, false));
  }
  // Returns the series keys found under "cpu", and an empty list if the field has no results, so a
  // query without matches is told apart from a failing one.
  auto keys = [&](Query q) {
    std::vector<std::string> out;
    auto r = c->findDataPoints(q, false);
    EXPECT_TRUE(r) << ErrText(r);
    if (r && r->Results.contains("cpu")) {
      for (const auto& [k, s] : r->Results.at("cpu")) out.push_back(k);
    }
    return out;
  };
  using S = std::vector<std::string>;
  Query q1 = NewQuery();
  ASSERT_TRUE(q1.AddTag("zone", "eu"));
  EXPECT_EQ(keys(q1), (S{"a_eu", "b_eu"}));
  // Values of one tag are alternatives, and different tags must all match: zone eu gives a_eu and
  // b_eu, host b or c gives b_eu and c_us, and only b_eu is in both.
  ASSERT_TRUE(q1.AddTag("host", std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(keys(q1), (S{"b_eu"}));
  Query q2 = NewQuery();
  ASSERT_TRUE(q2.AddTag("zone", "mars"));  // no such value: empty, not an error
  EXPECT_EQ(keys(q2), S{});
  Query q3 = NewQuery();
  ASSERT_TRUE(q3.AddTag("host", std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keys(q3), S{});

  Query only = NewQuery();
  only.SetField("mem");
  auto r = c->findDataPoints(only, false).value();
  EXPECT_EQ(r.Results.size(), 1u);
  EXPECT_EQ(r.Results.at("mem").at("c_us").Values.at(0).Value, 30.0);
  EXPECT_EQ(r.Results.at("mem").at("c_us").Tags, (Tags{{"host", "c"}, {"zone", "us"}}));

  // The count adds up all matching series: three hosts with one "mem" record each.
  EXPECT_EQ(c->countDataPoints(only, false).value(), 3u);
  EXPECT_EQ(c->countDataPointsFromJson(R"({"field":"cpu","TagNames":["zone"],"TagValues":["eu"]})", false).value(), 2u);
  // A page without a limit is rejected with its own message, not with the store's general refusal
  // of paging.
  EXPECT_EQ(ErrText(c->countDataPointsFromJson(R"({"field":"cpu","Page":1})", false)),
            "'page' option must specify a limit value");
  auto fromJson = c->findDataPointsFromJson(R"({"Field":"cpu","Limit":1,"Desc":true})", false);
  ASSERT_TRUE(fromJson) << ErrText(fromJson);
  EXPECT_EQ(fromJson->Results.at("cpu").at("a_eu").Values.size(), 1u);
}

TEST_F(Store, RetentionPassDeletesExpiredMinuteFiles) {
  auto c = Coll("ret", 10);
  for (int ago : {15, 11, 10, 5}) {
    // The added 30 seconds put each point in mid-minute. For 10 minutes back that is second 3030,
    // 09:57:30, in file 0957; the limit is 10:07 less 10 minutes, 09:57, so 0956 goes and 0957
    // stays.
    Point p = P(At(3600 - ago * 60 + 30), {{"h", "a"}}, {{"v", ago}});
    ASSERT_TRUE(c->addDataPoint(p, false));
  }
  const fs::path dir = CollDir("ret") / "a" / "v";
  // The pass is called directly, so its result does not depend on when the background task wakes.
  ASSERT_TRUE(c->RunRetentionPass());
  EXPECT_FALSE(fs::exists(dir / "2024_0315_0952.db"));  // 15 minutes back
  EXPECT_FALSE(fs::exists(dir / "2024_0315_0956.db"));  // 11 minutes back
  EXPECT_TRUE(fs::exists(dir / "2024_0315_0957.db"));   // exactly 10: kept
  EXPECT_TRUE(fs::exists(dir / "2024_0315_1002.db"));
  // Only minute files expire. The tags file has to stay, as the directory remains in use for later
  // writes.
  EXPECT_TRUE(fs::exists(dir / "tags"));

  // Everything expires; the field path stays known and a later write in the current minute of
  // the deleted file starts it again.
  clock_->Set(At(3600 + 3600));
  ASSERT_TRUE(c->RunRetentionPass());
  EXPECT_FALSE(fs::exists(dir / "2024_0315_1002.db"));
  // Second 3340 is 10:02:40, not older than the deleted file's first point at 10:02:30, so it is
  // accepted although the clock now says 11:07. The new file holds this record alone.
  Point late = P(At(3600 - 5 * 60 + 40), {{"h", "a"}}, {{"v", 0}});
  ASSERT_TRUE(c->addDataPoint(late, false));
  EXPECT_EQ(Slurp(dir / "2024_0315_1002.db"), "{\"Timestamp\":1710496960000,\"Value\":0}\n");
}

TEST(StoreTask, RetentionTaskRunsAndStopsWithTheCollection) {
  const fs::path root = fs::temp_directory_path() / ("tsfiledb-task-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto clock = std::make_shared<FakeClock>(At(3600));
  auto provider = NewTsFileDBProvider(DBConf{kTsFileDB, "db", root.string(), "", "", "", ""}, clock,
                                      std::chrono::milliseconds(5));
  ASSERT_TRUE(provider);
  auto db = (*provider)->ConnectDB("db", false);
  ASSERT_TRUE(db);
  CollOptions opts;
  opts.TsFileDBOpts.Retention = 5;
  auto coll = (*db)->createCollection("c", &opts, false);
  ASSERT_TRUE(coll);
  // Second 0 is an hour before the clock and far past the 5 minute retention, so any pass may
  // delete it at once. For that reason the test does not assert that the file exists after the
  // write.
  Point p = P(At(0), {}, {{"v", 1}});
  ASSERT_TRUE((*coll)->addDataPoint(p, false));
  const fs::path file = root / "db" / "c" / "v" / "2024_0315_0907.db";
  // Wait for the task to delete the hour-old file (bounded; the task runs every 5 ms).
  for (int i = 0; i < 4000 && fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(file));

  // Disconnecting flushes and closes every collection and stops its task; writes then fail.
  ASSERT_TRUE((*provider)->DisConnectDB(false));
  // The test's own reference keeps the closed collection alive after the provider has let it go,
  // so its behaviour can still be probed.
  auto h = std::static_pointer_cast<TsFileDBCollectionHandle>(*coll);
  EXPECT_TRUE(h->closed());
  Point after = P(At(10), {}, {{"v", 2}});
  EXPECT_FALSE(h->addDataPoint(after, false));
  h->FlushAndClose();  // idempotent
  // Closing ends writes but not reads: a query on the closed handle still succeeds.
  EXPECT_TRUE(h->findDataPoints(NewQuery(), false));
  fs::remove_all(root);
}

TEST(StoreFrontEnd, ThroughTheFrontEnd) {
  const fs::path root = fs::temp_directory_path() / ("tsfiledb-fe-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path cwd = fs::current_path();
  fs::create_directories(root);
  fs::current_path(root);
  Registry registry;  // the store is built into every registry
  ASSERT_TRUE(registry.InitFromDBConf(DBConf{kTsFileDB, "fe-ts", "data", "", "", "", ""}));  // relative: made absolute
  fs::current_path(cwd);
  auto db = registry.InitDatabase("fe-ts", false);
  ASSERT_TRUE(db) << ErrText(db);
  EXPECT_EQ((*db)->Config.Url, (root / "data").string());
  CollOptions opts;
  opts.TsFileDBOpts.Retention = 30;
  auto coll = (*db)->FindOrCreateCollection("cpu", &opts);
  ASSERT_TRUE(coll) << ErrText(coll);
  Point p = NewPoint();
  p.AddTag("host", "a");
  p.AddField("load", 0.5);
  ASSERT_TRUE((*coll)->AddDataPoint(p));
  EXPECT_EQ((*coll)->CountDataPointsFromJson(R"({"field":"load"})").value(), 1u);
  auto r = (*coll)->FindDataPointsFromJson(R"({"TagNames":["host"],"TagValues":["a"]})");
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->Results.at("load").at("a").Values.at(0).Value, 0.5);
  EXPECT_TRUE(fs::exists(root / "data" / "fe-ts" / "cpu" / "a" / "load" / "tags"));
  auto h = std::static_pointer_cast<TsFileDBCollectionHandle>((*coll)->Handle);
  EXPECT_TRUE((*db)->Destroy(false));  // the last database: the provider disconnects
  EXPECT_TRUE(h->closed());
  fs::remove_all(root);
}

}  // namespace
}  // namespace tev::db::tsdb
