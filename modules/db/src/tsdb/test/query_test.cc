/*
 * Checks how queries are built from setters and from JSON, how results, values and times are
 * turned into text, and how time text and data file names are parsed back. Calls that can fail
 * return a result object, so a test either reads the value or compares the error message through
 * one shared helper. Many failing cases also check the state left behind, because some calls leave
 * the query untouched while others keep the work done before the error. Tests build their own
 * objects and share only the process time zone, which one fixture sets.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tev/db/tsdb/query.h"
#include "tev/db/tsdb/result.h"
#include "tev/db/tsdb/time.h"

namespace tev::db::tsdb {
namespace {

// Gives one string for both outcomes, so a call that succeeds when it should fail shows up as
// "<ok>" in the mismatch instead of error() being read on a success.
std::string ErrText(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

// Each row starts from a new query, so the bitmap shows the effect of that one call: the step bit
// alone after success, 0 after failure. A minus sign is accepted, so "-1m" gives -60 seconds.
TEST(SetStep, UnitsAndFailures) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    const char* err;  // prefix, nullptr for success
  } cases[] = {
      {"15m", 900, nullptr},
      {"2h", 7200, nullptr},
      {"1d", 86400, nullptr},
      {"30s", 30, nullptr},
      {"-1m", -60, nullptr},
      {"15", 0, "not set date unit or wrong date unit format(d/h/m/s)"},
      {"", 0, "not set date unit or wrong date unit format(d/h/m/s)"},
      {"xs", 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"s", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Query q = NewQuery();
    auto r = q.SetStep(c.text);
    if (c.err == nullptr) {
      // ASSERT leaves the whole test at the first failing row, while the EXPECT checks below let
      // later rows run. The streamed text names the row.
      ASSERT_TRUE(r) << c.text << ": " << ErrText(r);
      EXPECT_EQ(q.timeRange.step, std::chrono::seconds(c.seconds)) << c.text;
      EXPECT_EQ(q.timeRange.bitmap, kStepBit) << c.text;
    } else {
      EXPECT_EQ(ErrText(r), c.err) << c.text;
      EXPECT_EQ(q.timeRange.bitmap, 0) << c.text;
    }
  }
  Query q = NewQuery();
  ASSERT_TRUE(q.SetStep("5m"));
  // Setting the start adds its bit to the step bit already there. ResetStep then clears its own
  // bit and zeroes the duration, leaving the start bit as it was.
  q.SetStart(TimePoint::FromUnixMilli(0));
  EXPECT_EQ(q.timeRange.bitmap, kStepBit | kStartBit);
  q.ResetStep();
  EXPECT_EQ(q.timeRange.bitmap, kStartBit);
  EXPECT_EQ(q.timeRange.step.count(), 0);
}

TEST(TimeStringToSeconds, Table) {
  EXPECT_EQ(*timeStringToSeconds("7d"), 604800);
  EXPECT_EQ(*timeStringToSeconds("2h"), 7200);
  EXPECT_EQ(*timeStringToSeconds("3m"), 180);
  EXPECT_EQ(*timeStringToSeconds("9s"), 9);
  const std::string unit = "not support unit in time, choose[s, m, h, d] for your time";
  // Here 30 parses, so the unit is what fails. Empty text has no number to check and gets the unit
  // error too.
  EXPECT_EQ(ErrText(timeStringToSeconds("30x")), unit);
  EXPECT_EQ(ErrText(timeStringToSeconds("")), unit);
  // The number is checked before the unit.
  EXPECT_EQ(ErrText(timeStringToSeconds("x")), "strconv.ParseInt: parsing \"\": invalid syntax");
  // The unit d is valid, so this failure comes from the number part "a".
  EXPECT_EQ(ErrText(timeStringToSeconds("ad")), "strconv.ParseInt: parsing \"a\": invalid syntax");
}

// A new query has page -1, meaning no paging, yet SetPage refuses -1. A refused call must leave
// the old value in place.
TEST(Query, PageAndTags) {
  Query q = NewQuery();
  EXPECT_EQ(q.page, -1);
  EXPECT_EQ(ErrText(q.SetPage(-1)), "the value of page cannot be less than 0");
  EXPECT_EQ(q.page, -1);
  ASSERT_TRUE(q.SetPage(3));
  EXPECT_EQ(q.page, 3);

  EXPECT_EQ(ErrText(q.DeleteTag("host")), "tag name(host) do not exist");
  ASSERT_TRUE(q.AddTag("host", "a"));
  // The same name may be added twice; the second pair is kept beside the first and not merged into
  // it.
  ASSERT_TRUE(q.AddTag("host", std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(q.DeleteTag("host"));  // the first pair only
  ASSERT_EQ(q.tagNames.size(), 1u);
  // Names and values are parallel lists, so deleting a name must remove the value at the same
  // index. If only the name went, index 0 would still hold "a".
  EXPECT_EQ(std::get<std::vector<std::string>>(q.tagValues[0]), (std::vector<std::string>{"b", "c"}));

  // AddTagsJSON stops at the first value that is not a string; earlier pairs stay.
  Query j = NewQuery();
  // "a" is stored, 5 raises the error, and "c" is never reached although its value is a valid
  // string.
  auto r = j.AddTagsJSON({"a", "b", "c"}, {nlohmann::json("x"), nlohmann::json(5), nlohmann::json("z")});
  EXPECT_EQ(ErrText(r), "tag value only supports 'string' or '[]string' type");
  EXPECT_EQ(j.tagNames, std::vector<std::string>{"a"});
  // More values than names: the extra values are ignored.
  Query k = NewQuery();
  ASSERT_TRUE(k.AddTags({"a"}, {TagValue("x"), TagValue("y")}));
  EXPECT_EQ(k.tagNames.size(), 1u);
  // DeleteTags stops at the first missing name; earlier deletions stay.
  Query d = NewQuery();
  ASSERT_TRUE(d.AddTags({"a", "b"}, {TagValue("1"), TagValue("2")}));
  // "a" is already gone when "zz" fails, and "b" after it is not touched, so only "b" remains.
  EXPECT_EQ(ErrText(d.DeleteTags({"a", "zz", "b"})), "tag name(zz) do not exist");
  EXPECT_EQ(d.tagNames, std::vector<std::string>{"b"});
}

// Covers how limit and page depend on each other. A page above 0 needs a limit, a page of 0 or
// less without one is dropped and stays -1, and page 0 with a limit is kept as 0. Failing rows
// carry 0 and -1 only to fill the struct, since those columns are read on success alone.
TEST(NewQueryFromJsonBytes, Table) {
  struct Case {
    const char* name;
    const char* json;
    const char* err;  // exact message or prefix ending in '*'
    std::uint64_t limit;
    std::int64_t page;
  } cases[] = {
      {"page without limit", R"({"Page":2})", "'page' option must specify a limit value", 0, -1},
      {"limit and page", R"({"Limit":10,"Page":2})", nullptr, 10, 2},
      {"page 0 without limit is ignored", R"({"Page":0})", nullptr, 0, -1},
      {"negative page without limit is ignored", R"({"Page":-3})", nullptr, 0, -1},
      {"lower-case key; no page means no paging", R"({"limit":5})", nullptr, 5, -1},
      {"limit and page 0", R"({"Limit":5,"Page":0})", nullptr, 5, 0},
      {"mixed-case key", R"({"lImIt":7,"PAGE":1})", nullptr, 7, 1},
      {"array as tag value", R"({"TagNames":["host"],"TagValues":[["a","b"]]})",
       "tag value only supports 'string' or '[]string' type", 0, -1},
      {"malformed", R"({"Limit":)", "query json format is not valid, err=(*", 0, -1},
      {"negative limit", R"({"Limit":-1})", "query json format is not valid, err=(*", 0, -1},
      {"fractional limit", R"({"Limit":1.5})", "query json format is not valid, err=(*", 0, -1},
      {"bad start", R"({"Start":"yesterday"})", "query json format is not valid, err=(*", 0, -1},
      {"bad step", R"({"Step":"5x"})", "not set date unit or wrong date unit format(d/h/m/s)", 0, -1},
  };
  for (const auto& c : cases) {
    auto q = NewQueryFromJsonBytes(c.json);
    if (c.err == nullptr) {
      ASSERT_TRUE(q) << c.name << ": " << ErrText(q);
      EXPECT_EQ(q->limit, c.limit) << c.name;
      EXPECT_EQ(q->page, c.page) << c.name;
      continue;
    }
    // Must be an ASSERT, because the code below reads q.error(), which needs a failed result.
    ASSERT_FALSE(q) << c.name;
    std::string want = c.err;
    // The star marks messages whose tail holds parser detail. It is removed before comparing, so
    // "err=(*" checks the text up to and including "err=(".
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(q.error().message().substr(0, want.size()), want) << c.name << ": " << q.error().message();
    } else {
      EXPECT_EQ(q.error().message(), want) << c.name;
    }
  }
}

TEST(NewQueryFromJsonBytes, AllMembers) {
  // The lower-case "stop" is matched like the other keys, and a key that is not known is ignored
  // without an error.
  auto q = NewQueryFromJsonBytes(R"({"Field":"cpu","Start":"2024-03-15T09:00:00Z","stop":"2024-03-15T10:00:00.5+02:00",
      "TagNames":["host"],"TagValues":["a"],"Desc":true,"RP":"week","Unknown":1})");
  ASSERT_TRUE(q) << ErrText(q);
  EXPECT_EQ(q->field, "cpu");
  // With both ends given and no step, the bitmap equals the range value.
  EXPECT_EQ(q->timeRange.bitmap, QueryRange);
  EXPECT_EQ(q->timeRange.start.UnixMilli(), 1710493200000);
  // 10:00:00.5 at +02:00 is 08:00:00.5 UTC, one hour before the start. The parser accepts this
  // order and keeps the half second as 500 ms.
  EXPECT_EQ(q->timeRange.stop.UnixMilli(), 1710489600500);
  EXPECT_EQ(q->tagNames, std::vector<std::string>{"host"});
  EXPECT_EQ(std::get<std::string>(q->tagValues[0]), "a");
  EXPECT_TRUE(q->desc);
  EXPECT_EQ(q->rpName, "week");
  EXPECT_EQ(q->page, -1);
}

// The expected texts below contain local time, so the zone is pinned to UTC to give the same
// output on any machine. tzset makes the C library read the changed variable. The setting applies
// to the whole process, not just to one test.
class LocalUTC : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LocalUTC, TextForms) {
  // Milliseconds become seconds with trailing zeros cut: 1700000000500 prints as 1700000000.5, and
  // a whole second prints without a decimal point.
  EXPECT_EQ(TimeString(1700000000500), "1700000000.5, 2023-11-14 22:13:20.5 +0000 UTC");
  EXPECT_EQ(TimeString(1700000000000), "1700000000, 2023-11-14 22:13:20 +0000 UTC");
  SamplePoint p{1700000000500, 42.5};
  EXPECT_EQ(p.String(), "42.5 @[1700000000.5, 2023-11-14 22:13:20.5 +0000 UTC]");
  Samples s;
  s.Tags = {{"host", "a"}, {"zone", "b"}};
  s.Values = {{1700000000000, 3}, {1700000001000, "up"}};
  EXPECT_EQ(s.String(),
            "\nTags[host: a, zone: b] =>\n3 @[1700000000, 2023-11-14 22:13:20 +0000 UTC]\n"
            "up @[1700000001, 2023-11-14 22:13:21 +0000 UTC]");
  QueryResult r;
  r.Results["cpu"]["k"] = Samples{{{"h", "x"}}, {{1700000000000, true}}};
  EXPECT_EQ(r.String(), "\nfield: cpu\nTags[h: x] =>\ntrue @[1700000000, 2023-11-14 22:13:20 +0000 UTC]");
  // "rpr1" is the fixed text "rp" followed by the name "r1".
  EXPECT_EQ((RetentionPolicy{"7d", "", "r1", 1, ""}).String(), "rpr1 config data last 7d on 1 replica");
}

// Pins where doubles switch to exponent form: 1e20 is written out in full but 1e21 is not, and
// 0.0001 stays plain while 0.00001 becomes 1e-05. Whole doubles lose their decimal point.
TEST(ValueString, GoForms) {
  EXPECT_EQ(ValueString(3.0), "3");
  EXPECT_EQ(ValueString(0.1), "0.1");
  EXPECT_EQ(ValueString(1e21), "1e+21");
  EXPECT_EQ(ValueString(1e20), "100000000000000000000");
  EXPECT_EQ(ValueString(0.00001), "1e-05");
  EXPECT_EQ(ValueString(0.0001), "0.0001");
  EXPECT_EQ(ValueString(-7), "-7");
  EXPECT_EQ(ValueString("a b"), "a b");
  EXPECT_EQ(ValueString(false), "false");
}

TEST(Results, ReverseAndLimit) {
  QueryResult r;
  r.Results["f"]["a"].Values = {{1, 1}, {2, 2}, {3, 3}};
  r.Results["f"]["b"].Values = {{1, 1}};
  r.reverse();
  EXPECT_EQ(r.Results["f"]["a"].Values.front().Timestamp, 3);
  r.limit(5);  // at or above the length: unchanged
  EXPECT_EQ(r.Results["f"]["a"].Values.size(), 3u);
  // The limit applies to each series separately, so "a" is cut from 3 to 2 points while "b" keeps
  // its single one. A limit of 0 empties both; it does not mean unlimited.
  r.limit(2);
  EXPECT_EQ(r.Results["f"]["a"].Values.size(), 2u);
  EXPECT_EQ(r.Results["f"]["b"].Values.size(), 1u);
  r.limit(0);
  EXPECT_TRUE(r.Results["f"]["a"].Values.empty());
  EXPECT_TRUE(r.Results["f"]["b"].Values.empty());

  PivotQueryResult p;
  p.Rows = {{{"x", 1}}, {{"x", 2}}, {{"x", 3}}};
  p.reverse();
  EXPECT_EQ(p.Rows.front().at("x"), 3);
  p.limit(1);
  EXPECT_EQ(p.Rows.size(), 1u);
}

TEST(SeriesKey, SortedCompactGoJSON) {
  EXPECT_EQ(SeriesKey({{"zone", "b"}, {"host", "a<"}}), R"({"host":"a\u003c","zone":"b"})");
  EXPECT_EQ(SeriesKey({}), "{}");
}

TEST(Time, RFC3339RoundTripAndZones) {
  auto t = ParseRFC3339("2024-03-15T09:07:05.120+09:00");
  ASSERT_TRUE(t);
  // 09:07:05.120 at +09:00 is 00:07:05.120 UTC. The point also remembers its offset, which is why
  // the text forms below still show 09:07.
  EXPECT_EQ(t->UnixMilli(), 1710461225120);
  EXPECT_EQ(t->RFC3339Nano(), "2024-03-15T09:07:05.12+09:00");
  EXPECT_EQ(t->DataFileName(), "2024_0315_0907.db");
  // File names use the wall clock of the point's own zone, so one instant gives 0907 or 0007.
  // Convert to the intended zone before asking for the name.
  EXPECT_EQ(t->In(Zone::UTC()).DataFileName(), "2024_0315_0007.db");
  EXPECT_EQ(t->In(Zone::UTC()).String(), "2024-03-15 00:07:05.12 +0000 UTC");
  // Five hours behind UTC falls on the previous day. A fixed zone has no name, so the offset is
  // printed in its place as well.
  EXPECT_EQ(t->In(Zone::Fixed(-5 * 3600)).String(), "2024-03-14 19:07:05.12 -0500 -0500");
  EXPECT_EQ(ParseRFC3339("2024-03-15T00:00:00Z")->RFC3339Nano(), "2024-03-15T00:00:00Z");
  // In order: no time part, month 13, 30 February, no offset, an offset without its colon, and a
  // space where T is required.
  for (const char* bad : {"2024-03-15", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-15T00:00:00",
                          "2024-03-15T00:00:00+0900", "2024-03-15 00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
  // Nanosecond time points hold 1678 to 2262; outside, the text is refused (it used to overflow).
  for (const char* far : {"1012-03-16T09:07:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z",
                          "2263-01-01T00:00:00+01:00", "1677-01-01T00:00:00-01:00"}) {
    auto r = ParseRFC3339(far);
    ASSERT_FALSE(r) << far;
    EXPECT_NE(r.error().message().find("out of the range 1678-2262"), std::string::npos) << r.error().message();
  }
  for (const char* near : {"1678-01-01T00:00:00Z", "2262-01-01T00:00:00.999999999+08:00"}) {
    EXPECT_TRUE(ParseRFC3339(near)) << near;
  }
  // The name is given without ".db" and holds no offset, so the caller supplies the zone. 09:07 at
  // one hour ahead is 08:07 UTC.
  auto m = ParseDataFileName("2024_0315_0907", Zone::Fixed(3600));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UnixMilli(), 1710490020000);
  EXPECT_FALSE(ParseDataFileName("tags", Zone::UTC()));
  EXPECT_FALSE(ParseDataFileName("9999_1231_2359", Zone::UTC()));
  EXPECT_FALSE(ParseDataFileName("0001_0101_0000", Zone::Fixed(3600)));
  // Before the epoch, floor division keeps the wall clock right.
  EXPECT_EQ(TimePoint::FromUnixMilli(-1, Zone::UTC()).RFC3339Nano(), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace tev::db::tsdb
