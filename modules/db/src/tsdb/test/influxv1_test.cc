// The InfluxDB 1.x provider: InfluxQL and line protocol built without a server, then every
// operation against the InfluxDB 1.x the test runner starts (TEV_TEST_INFLUXDB1_URL).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "httpfixture.h"
#include "influxv1_answer.h"
#include "influxv1_fast_answer.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/lineprotocol.h"
#include "tev/db/tsdb/tsdb.h"

namespace tev::db::tsdb {
namespace {

using testing::HttpFixture;
using testing::FixtureRequest;
using testing::FixtureResponse;

// Texts that would change a statement if they were inserted as they are.
const std::vector<std::string> kHostile = {
    "it's",  "say \"hi\"", "back\\slash", "line\nbreak", "a/b", "x}", "' or 1=1 --", "\" or 1=1 --", "a;drop database x",
};

// Times here are in milliseconds, while statements and lines carry nanoseconds: At(1) is written
// as 1000000.
TimePoint At(std::int64_t ms) { return TimePoint::FromUnixMilli(ms, Zone::UTC()); }

// One input is checked against three quoting rules. Names escape the double quote and string
// literals the single quote, both also the backslash. A regex escapes the slash that would end it
// and otherwise leaves backslashes to the pattern. In all three a line break turns into the two
// characters \n.
TEST(InfluxQLTest, QuotingKeepsEveryTextOneToken) {
  struct Case {
    std::string in, ident, string, regex;
  };
  const std::vector<Case> cases = {
      {"cpu", R"("cpu")", "'cpu'", "/cpu/"},
      {"it's", R"("it's")", R"('it\'s')", "/it's/"},
      {"say \"hi\"", R"("say \"hi\"")", R"('say "hi"')", R"(/say "hi"/)"},
      {"back\\slash", R"("back\\slash")", R"('back\\slash')", R"(/back\slash/)"},
      {"line\nbreak", R"("line\nbreak")", R"('line\nbreak')", R"(/line\nbreak/)"},
      {"a/b", R"("a/b")", "'a/b'", R"(/a\/b/)"},
      {"a\\/b", R"("a\\/b")", R"('a\\/b')", R"(/a\/b/)"},  // an escaped slash stays one escape
      {"end\\", R"("end\\")", R"('end\\')", R"(/end\\/)"},  // a trailing backslash cannot eat the delimiter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(influxql::Ident(c.in), c.ident) << c.in;
    EXPECT_EQ(influxql::String(c.in), c.string) << c.in;
    EXPECT_EQ(influxql::Regex(c.in), c.regex) << c.in;
  }
  // Policy and measurement are quoted separately, so the dot between them stays outside the
  // quotes; with an empty policy name there is no prefix at all.
  EXPECT_EQ(influxql::Source("", "cpu"), R"("cpu")");
  EXPECT_EQ(influxql::Source("week\"", "cpu"), R"("week\""."cpu")");
}

// Compares whole statements, because the order of the clauses and the joining words matter as much
// as the values. The queries are named locals since the table below refers to them.
TEST(InfluxQLTest, Statements) {
  Query base = NewQuery();
  Query example = NewQuery();
  ASSERT_TRUE(example.AddTag("host", std::string("a")));
  example.SetStart(TimePoint::FromUnixNano(1700000000000000000));
  example.SetLimit(5);
  // Pages count from 0, so page 1 with a limit of 5 skips the first 5 points and gives "offset 5".
  ASSERT_TRUE(example.SetPage(1));
  Query list = NewQuery();
  ASSERT_TRUE(list.AddTag("host", std::vector<std::string>{"a", "b"}));
  list.SetStart(TimePoint::FromUnixNano(1));
  list.SetStop(TimePoint::FromUnixNano(2));
  Query firstPage = NewQuery();
  firstPage.SetLimit(5);
  // A page of 0 that was set is not the same as no page: it still writes "offset 0".
  ASSERT_TRUE(firstPage.SetPage(0));
  Query desc = NewQuery();
  desc.SetDesc();
  ASSERT_TRUE(desc.SetRPName("week"));
  Query stopOnly = NewQuery();
  stopOnly.SetStop(TimePoint::FromUnixNano(9));

  struct Case {
    const char* name;
    // A reference, so each query has to live as long as the table.
    const Query& q;
    std::vector<std::string> fields, tags;
    bool regex;
    std::string want;
  };
  // Several values of one tag are joined with "or" inside parentheses. Without them the time
  // bounds would bind only to the last value, since "and" binds tighter than "or". With regex set,
  // the fields and tag values become patterns, while tag names and selected tags stay quoted
  // names.
  const std::vector<Case> cases = {
      {"example", example, {"usage", "idle"}, {"host"}, false,
       R"(select "usage", "idle", "host" from "cpu" where "host" = 'a' and time >= 1700000000000000000 limit 5 offset 5)"},
      {"list of values", list, {"usage"}, {}, false,
       R"(select "usage" from "cpu" where ("host" = 'a' or "host" = 'b') and time >= 1 and time <= 2)"},
      {"regex", list, {"usa"}, {"host"}, true,
       R"(select /usa/, "host" from "cpu" where ("host" =~ /a/ or "host" =~ /b/) and time >= 1 and time <= 2)"},
      {"first page", firstPage, {"f"}, {}, false, R"(select "f" from "cpu" limit 5 offset 0)"},
      {"desc under a policy", desc, {"f"}, {}, false, R"(select "f" from "week"."cpu" order by desc )"},
      {"stop only", stopOnly, {"f"}, {}, false, R"(select "f" from "cpu" where time <= 9)"},
      {"nothing", base, {"f"}, {}, false, R"(select "f" from "cpu")"},
  };
  for (const auto& c : cases) {
    auto s = influxql::SelectStatement(c.q, c.fields, c.tags, "cpu", c.regex);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.name;
  }

  Query step = NewQuery();
  step.SetStart(TimePoint::FromUnixNano(1));
  ASSERT_TRUE(step.SetStep("1m"));
  EXPECT_EQ(influxql::SelectStatement(step, {"f"}, {}, "cpu", false).error().message(),
            "influxdbv1 do not support set step option in query");
  // Setting a page without a limit is accepted by the query itself. The refusal comes when the
  // statement is built, where the offset, page times limit, has nothing to multiply.
  Query pageNoLimit = NewQuery();
  ASSERT_TRUE(pageNoLimit.SetPage(0));
  EXPECT_EQ(influxql::SelectStatement(pageNoLimit, {"f"}, {}, "cpu", false).error().message(),
            "do not specify how many data points will show in one page");
}

// Each text is used at once as field, selected tag, measurement, tag name and tag value, so every
// position of the statement is tried. The expected text is put together from Ident and String,
// whose own output is pinned by the quoting test above.
TEST(InfluxQLTest, HostileValuesStayInsideTheirLiterals) {
  for (const auto& v : kHostile) {
    Query q = NewQuery();
    ASSERT_TRUE(q.AddTag(v, v));
    auto s = influxql::SelectStatement(q, {v}, {v}, v, false);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, "select " + influxql::Ident(v) + ", " + influxql::Ident(v) + " from " + influxql::Ident(v) +
                      " where " + influxql::Ident(v) + " = " + influxql::String(v));
    EXPECT_EQ(s->find('\n'), std::string::npos) << "a raw line break ends a string literal";
  }
}

TEST(InfluxQLTest, CountStatement) {
  Query q = NewQuery();
  // Checked before the field is set: a count needs one named field and does not fall back to all
  // fields.
  EXPECT_EQ(influxql::CountStatement(q, "cpu").error().message(), "must specify a field");
  q.SetField("load");
  ASSERT_TRUE(q.AddTag("host", std::string("a")));
  q.SetDesc();
  q.SetLimit(3);
  ASSERT_TRUE(q.SetPage(2));
  EXPECT_EQ(*influxql::CountStatement(q, "cpu"), R"(select count("load") from "cpu" where "host" = 'a')")
      << "desc, limit and page do not change a count";
}

// Compares complete lines, including the blank before the timestamp and the line break at the end.
TEST(LineProtocolTest, Lines) {
  struct Case {
    const char* name;
    std::string measurement;
    Tags tags;
    Fields fields;
    TimePoint time;
    std::string want;
  };
  // Fields come out ordered by name, b, f, g, i, s, whatever order they were given in. Only
  // integers get the suffix i, so 2.0 is written as a plain 2 and stays a float for the server. A
  // tag with an empty value is left out, and a zero time writes no timestamp. Inside a quoted
  // string field a line break is kept as it is.
  const std::vector<Case> cases = {
      {"types", "cpu", {{"host", "a"}}, {{"i", 1}, {"f", 2.5}, {"b", true}, {"s", "x"}, {"g", 2.0}}, At(1),
       "cpu,host=a b=true,f=2.5,g=2,i=1i,s=\"x\" 1000000\n"},
      {"escapes", "c p,u", {{"h o=s,t", "a b=c,d"}}, {{"f ,=", "q\"u\\o"}}, At(0),
       "c\\ p\\,u,h\\ o\\=s\\,t=a\\ b\\=c\\,d f\\ \\,\\==\"q\\\"u\\\\o\" 0\n"},
      {"zero time and empty tag", "cpu", {{"host", ""}}, {{"f", 1}}, TimePoint(), "cpu f=1i\n"},
      {"inner backslash", "cpu", {{"host", "a\\b"}}, {{"f", "multi\nline"}}, At(2),
       "cpu,host=a\\b f=\"multi\nline\" 2000000\n"},
  };
  for (const auto& c : cases) {
    Point p = NewPoint();
    p.AddTags(c.tags);
    p.AddFields(c.fields);
    p.SetTime(c.time);
    std::string out;
    auto r = AppendLine(out, c.measurement, p);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(LineProtocolTest, RefusesWhatItCannotCarry) {
  struct Case {
    const char* name;
    std::string measurement;
    Tags tags;
    Fields fields;
    std::string message;
  };
  // Tags have no spelling for a backslash in front of a separator: in a\,b it would run into the
  // escape of the comma, and at the end of a value into the separator that follows. A backslash
  // between ordinary characters, as in a\b, is accepted by the test above.
  const std::vector<Case> cases = {
      {"no fields", "cpu", {}, {}, "point without fields is unsupported"},
      {"line break in a tag value", "cpu", {{"host", "a\nb"}}, {{"f", 1}}, "line break in tag value"},
      {"line break in a measurement", "c\npu", {}, {{"f", 1}}, "line break in measurement"},
      {"backslash before a separator", "cpu", {{"host", "a\\,b"}}, {{"f", 1}}, "backslash"},
      {"backslash at the end", "cpu", {{"host", "a\\"}}, {{"f", 1}}, "backslash"},
      {"NaN", "cpu", {}, {{"f", std::nan("")}}, "unsupported value"},
      {"object", "cpu", {}, {{"f", nlohmann::json::object()}}, "unsupported type"},
  };
  for (const auto& c : cases) {
    Point p = NewPoint();
    p.AddTags(c.tags);
    p.AddFields(c.fields);
    // Starts with content, so the check below sees a partly written line as well as a batch that
    // was cleared.
    std::string out = "kept\n";
    auto r = AppendLine(out, c.measurement, p);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_EQ(out, "kept\n") << c.name << ": a refused point leaves the batch as it was";
  }
}

// The kind of the result depends on the value and not on how the number was spelled: 2.0 becomes
// the integer 2, 2.5 stays a float. Values that are not numbers pass through unchanged.
TEST(InfluxV1Test, NumbersWithoutFractionBecomeIntegers) {
  EXPECT_TRUE(ConvertNumber(nlohmann::json::parse("1")).is_number_integer());
  EXPECT_TRUE(ConvertNumber(nlohmann::json::parse("2.0")).is_number_integer());
  EXPECT_EQ(ConvertNumber(nlohmann::json::parse("2.0")).get<std::int64_t>(), 2);
  EXPECT_TRUE(ConvertNumber(nlohmann::json::parse("2.5")).is_number_float());
  EXPECT_EQ(ConvertNumber("x"), "x");
  EXPECT_EQ(ConvertNumber(true), true);
}

// A find's result as text: every field, series, time and value with the kind of number it is.
std::string Dump(const Result<QueryResult>& r) {
  // An error becomes text as well, so two failed results compare equal only when their messages
  // agree.
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& [field, matrix] : r->Results) {
    out += field + "\n";
    for (const auto& [key, samples] : matrix) {
      out += " " + key + " " + SeriesKey(samples.Tags) + "\n";
      for (const auto& p : samples.Values) {
        // Unsigned is asked first because the library's is_number_integer is also true for
        // unsigned numbers; in the other order the two kinds could not be told apart.
        const char* kind = p.Value.is_number_unsigned() ? "u"
                           : p.Value.is_number_integer() ? "i"
                           : p.Value.is_number_float()   ? "f"
                                                         : p.Value.type_name();
        out += fmt::format("  {} {} {}\n", p.Timestamp, kind, p.Value.dump());
      }
    }
  }
  return out;
}

// Answers read in one pass come out exactly as from the decoded document: the same series,
// values, number kinds and error texts. Anything but plain results is left to the document.
TEST(InfluxV1Test, OnePassAnswersMatchTheDecodedDocument) {
  const std::string tagKeys =
      R"({"statement_id":0,"series":[{"name":"cpu","columns":["tagKey"],"values":[["host"],["region"]]}]})";
  const std::string fieldKeys =
      R"({"statement_id":1,"series":[{"name":"cpu","columns":["fieldKey","fieldType"],"values":[["f","float"],["i","integer"]]}]})";
  // Each row brings a case of its own: null fields, a null tag, fractions of a second, a negative
  // zero, numbers at and beyond the int64 limits, and escaped characters in a value and in a tag.
  // The second series has fewer columns than the first, so column positions cannot be carried over
  // from one to the next.
  const std::string rows = R"({"statement_id":2,"series":[{"name":"cpu","columns":["time","f","i","s","b","host","region"],"values":[
      ["2024-01-01T00:00:00Z",1.5,3,"x",true,"a","eu"],
      ["2024-01-01T00:00:01Z",2.0,null,"y",false,"a","eu"],
      ["2024-01-01T00:00:02.5Z",null,-7,null,null,"b",null],
      ["2024-01-01T00:00:03Z",1e300,18446744073709551615,"",true,"a","eu"],
      ["2024-01-01T00:00:04.123456789Z",-0.0,9223372036854775807,"z\"\u00e9",false,"b",null],
      ["2024-01-01T00:00:05Z",-1e-5,-9223372036854775808,"w",true,"a","h\u00e9"]]},
    {"name":"cpu","columns":["time","f","host","region"],"values":[["2024-01-01T00:00:06Z",4,"c","us"]]}]})";
  struct Case {
    const char* name;
    std::string body;
    // index picks the statement whose series are wanted; tagCount says how many of the last
    // columns are tags. With 2, the rows above have host and region as tags and the columns
    // between time and host as fields.
    std::size_t index, tagCount;
    bool read;      // read in one pass
    bool converts;  // and made into series without the document
  };
  // The rows fall into three groups. Plain results are read and converted. Results that are well
  // formed but do not fit as series, such as a short row, a numeric tag or a time that is no time,
  // are read but not converted. Errors, partial answers, messages, grouped series, nested lists,
  // repeated keys and broken JSON are not read at all.
  const std::vector<Case> cases = {
      {"one statement, several series", R"({"results":[)" + rows + "]}", 0, 2, true, true},
      {"listings then the select", R"({"results":[)" + tagKeys + "," + fieldKeys + "," + rows + "]}", 2, 2, true, true},
      {"a listing as a select: no times", R"({"results":[)" + tagKeys + "]}", 0, 0, true, false},
      {"no series", R"({"results":[{"statement_id":0}]})", 0, 0, true, true},
      {"empty series", R"({"results":[{"statement_id":0,"series":[]}]})", 0, 2, true, true},
      {"columns only", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f"]}]}]})", 0, 0,
       true, true},
      {"no results", R"({"results":[]})", 0, 0, true, false},
      {"error result", R"({"results":[{"statement_id":0,"error":"database not found: x"}]})", 0, 0, false, false},
      {"error answer", R"({"error":"error parsing query: found EOF"})", 0, 0, false, false},
      {"statement error mid-way, the select", R"({"results":[)" + tagKeys + R"(,{"statement_id":1,"error":"no"},)" +
                                                  rows + "]}",
       2, 2, false, false},
      {"statement error mid-way, the error", R"({"results":[)" + tagKeys + R"(,{"statement_id":1,"error":"no"},)" +
                                                 rows + "]}",
       1, 2, false, false},
      {"partial", R"({"results":[{"statement_id":0,"partial":true,"series":[{"name":"cpu","columns":["time","f"],"values":[["2024-01-01T00:00:00Z",1]]}]}]})",
       0, 0, false, false},
      {"messages", R"({"results":[{"statement_id":0,"messages":[{"level":"warning","text":"x"}]}]})", 0, 0, false, false},
      {"grouped series", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","tags":{"host":"a"},"columns":["time","f"],"values":[["2024-01-01T00:00:00Z",1]]}]}]})",
       0, 0, false, false},
      {"cell that is a list", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f"],"values":[["2024-01-01T00:00:00Z",[1]]]}]}]})",
       0, 0, false, false},
      {"values twice", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f"],"values":[["2024-01-01T00:00:00Z",1]],"values":[["2024-01-01T00:00:01Z",2]]}]}]})",
       0, 0, false, false},
      {"not json", R"({"results":[{"statement_id":0,)", 0, 0, false, false},
      {"row shorter than the columns", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f","host"],"values":[["2024-01-01T00:00:00Z",1]]}]}]})",
       0, 1, true, false},
      {"tag that is a number", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f","host"],"values":[["2024-01-01T00:00:00Z",1,"a"],["2024-01-01T00:00:01Z",1,5]]}]}]})",
       0, 1, true, false},
      {"time that is a number", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f"],"values":[[1700,1]]}]}]})",
       0, 0, true, false},
      {"time that is no time", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","f"],"values":[["yesterday",1]]}]}]})",
       0, 0, true, false},
      {"fewer columns than tags", R"({"results":[{"statement_id":0,"series":[{"name":"cpu","columns":["time","host"],"values":[]}]}]})",
       0, 2, true, false},
  };
  for (const auto& c : cases) {
    influxv1::FastAnswer fast;
    const bool read = fast.Read(c.body);
    EXPECT_EQ(read, c.read) << c.name;
    // The reference: without a fast answer the result comes from the decoded document alone.
    const std::string decoded = Dump(influxv1::FindResult(c.body, nullptr, c.index, c.tagCount));
    if (read) {
      const auto document = nlohmann::json::parse(c.body);
      ASSERT_EQ(fast.size(), document["results"].size()) << c.name;
      // Each statement must also be recoverable as a document equal to the decoded one, and not
      // only the statement being searched.
      for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast.Document(i), document["results"][i]) << c.name;
      QueryResult direct;
      // The bounds check comes first, so an answer with no statements counts as not converted and
      // AppendSeries is not asked for a statement that is not there.
      EXPECT_EQ(c.index < fast.size() && fast.AppendSeries(c.index, c.tagCount, direct), c.converts) << c.name;
    }
    // Runs for every case. Where the answer was read but could not be converted, this shows that
    // falling back to the document gives the same result or the same error text.
    EXPECT_EQ(Dump(influxv1::FindResult(c.body, read ? &fast : nullptr, c.index, c.tagCount)), decoded) << c.name;
  }
  // What both make of the rows, so that both cannot be wrong alike.
  influxv1::FastAnswer fast;
  const std::string body = R"({"results":[)" + rows + "]}";
  ASSERT_TRUE(fast.Read(body));
  auto r = influxv1::FindResult(body, &fast, 0, 2);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& f = r->Results.at("f");
  // A null cell makes no sample. The row at second 1 holds 2.0 and comes back as an integer, and
  // the row at second 5 is missing here because its region is another one, which makes it another
  // series.
  EXPECT_EQ(f.at(R"({"host":"a","region":"eu"})").Values,
            (std::vector<SamplePoint>{{1704067200000, 1.5}, {1704067201000, 2}, {1704067203000, 1e300}}));
  EXPECT_TRUE(f.at(R"({"host":"a","region":"eu"})").Values[1].Value.is_number_integer());
  // The null region is left out of the key. The time ending in .123456789 is cut to milliseconds,
  // giving 1704067204123, and the negative zero comes back as 0. The earlier row of host b has a
  // null in this column and adds nothing.
  EXPECT_EQ(f.at(R"({"host":"b"})").Values, (std::vector<SamplePoint>{{1704067204123, 0}}));
  EXPECT_EQ(f.at(R"({"host":"c","region":"us"})").Values, (std::vector<SamplePoint>{{1704067206000, 4}}));
  const auto& i = r->Results.at("i");
  // Entry 1 is the row at second 3, since the null at second 1 was skipped. Its
  // 18446744073709551615 does not fit into int64.
  EXPECT_TRUE(i.at(R"({"host":"a","region":"eu"})").Values[1].Value.is_number_float()) << "beyond int64 is a float";
  EXPECT_EQ(r->Results.at("s").at(R"({"host":"b"})").Values, (std::vector<SamplePoint>{{1704067204123, "z\"\u00e9"}}));
  // The region was sent as an escape sequence; the series key holds the decoded character.
  EXPECT_EQ(r->Results.at("b").at(R"({"host":"a","region":"hé"})").Values,
            (std::vector<SamplePoint>{{1704067205000, true}}));
  // With 3 tag columns the boolean column b counts as a tag too. The same FastAnswer has already
  // served a call with 2, so this also shows that nothing from that call sticks.
  EXPECT_EQ(Dump(influxv1::FindResult(body, &fast, 0, 3)), Dump(influxv1::FindResult(body, nullptr, 0, 3)))
      << "the same columns read with another tag count";
}

// Two ways for the first ping to fail: a server that answers with an error, and an address where
// the connection is refused. In both the message has to give the cause, and the password must not
// appear in the request target or in the error text.
TEST(InfluxV1Test, StartFailuresNameTheCauseWithoutCredentials) {
  HttpFixture down([](const FixtureRequest&) { return FixtureResponse{503, "application/json", R"({"error":"busy"})"}; });
  auto busy = NewInfluxDBv1Provider({kInfluxDBv1, "x", down.hostPort(), "admin", "s3cret", "", ""}, true);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "ping influx failed: busy");
  const auto seen = down.requests();
  // Exactly one request: a failed ping is not repeated and nothing else is sent after it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path(), "/ping");
  EXPECT_EQ(seen[0].header("authorization"), "Basic YWRtaW46czNjcmV0") << "credentials go as basic auth";
  EXPECT_EQ(seen[0].target.find("s3cret"), std::string::npos);

  // Nothing listens on port 1; the address carries user info that must not show.
  auto refused = NewInfluxDBv1Provider({kInfluxDBv1, "x", "admin:s3cret@127.0.0.1:1", "", "", "", ""}, true);
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 can match only at the start, so this tests for a prefix. The text after
  // it comes from the failed connection and is checked only for the address, in which the password
  // is masked.
  EXPECT_EQ(refused.error().message().rfind("ping influx failed: ", 0), 0u) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("admin:xxxxx@127.0.0.1:1"), std::string::npos) << refused.error().message();
}

// ---- against a real InfluxDB 1.x ----

class InfluxV1ServerTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so tests can use db_
  // without checking it. Each test works in a database of its own, and what one writes is not seen
  // by the others.
  void SetUp() override {
    url_ = testing::ServerFromEnv("TEV_TEST_INFLUXDB1_URL");
    if (url_.empty()) GTEST_SKIP() << "TEV_TEST_INFLUXDB1_URL is not set (scripts/test-servers.sh starts InfluxDB 1.x)";
    dbName_ = Unique("tevdb");
    db_ = Open(dbName_);
    ASSERT_TRUE(db_);
  }

  // The process id separates runs that use the same server, and the counter separates calls within
  // one run: the first name in process 4321 is tevdb_4321_1.
  static std::string Unique(const std::string& prefix) {
    static std::atomic<int> n{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
  }

  // Uses the module's own registry, unlike a test with a Registry of its own. A failure is
  // recorded and null is returned, so a caller that goes on with the result has to check it first.
  DatabasePtr Open(const std::string& name) {
    auto r = InitFromDBConf({kInfluxDBv1, name, url_, "", "", "", ""});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    auto db = InitDatabase(name, true);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return db.value_or(nullptr);
  }

  CollectionPtr Coll(const std::string& name) {
    auto c = db_->FindOrCreateCollection(name);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c.value_or(nullptr);
  }

  // Leaves the measurement unset: writes through a collection use the collection's name, and
  // writes through the database need SetMeasurement on the point.
  static Point P(Tags tags, Fields fields, std::int64_t ms) {
    Point p = NewPoint();
    p.AddTags(tags);
    p.AddFields(fields);
    p.SetTime(At(ms));
    return p;
  }

  // Every database the server holds.
  std::vector<std::string> Databases() {
    // Any collection will do, because the statement names no measurement. The server's answer
    // comes back undecoded, with one row for each database and its name in the first cell.
    auto raw = Coll("any")->FindDataPointsBySyntax("show databases");
    EXPECT_TRUE(raw.has_value());
    std::vector<std::string> names;
    for (const auto& row : (*raw)["results"][0]["series"][0].value("values", nlohmann::json::array())) {
      names.push_back(row[0]);
    }
    return names;
  }

  std::string url_, dbName_;
  DatabasePtr db_;
  // 2023-11-14T22:13:20Z in milliseconds; the tests place their points at small offsets from it.
  static constexpr std::int64_t kT0 = 1700000000000;
};

TEST_F(InfluxV1ServerTest, ConnectCreatesTheDatabaseOnce) {
  auto names = Databases();
  EXPECT_EQ(std::count(names.begin(), names.end(), dbName_), 1);
  // A second database on the same connection, and the first one opened again.
  auto again = InitDatabase(dbName_, true);
  ASSERT_TRUE(again.has_value());
  // The same object and not just an equal one: the name was opened in SetUp, so the second call
  // finds it in the table.
  EXPECT_EQ(again->get(), db_.get());
}

TEST_F(InfluxV1ServerTest, WritesAndFinds) {
  auto cpu = Coll("cpu");
  // Float values throughout (a field has one type); whole ones come back as integers.
  std::vector<Point> batch = {P({{"host", "a"}, {"dc", "x"}}, {{"usage", 1.0}, {"idle", 0.5}}, kT0),
                              P({{"host", "a"}, {"dc", "x"}}, {{"usage", 2.0}}, kT0 + 1000),
                              P({{"host", "b"}, {"dc", "x"}}, {{"usage", 2.5}, {"idle", 0.25}}, kT0 + 2000)};
  // The collection's name wins over the point's own measurement. If it did not, this point would
  // be missing from the results below.
  batch[0].SetMeasurement("ignored");
  ASSERT_TRUE(testing::Ok(cpu->AddDataPoints(batch)));
  Point single = P({{"host", "c"}}, {{"usage", 9.0}, {"note", "n"}, {"up", true}}, kT0 + 3000);
  ASSERT_TRUE(testing::Ok(cpu->AddDataPoint(single)));

  Query q = NewQuery();
  q.SetField("usage");
  // Both bounds are inclusive: the points at kT0 and at kT0 + 2000 are found, while host c, one
  // second after the stop, is not.
  q.SetStart(At(kT0));
  q.SetStop(At(kT0 + 2000));
  auto r = cpu->FindDataPoints(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->Results.size(), 1u);
  const Matrix& usage = r->Results.at("usage");
  // A series key is the tags as JSON with the names in sorted order, so dc comes before host
  // although the points were built the other way round.
  const std::string keyA = R"({"dc":"x","host":"a"})";
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage.at(keyA).Tags, (std::map<std::string, std::string>{{"dc", "x"}, {"host", "a"}}));
  EXPECT_EQ(usage.at(keyA).Values, (std::vector<SamplePoint>{{kT0, 1}, {kT0 + 1000, 2}}));
  const auto& b = usage.at(R"({"dc":"x","host":"b"})").Values;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(usage.at(keyA).Values[0].Value.is_number_integer());
  EXPECT_TRUE(b[0].Value.is_number_float()) << "2.5 stays a float";

  // All fields, one tag value from a list, newest first, paged.
  Query all = NewQuery();
  // Newest first, hosts a and c have points at 3000, 1000 and 0 milliseconds after kT0. One point
  // per page and page 1 skips the first and leaves the one at 1000.
  ASSERT_TRUE(all.AddTag("host", std::vector<std::string>{"a", "c"}));
  all.SetDesc();
  all.SetLimit(1);
  ASSERT_TRUE(all.SetPage(1));
  auto paged = cpu->FindDataPoints(all);
  ASSERT_TRUE(paged.has_value()) << paged.error().message();
  ASSERT_TRUE(paged->Results.contains("usage"));
  EXPECT_EQ(paged->Results.at("usage").at(keyA).Values, (std::vector<SamplePoint>{{kT0 + 1000, 2}}))
      << "the second newest point of hosts a and c";
  EXPECT_FALSE(paged->Results.contains("note")) << "fields without data in the page are left out";

  // A field the measurement does not have gives an empty result.
  Query missing = NewQuery();
  missing.SetField("nope");
  auto none = cpu->FindDataPoints(missing);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Results.empty());

  // Regex: tag values and the field are patterns.
  Query rq = NewQuery();
  // The patterns are anchored by the caller: ^usa finds usage and no other field, and ^[ab]$ takes
  // hosts a and b but not c.
  rq.SetField("^usa");
  ASSERT_TRUE(rq.AddTag("host", std::string("^[ab]$")));
  auto rx = cpu->FindDataPointsWithRegex(rq);
  ASSERT_TRUE(rx.has_value()) << rx.error().message();
  ASSERT_TRUE(rx->Results.contains("usage"));
  EXPECT_EQ(rx->Results.at("usage").size(), 2u);

  // Pivot rows: one per point, time as text, nulls left out.
  Query pq = NewQuery();
  ASSERT_TRUE(pq.AddTag("host", std::string("b")));
  auto rows = cpu->FindPivotDataPoints(pq);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->Rows.size(), 1u);
  EXPECT_EQ(rows->Rows[0].at("time"), "2023-11-14T22:13:22Z");
  EXPECT_EQ(rows->Rows[0].at("usage"), 2.5);
  EXPECT_EQ(rows->Rows[0].at("host"), "b");
  EXPECT_FALSE(rows->Rows[0].contains("note"));
  // The query is used again as it stands: its tag value b is now a pattern, which among hosts a, b
  // and c matches only b.
  auto rrows = cpu->FindPivotDataPointsWithRegex(pq);
  ASSERT_TRUE(rrows.has_value());
  EXPECT_EQ(rrows->Rows.size(), 1u);

  // JSON forms.
  auto fromJson = cpu->FindDataPointsFromJson(R"({"Field":"usage","TagNames":["host"],"TagValues":["c"]})");
  ASSERT_TRUE(fromJson.has_value()) << fromJson.error().message();
  EXPECT_EQ(fromJson->Results.at("usage").at(R"({"host":"c"})").Values, (std::vector<SamplePoint>{{kT0 + 3000, 9}}));

  // Counting ignores order, limit and page.
  Query c = NewQuery();
  c.SetField("usage");
  c.SetDesc();
  c.SetLimit(1);
  ASSERT_TRUE(c.SetPage(3));
  // Four points carry usage: two of host a, one of b and one of c. Had the limit of 1 and page 3
  // been applied, the count could not be 4.
  EXPECT_EQ(cpu->CountDataPoints(c).value_or(0), 4u);
  EXPECT_EQ(cpu->CountDataPointsFromJson(R"({"Field":"idle"})").value_or(0), 2u);
  EXPECT_EQ(cpu->CountDataPoints(NewQuery()).error().message(), "must specify a field");
  Query nothing = NewQuery();
  nothing.SetField("usage");
  ASSERT_TRUE(nothing.AddTag("host", std::string("zzz")));
  // The fallback of 99 keeps a failed call from passing as a count of zero. No matching point is a
  // valid count and not an error.
  EXPECT_EQ(cpu->CountDataPoints(nothing).value_or(99), 0u);

  // Statements of the caller's own.
  auto raw = cpu->FindDataPointsBySyntax("select count(\"usage\") from \"cpu\"");
  ASSERT_TRUE(raw.has_value());
  // Cell 0 of the row is the time and cell 1 the count.
  EXPECT_EQ((*raw)["results"][0]["series"][0]["values"][0][1], 4);
  // The text goes to the server as it is, so for this provider it is InfluxQL, and the rows come
  // back in pivot form.
  auto syntax = cpu->FindInfluxv2PivotDataPoints("select \"usage\" from \"cpu\" where \"host\" = 'c'");
  ASSERT_TRUE(syntax.has_value());
  ASSERT_EQ(syntax->Rows.size(), 1u);
  EXPECT_EQ(syntax->Rows[0].at("usage"), 9);
  // Called on the handle below the front end, so the server's own syntax error is what has to come
  // through.
  auto bad = db_->Handle->findPivotDataPointsWithSyntax("select from", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("error parsing query"), std::string::npos) << bad.error().message();
}

// The plain and the pivot find both build their statement through the same checks, so the messages
// are those of the statement tests above.
TEST_F(InfluxV1ServerTest, QueryErrorsBeforeAnythingIsSent) {
  auto cpu = Coll("cpu");
  Query step = NewQuery();
  step.SetStart(At(kT0));
  step.SetStop(At(kT0 + 1));
  ASSERT_TRUE(step.SetStep("1m"));
  EXPECT_EQ(cpu->FindDataPoints(step).error().message(), "influxdbv1 do not support set step option in query");
  Query page = NewQuery();
  ASSERT_TRUE(page.SetPage(0));
  EXPECT_EQ(cpu->FindPivotDataPoints(page).error().message(),
            "do not specify how many data points will show in one page");
}

TEST_F(InfluxV1ServerTest, DatabaseWritesAndRetentionPolicies) {
  // Recent points: a two-day policy drops older ones.
  const std::int64_t now = SystemClock()->Now().UnixMilli() - 60'000;
  Point p = P({{"host", "a"}}, {{"v", 1}}, now);
  p.SetMeasurement("mem");
  ASSERT_TRUE(testing::Ok(db_->AddRetentionPolicies({{"2d", "1d", "two_days", 1, ""}})));
  // The policy has to exist before a point can be written under it, which is why it is added
  // first.
  p.SetRPName("two_days");
  ASSERT_TRUE(testing::Ok(db_->AddDataPoint(p, true)));
  // Without a policy name this point goes to the default policy. It is what makes the later search
  // under two_days mean something, since that search must not find it.
  Point q = P({{"host", "b"}}, {{"v", 2}}, now);
  q.SetMeasurement("mem");
  std::vector<Point> both = {q};
  ASSERT_TRUE(testing::Ok(db_->AddDataPoints(both, false)));

  auto policies = db_->GetRetentionPolicies(dbName_);
  ASSERT_TRUE(policies.has_value()) << policies.error().message();
  // Searched by name because the server lists its default policy as well.
  auto it = std::find_if(policies->begin(), policies->end(), [](const auto& rp) { return rp.Name == "two_days"; });
  ASSERT_NE(it, policies->end());
  // The server returns durations in its own spelling: the 2d that was sent reads back as 48h0m0s,
  // and the 1d for shard groups as 24h0m0s.
  EXPECT_EQ(it->Duration, "48h0m0s");
  EXPECT_EQ(it->ShardGroupDuration, "24h0m0s");
  EXPECT_EQ(it->Replicas, 1);

  auto mem = Coll("mem");
  Query inRP = NewQuery();
  inRP.SetField("v");
  ASSERT_TRUE(inRP.SetRPName("two_days"));
  auto r = mem->FindDataPoints(inRP);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Results.at("v").size(), 1u) << "only the point written under the policy";

  // Only the name matters for deleting, so the other members stay blank.
  ASSERT_TRUE(testing::Ok(db_->DeleteRetentionPolicies({{"", "", "two_days", 0, ""}})));
  policies = db_->GetRetentionPolicies(dbName_);
  ASSERT_TRUE(policies.has_value());
  EXPECT_TRUE(std::none_of(policies->begin(), policies->end(), [](const auto& rp) { return rp.Name == "two_days"; }));

  auto missing = db_->GetRetentionPolicies(Unique("never"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("query response contain error string(database not found", 0), 0u)
      << missing.error().message();

  // A duration is not a place for more statement.
  auto sneaky = db_->AddRetentionPolicies({{"1d; drop database " + dbName_, "", "x", 1, ""}});
  ASSERT_FALSE(sneaky.has_value());
  // The message quotes the whole text, so the duration was refused as a unit. A duration stands
  // unquoted in the statement, so it has to be checked and cannot be escaped.
  EXPECT_EQ(sneaky.error().message(), "invalid duration \"1d; drop database " + dbName_ + "\"");
  const auto names = Databases();
  EXPECT_EQ(std::count(names.begin(), names.end(), dbName_), 1);
}

TEST_F(InfluxV1ServerTest, HostileNamesAndValuesAreData) {
  // One measurement per hostile text, each with a neighbour that must stay untouched.
  auto keep = Coll("keep");
  Point kept0 = P({{"host", "a"}}, {{"v", 1}}, kT0);
  ASSERT_TRUE(testing::Ok(keep->AddDataPoint(kept0)));
  for (const auto& text : kHostile) {
    SCOPED_TRACE(text);
    // Line protocol cannot carry a line break in a measurement, tag or field name, but it can in a
    // string field. The text with the break therefore appears only in the field s, and plain names
    // take its place elsewhere.
    const bool lineSafe = text.find('\n') == std::string::npos;
    auto coll = Coll(lineSafe ? text : "hostile");
    Point p = P({{"host", lineSafe ? text : "plain"}, {"other", "b"}}, {{lineSafe ? text : "f", 1}, {"s", text}}, kT0);
    ASSERT_TRUE(testing::Ok(coll->AddDataPoint(p))) << "written as data";
    // Read back through every tag-matching form.
    Query q = NewQuery();
    q.SetField(lineSafe ? text : "f");
    ASSERT_TRUE(q.AddTag("host", lineSafe ? text : "plain"));
    auto r = coll->FindDataPoints(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->Results.size(), 1u);
    // The tag value is compared with the original text, so an escape left in or taken out twice on
    // the way there and back would show.
    EXPECT_EQ(r->Results.begin()->second.begin()->second.Tags.at("host"), lineSafe ? text : "plain");
    Query s = NewQuery();
    s.SetField("s");
    auto strings = coll->FindPivotDataPoints(s);
    ASSERT_TRUE(strings.has_value()) << strings.error().message();
    ASSERT_EQ(strings->Rows.size(), 1u);
    EXPECT_EQ(strings->Rows[0].at("s"), text) << "string fields come back exactly, line breaks included";
    // A value that tries to widen the condition matches nothing.
    Query widen = NewQuery();
    widen.SetField("v");
    // The neighbour's only point has host a, and none of the texts equals that or matches it as a
    // pattern. A hit would mean that part of the text had been read as a condition.
    ASSERT_TRUE(widen.AddTag("host", text));
    EXPECT_EQ(keep->CountDataPoints(widen).value_or(99), 0u);
    auto rx = keep->FindDataPointsWithRegex(widen);
    ASSERT_TRUE(rx.has_value()) << rx.error().message();
    // A regex search without a match may leave the field out or give it no series; both count as
    // nothing found.
    EXPECT_TRUE(!rx->Results.contains("v") || rx->Results.at("v").empty());
    // Dropping the hostile measurement leaves the neighbour.
    ASSERT_TRUE(testing::Ok(db_->DeleteCollection(lineSafe ? text : "hostile")));
    Query kept = NewQuery();
    kept.SetField("v");
    // Still the single point written before the loop, checked after each drop and not just once at
    // the end.
    EXPECT_EQ(keep->CountDataPoints(kept).value_or(0), 1u);
  }
  // A line break in a tag value cannot be written and says so; nothing else is written.
  Point broken = P({{"host", "a\nb"}}, {{"v", 2}}, kT0 + 1);
  auto refused = keep->AddDataPoint(broken);
  ASSERT_FALSE(refused.has_value());
  // The refused point has its own tag value and time, so it would have raised the count to 2 and
  // could not have replaced the first one.
  Query kept = NewQuery();
  kept.SetField("v");
  EXPECT_EQ(keep->CountDataPoints(kept).value_or(0), 1u);

  // Hostile database and retention-policy names.
  const std::string odd = Unique("odd\"db'; drop database x");
  auto oddDb = Open(odd);
  ASSERT_TRUE(oddDb);
  auto names = Databases();
  // The name is compared whole, with its quotes and semicolon, so a database created under a
  // shortened name would not count.
  EXPECT_EQ(std::count(names.begin(), names.end(), odd), 1);
  // The policy name holds a quote followed by the word "on", which is what comes next in the
  // statement. Adding, listing and deleting must all treat it as one name.
  ASSERT_TRUE(testing::Ok(oddDb->AddRetentionPolicies({{"1d", "", "rp\" on x", 1, ""}})));
  auto policies = oddDb->GetRetentionPolicies(odd);
  ASSERT_TRUE(policies.has_value()) << policies.error().message();
  EXPECT_TRUE(std::any_of(policies->begin(), policies->end(), [](const auto& rp) { return rp.Name == "rp\" on x"; }));
  ASSERT_TRUE(testing::Ok(oddDb->DeleteRetentionPolicies({{"", "", "rp\" on x", 0, ""}})));
}

TEST_F(InfluxV1ServerTest, DeleteCollectionDropsTheMeasurement) {
  auto gone = Coll("gone");
  // A point without tags is valid and forms a single series with an empty tag set.
  Point p = P({}, {{"v", 1}}, kT0);
  ASSERT_TRUE(testing::Ok(gone->AddDataPoint(p)));
  ASSERT_TRUE(testing::Ok(db_->DeleteCollection("gone")));
  Query q = NewQuery();
  q.SetField("v");
  // The collection object is still usable after the drop: counting a measurement that no longer
  // exists gives 0 and not an error.
  EXPECT_EQ(gone->CountDataPoints(q).value_or(99), 0u);
  // The provider is reached through a weak pointer, so it is locked and checked before its handle
  // is used.
  auto provider = db_->Provider.lock();
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->handle->DropDB(dbName_, false).error().message(), "unimplemented");
}

// A find sends the key listings and its select in one request, the select made from the keys the
// last find saw; keys that have changed since must still shape the answer, and a failing listing
// must still read as the server's error for it.
TEST_F(InfluxV1ServerTest, FindsFollowChangedKeysAndReportListingErrors) {
  auto cpu = Coll("keys");
  Point first = P({{"host", "a"}}, {{"usage", 1.5}}, kT0);
  ASSERT_TRUE(testing::Ok(cpu->AddDataPoint(first)));
  Query q = NewQuery();
  q.SetField("usage");
  // In the first round nothing is known about this measurement's keys; the second can use what the
  // first one saw. Both must give the same answer, so a correct guess changes nothing but the
  // number of requests.
  for (int round = 0; round < 2; ++round) {  // the second round finds the keys it guessed
    auto r = cpu->FindDataPoints(q);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Results.at("usage").at(R"({"host":"a"})").Values, (std::vector<SamplePoint>{{kT0, 1.5}}));
  }

  // A new tag key and a new field: the guessed statement lacks both.
  Point second = P({{"host", "b"}, {"rack", "r1"}}, {{"usage", 2.5}, {"temp", 40.5}}, kT0 + 1000);
  // The keys seen so far are host and usage. A select made from them would put this point into the
  // series of host b without its rack.
  ASSERT_TRUE(testing::Ok(cpu->AddDataPoint(second)));
  auto r = cpu->FindDataPoints(q);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Matrix& usage = r->Results.at("usage");
  ASSERT_TRUE(usage.contains(R"({"host":"b","rack":"r1"})")) << "the new tag key is selected";
  EXPECT_EQ(usage.at(R"({"host":"b","rack":"r1"})").Tags,
            (std::map<std::string, std::string>{{"host", "b"}, {"rack", "r1"}}));
  // With no field named, the guess covers all fields, so this find depends on the new field temp
  // being noticed.
  auto all = cpu->FindPivotDataPoints(NewQuery());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->Rows.size(), 2u);
  // Rows come in order of time, so the second point is row 1.
  EXPECT_EQ(all->Rows[1].at("temp"), 40.5) << "the new field is selected";

  // A field that vanished from the guess: no select result is used for it.
  Query missing = NewQuery();
  missing.SetField("nope");
  auto none = cpu->FindDataPoints(missing);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Results.empty());

  // The database dropped under the collection: the tag listing's own error.
  ASSERT_TRUE(cpu->FindDataPointsBySyntax("drop database " + influxql::Ident(dbName_)).has_value());
  // The keys are still remembered from the earlier finds, but the listings sent along now fail.
  // That error has to reach the caller and must not turn into an empty result.
  auto gone = cpu->FindDataPoints(q);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "database not found: " + dbName_);
}

}  // namespace
}  // namespace tev::db::tsdb
