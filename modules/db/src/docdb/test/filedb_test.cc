// The file document store seen through the front end: collection file bytes, matching, regex,
// updates and array changes with their messages, sorting, paging and projection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "fixture.h"
#include "tev/util/atomic_file.h"
#include "tev/util/gojson.h"

namespace tev::db::docdb {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FileStoreTest;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A failed call becomes {-1}, so it can never pass for an empty result when a test expects no ids.
// A record without an id counts as 0.
std::vector<int> Ids(const Result<std::vector<Record>>& records) {
  std::vector<int> ids;
  if (!records) return {-1};
  for (const auto& r : *records) ids.push_back(r.value("id", 0));
  return ids;
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// wrongly succeeds. The template below does the same for results that carry a value.
std::string ErrorOf(const Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// ---- the collection file ----

TEST_F(FileStoreTest, NewCollectionFileHoldsEmptyArray) {
  Coll("c");
  EXPECT_EQ(ReadFile(FileOf("c")), "[]");
  struct stat st{};
  ASSERT_EQ(::stat(FileOf("c").c_str(), &st), 0);
  // The expected mode is worked out from the process's own umask, so the test holds in any
  // environment: with umask 022 the file must be 0644 and the directory, checked below, 0755.
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~util::CurrentUmask());
  struct stat dir{};
  ASSERT_EQ(::stat((root_.path() / "db").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0775 & ~util::CurrentUmask());
}

TEST_F(FileStoreTest, AddedRecordsAreSortedCompactJSONStrings) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecord(json{{"name", "a"}, {"age", 3}}));
  ASSERT_TRUE(c.AddRecord(json{{"name", "b"}}));
  // The file is one JSON array whose elements are strings, each holding the encoded text of one
  // record. That is why every quote inside a record appears with a backslash.
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"age\":3,\"name\":\"a\"}","{\"name\":\"b\"}"])");

  // Member order of an ordered record does not survive an add: keys are sorted at every level.
  auto oc = db_->FindOrCreateCollection<ordered_json>("o", std::nullopt);
  ASSERT_TRUE(oc);
  // Keys are out of order at three depths: z before y, b before a, and d before c inside an array
  // element. The expected text has all three sorted, while array elements keep their places.
  ordered_json rec = ordered_json::parse(R"({"z":{"b":1,"a":[{"d":1,"c":2}]},"y":true})");
  ASSERT_TRUE(oc->AddRecord(rec));
  EXPECT_EQ(ReadFile(FileOf("o")), R"(["{\"y\":true,\"z\":{\"a\":[{\"c\":2,\"d\":1}],\"b\":1}}"])");
}

TEST_F(FileStoreTest, StringEscapesAndNumberForms) {
  auto c = Coll("c");
  // The bytes E2 80 A8 and E2 80 A9 are U+2028 and U+2029 in UTF-8. Like the angle brackets and
  // the ampersand they are escaped when the record is encoded, and the resulting backslash is
  // doubled when that text is wrapped as a string in the file.
  ASSERT_TRUE(c.AddRecord(json{{"t", "<a&b>\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01"}}));
  // These values sit on both sides of the switch to exponent form. 1e21 takes an exponent, and the
  // value just below it rounds to the same double, so it prints alike. 0.000001 stays decimal
  // while 1e-7 does not, and 100.0 loses its fraction.
  ASSERT_TRUE(c.AddRecord(json::parse(R"({"big":1e21,"below":999999999999999999999.0,"small":1e-7,"tiny":0.000001,
                                          "half":0.5,"n":-12,"f":100.0})")));
  EXPECT_EQ(ReadFile(FileOf("c")),
            R"(["{\"t\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\\"\\\\\\n\\u0001\"}",)"
            R"("{\"below\":1e+21,\"big\":1e+21,\"f\":100,\"half\":0.5,\"n\":-12,\"small\":1e-7,\"tiny\":0.000001}"])");
  // Read back as the same values.
  auto all = c.ListAllRecord();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["t"], "<a&b>\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01");
  EXPECT_EQ((*all)[1]["small"].get<double>(), 1e-7);
}

TEST_F(FileStoreTest, AddRefusesDuplicatesAndNonRecords) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecord(json{{"name", "a"}}));
  // The message quotes the file path and the encoded record, so both are part of the tested text.
  EXPECT_EQ(ErrorOf(c.AddRecord(json{{"name", "a"}})),
            "[addRecord] add duplicate record in " + FileOf("c").string() + R"(, record({"name":"a"}))");
  EXPECT_EQ(ErrorOf(c.AddRecord(json::array({1}))), "[addRecord] wrong record format! It must be JSON ");
  EXPECT_EQ(ErrorOf(c.AddRecord(json{{"x", std::nan("")}})), "[addRecord] wrong record format! It must be JSON ");
  // The batch is refused as a whole: the finite record ahead of the infinite one is not kept, as
  // the file check below shows. The message also carries the addRecord prefix, not addRecords.
  EXPECT_EQ(ErrorOf(c.AddRecords({json{{"x", 1}}, json{{"x", INFINITY}}})),
            "[addRecord] wrong record format! It must be JSON ");
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"name\":\"a\"}"])") << "refused adds change nothing";
}

TEST_F(FileStoreTest, AddRecordsStopsAtFirstBadRecordKeepingEarlierOnes) {
  auto c = Coll("c");
  // The third record repeats the first one of the same call, so the duplicate check must cover
  // records added moments earlier in the batch. The fourth is valid but never reached.
  EXPECT_EQ(ErrorOf(c.AddRecords({json{{"i", 1}}, json{{"i", 2}}, json{{"i", 1}}, json{{"i", 3}}})),
            "[addRecords] add duplicate record in " + FileOf("c").string() + R"(, record({"i":1}))");
  // The two records before the repeat are kept, in memory and on disk alike.
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"i\":1}","{\"i\":2}"])");
  // A value that is not an object stops the batch at its own position, so {"i":4} before it stays.
  // This differs from a non-finite number, which refuses the batch before anything is added.
  EXPECT_EQ(ErrorOf(c.AddRecords({json{{"i", 4}}, json(5)})), "[addRecords] add wrong record format <5>! It must be JSON ");
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"i\":1}","{\"i\":2}","{\"i\":4}"])");
  // An empty batch succeeds and adds nothing, leaving the three records counted next.
  ASSERT_TRUE(c.AddRecords({}));
  EXPECT_EQ(c.ListAllRecord()->size(), 3u);
}

TEST_F(FileStoreTest, FileIsReplacedNotRewrittenInPlace) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecord(json{{"i", 1}}));
  struct stat before{};
  ASSERT_EQ(::stat(FileOf("c").c_str(), &before), 0);
  ASSERT_TRUE(c.AddRecord(json{{"i", 2}}));
  struct stat after{};
  ASSERT_EQ(::stat(FileOf("c").c_str(), &after), 0);
  // The inode tells the two ways of writing apart: rewriting in place would keep it. A replacement
  // is created while the old file still exists, so the two cannot share a number.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file takes the old one's place";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root_.path() / "db")) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST_F(FileStoreTest, RecordsSurviveReopeningInAnotherRegistry) {
  {
    // The handle lives only in this block, so it is gone before the database is destroyed and
    // reset below. Otherwise the second registry might not be tested against the file alone.
    auto c = Coll("c");
    ASSERT_TRUE(c.AddRecord(json{{"i", 1}, {"s", "x"}}));
    // The empty query matches the one record. The update replaces s and adds n, so the reopened
    // data must show a change to an existing member as well as a new one.
    ASSERT_TRUE(c.UpdateRecords("{}", R"({"s":"y","n":2.5})"));
  }
  const std::string bytes = ReadFile(FileOf("c"));
  // Drop every reference to the open handle, so the next open reads the file afresh.
  db_->Destroy(false);
  db_.reset();
  Registry other;
  ASSERT_TRUE(other.InitFromDBConf({.DBType = "filedb", .DBName = "db", .Url = root_.path().string()}));
  auto db = other.InitDatabase("db", false);
  ASSERT_TRUE(db);
  auto again = db->FindOrCreateCollection<Record>("c", std::nullopt);
  ASSERT_TRUE(again);
  auto all = again->ListAllRecord();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0], json::parse(R"({"i":1,"s":"y","n":2.5})"));
  // Opening and listing must not rewrite the file: its bytes equal those saved before the reopen.
  EXPECT_EQ(ReadFile(FileOf("c")), bytes);
}

TEST(FileStoreLoadTest, ReadsTheTextAfterTheLastLineFeed) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "db");
  // Only the array after the line feed counts here, so the junk in front does no harm. In bad.db
  // the line feed comes last, the text after it is empty, and there is no array to load.
  WriteFile(root.path() / "db" / "c.db", "old junk\n[\"{\\\"a\\\":1}\"]");
  WriteFile(root.path() / "db" / "bad.db", "[\"{\\\"a\\\":1}\"]\n");
  Registry registry;
  ASSERT_TRUE(registry.InitFromDBConf({.DBType = "filedb", .DBName = "db", .Url = root.path().string()}));
  auto db = registry.InitDatabase("db", false);
  ASSERT_TRUE(db);
  auto c = db->FindOrCreateCollection<Record>("c", std::nullopt);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c->ListAllRecord(), (std::vector<Record>{json{{"a", 1}}}));
  auto bad = db->FindOrCreateCollection<Record>("bad", std::nullopt);
  EXPECT_FALSE(bad) << "a file ending with a line feed does not load";
  EXPECT_EQ(ReadFile(root.path() / "db" / "bad.db"), "[\"{\\\"a\\\":1}\"]\n") << "and is left as it was";
}

TEST(FileStoreNamesTest, NamesThatLeaveTheRootAreRefused) {
  TempDir root;
  Registry registry;
  // The explicit length keeps the zero byte inside the last name; built from the literal alone,
  // the string would end at "a". The absolute path is listed because joining one to a root with
  // std::filesystem drops the root.
  for (const std::string& name : std::vector<std::string>{"..", ".", "a/b", "/etc", std::string("a\0b", 3)}) {
    // Loading the configuration succeeds even for a bad name. The refusal comes from InitDatabase,
    // so that is where the message is checked.
    ASSERT_TRUE(registry.InitFromDBConf({.DBType = "filedb", .DBName = name, .Url = (root.path() / "r").string()}));
    auto db = registry.InitDatabase(name, false);
    ASSERT_FALSE(db) << name;
    EXPECT_NE(db.error().message().find("invalid database name"), std::string::npos) << db.error().message();
  }
  ASSERT_TRUE(registry.InitFromDBConf({.DBType = "filedb", .DBName = "ok", .Url = (root.path() / "r").string()}));
  auto db = registry.InitDatabase("ok", false);
  ASSERT_TRUE(db);
  // The database directory is r/ok under the temporary root, so "../../x" taken literally would
  // put x.db directly in that root. The existence check after the loop looks for exactly that
  // file.
  for (const std::string name : {"", "..", "../../x", "a/b"}) {
    auto c = db->FindOrCreateCollection<Record>(name, std::nullopt);
    ASSERT_FALSE(c) << name;
    EXPECT_NE(c.error().message().find("invalid collection name"), std::string::npos) << c.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "x.db"));
}

// ---- matching ----

class QueryTest : public FileStoreTest {
 protected:
  // The three records differ in the shape of the same fields so that one query can separate them:
  // tags is an array or a plain string, a is an object or an array, and x is missing, a number or
  // null.
  void SetUp() override {
    FileStoreTest::SetUp();
    coll_ = Coll("q");
    ASSERT_TRUE(coll_->AddRecord(json::parse(R"({"id":1,"tags":["x","y"],"n":"b","a":{"b":1},"v":1.0,"ok":true})")));
    ASSERT_TRUE(coll_->AddRecord(json::parse(R"({"id":2,"tags":["z"],"n":"c","a":{"b":2,"c":[1,2]},"x":5,"ok":false})")));
    ASSERT_TRUE(coll_->AddRecord(json::parse(R"({"id":3,"tags":"x","n":null,"a":[{"b":7}],"x":null})")));
  }
  // Optional because the handle can only be obtained after the base SetUp has run.
  std::optional<Collection<Record>> coll_;
};

TEST_F(QueryTest, EqualityArraysPathsAndNull) {
  // Expected ids are in collection order. For example, "a.0.b" with 7 goes to record 3, takes
  // element 0 of its array a and then member b. "a.b" with 1 finds only record 1, since a name
  // does not step into an array's elements. An empty query array shares no element with anything,
  // so it matches nothing.
  struct Case {
    const char* query;
    std::vector<int> ids;
  } cases[] = {
      {"{}", {1, 2, 3}},
      {"", {1, 2, 3}},
      {"{ }", {1, 2, 3}},
      {R"({"tags":"x"})", {1, 3}},           // element of an array, or the plain value
      {R"({"n":["a","b"]})", {1}},           // one of the query's elements
      {R"({"tags":["y","z"]})", {1, 2}},     // arrays sharing an element
      {R"({"tags":[]})", {}},
      {R"({"a.b":1})", {1}},                 // nested member
      {R"({"a.0.b":7})", {3}},               // decimal component indexes an array
      {R"({"tags.0":"z"})", {2}},
      {R"({"x":null})", {1, 3}},             // null matches a missing field and a null one
      {R"({"n":null})", {3}},
      {R"({"v":1})", {1}},                   // 1 equals 1.0
      {R"({"id":2.0})", {2}},
      {R"({"ok":false})", {2}},
      {R"({"ok":"false"})", {}},             // types must agree
      {R"({"a":{"c":[1,2],"b":2}})", {2}},   // objects member by member, any order
      {R"({"a":{"c":[2,1],"b":2}})", {}},    // arrays in order
      {R"({"id":2,"n":"c"})", {2}},          // every member must hold
      {R"({"id":2,"n":"b"})", {}},
      {R"({"n":"B"})", {}},
      {R"({"nope.deeper":null})", {1, 2, 3}},
  };
  for (const auto& c : cases) {
    // Page -1 with size 0 asks for every match without paging, and the empty sort text keeps
    // collection order.
    EXPECT_EQ(Ids(coll_->FindRecords(c.query, -1, 0, "", {})), c.ids) << c.query;
  }
}

TEST_F(QueryTest, RegexMatchesTheTextOfValues) {
  // A pattern may match any part of the text unless it is anchored. "z" is found inside the raw
  // text ["z"] of record 2, whereas "^x$" rejects ["x","y"] and accepts only the plain x of record
  // 3. The query value [1] acts as a character class, so it matches the id text 1.
  struct Case {
    const char* query;
    std::vector<int> ids;
  } cases[] = {
      {R"({"n":"^b"})", {1}},
      {R"({"n":"B"})", {}},                  // case-sensitive
      {R"({"n":"^$"})", {3}},                // null reads as empty text
      {R"({"id":"^2$"})", {2}},              // a number's JSON text
      {R"({"ok":"^t"})", {1}},               // booleans as true/false
      {R"({"tags":"z"})", {2}},              // an array's raw text
      {R"({"tags":"^x$"})", {3}},
      {R"({"a":"\"c\":\\[1"})", {2}},        // an object's raw text
      {R"({"missing":"^$"})", {1, 2, 3}},
      {R"({"id":[1]})", {1}},                // an array query value is one expression over its text
      {R"({"id":1})", {1}},
      {R"({"n":"b|c","id":"2"})", {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(coll_->FindRecordsWithRegex(c.query, -1, 0, "", {})), c.ids) << c.query;
  }
  auto bad = coll_->FindRecordsWithRegex(R"({"n":"("})", -1, 0, "", {});
  ASSERT_FALSE(bad);
  // Finding the text at position 0 makes this a prefix check. The rest of the message describes
  // the pattern error and is left open.
  EXPECT_EQ(bad.error().message().rfind("invalid regex pattern for key n: ", 0), 0u) << bad.error().message();
}

TEST_F(QueryTest, WrongFormatMessages) {
  // The calls run while this table is built, and the loop only compares texts. Text that does not
  // parse is reported under the called method's name, while valid JSON that is not an object is
  // reported by the matching or per-record step. The spacing after the bracket differs between
  // messages and is compared exactly.
  struct Case {
    const char* name;
    std::string error;
    std::string want;
  } cases[] = {
      {"find, not JSON", ErrorOf(coll_->FindRecords("{bad", -1, 0, "", {})),
       "[findRecords]wrong query filter format <{bad>! It must be JSON "},
      {"find, not an object", ErrorOf(coll_->FindRecords("[1]", -1, 0, "", {})),
       "[getMatchRecords]wrong query filter format <[1]>! It must be JSON "},
      {"regex, not JSON", ErrorOf(coll_->FindRecordsWithRegex("{bad", -1, 0, "", {})),
       "[findRecordsWithRegex]wrong query filter format <{bad>! It must be JSON "},
      {"regex, not an object", ErrorOf(coll_->FindRecordsWithRegex("5", -1, 0, "", {})),
       "[getMatchRecordsWithRegex]wrong query filter format <5>! It must be JSON "},
      {"deleteRecords", ErrorOf(coll_->DeleteRecords("{bad")),
       "[deleteRecords] wrong query filter format <{bad>! It must be JSON "},
      {"updateRecords, document", ErrorOf(coll_->UpdateRecords("{}", "{bad")),
       "[updateRecords] wrong update record format <{bad>! It must be JSON "},
      {"updateRecords, query", ErrorOf(coll_->UpdateRecords("{bad", "{}")),
       "[updateRecords]wrong query filter format <{bad>! It must be JSON "},
      {"updateRecords, unnamed member", ErrorOf(coll_->UpdateRecords("{}", "[1]")),
       "[updateRecord] update wrong record format <[1]>! It must be JSON "},
      {"arrayAppend, document", ErrorOf(coll_->ArrayAppend("{}", "{bad", false)),
       "[arrayAppend] wrong update record format <{bad>! It must be JSON "},
      {"arrayAppend, query", ErrorOf(coll_->ArrayAppend("{bad", "{}", false)),
       "[arrayAppend]wrong query filter format <{bad>! It must be JSON "},
      {"arrayDelete, document", ErrorOf(coll_->ArrayDelete("{}", "{bad")),
       "[arrayDelete] wrong update record format <{bad>! It must be JSON "},
      {"arrayDelete, query", ErrorOf(coll_->ArrayDelete("{bad", "{}")),
       "[arrayDelete]wrong query filter format <{bad>! It must be JSON "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want) << c.name;
  // None of the refused calls may have removed a record, including the delete.
  EXPECT_EQ(coll_->ListAllRecord()->size(), 3u);
}

TEST_F(QueryTest, FieldFilter) {
  // A true entry selects a field. One that the record lacks, here zz, still appears in the result,
  // with null.
  auto only = coll_->FindRecords(R"({"id":1})", -1, 0, "", {{"id", true}, {"zz", true}});
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, std::vector<Record>{json::parse(R"({"id":1,"zz":null})")});
  // With only false entries, everything except the named fields is returned.
  auto without = coll_->FindRecords(R"({"id":2})", -1, 0, "", {{"tags", false}, {"a", false}});
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, std::vector<Record>{json::parse(R"({"id":2,"n":"c","x":5,"ok":false})")});
  // Once any entry is true, only the selected fields come back, so the false entry for id2 changes
  // nothing.
  auto both = coll_->FindRecords(R"({"id":2})", -1, 0, "", {{"id", true}, {"n", true}, {"id2", false}});
  EXPECT_EQ(*both, std::vector<Record>{json::parse(R"({"id":2,"n":"c"})")});
  // The match-all path returns whole records.
  auto all = coll_->FindRecords("{}", -1, 0, "", {{"id", true}});
  ASSERT_TRUE(all);
  // Six is the full member count of the first record: id, tags, n, a, v and ok. The filter naming
  // only id had no effect.
  EXPECT_EQ((*all)[0].size(), 6u);
}

TEST_F(FileStoreTest, FieldFilterPassesNumbersThroughDoubles) {
  auto c = Coll("c");
  // The number is above the signed 64-bit maximum but fits an unsigned one, and it has more digits
  // than a double can hold.
  ASSERT_TRUE(c.AddRecord(json::parse(R"({"id":1,"u":12345678901234567891})")));
  auto r = c.FindRecords(R"({"id":1})", -1, 0, "", {{"u", true}});
  ASSERT_TRUE(r);
  // Doubles of this size are 2048 apart, so the stored value moves to the nearest one. Its
  // shortest decimal form has 17 significant digits, and the remaining three places are filled
  // with zeros.
  EXPECT_EQ((*r)[0]["u"].get<std::uint64_t>(), 12345678901234567000ull);
  auto whole = c.FindRecords(R"({"id":1})", -1, 0, "", {});
  EXPECT_EQ((*whole)[0]["u"].get<std::uint64_t>(), 12345678901234567891ull) << "no filter, text unchanged";
}

// ---- sorting and paging ----

TEST_F(FileStoreTest, SortingByFieldsInTurn) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json{{"id", 1}, {"name", "c"}, {"age", 30}}, json{{"id", 2}, {"name", "b"}, {"age", 20}},
                            json{{"id", 3}, {"name", "a"}, {"age", 30}}, json{{"id", 4}, {"name", "d"}, {"age", 10}}}));
  Sorting by_age;
  // Order of calls is order of importance. Age 30 is shared by ids 1 and 3, so the name decides
  // between them: a comes before c, giving 3, 1, and then 2 and 4 by falling age.
  by_age.Descending("age").Ascending("name");
  EXPECT_EQ(by_age.Build(), R"({"fields":["age","name"],"asc":[false,true]})");
  EXPECT_EQ(Ids(c.FindRecords("{}", -1, 0, by_age.Build(), {})), (std::vector<int>{3, 1, 2, 4}));
  Sorting by_name;
  by_name.Descending("name");
  EXPECT_EQ(Ids(c.FindRecords("{}", -1, 0, by_name.Build(), {})), (std::vector<int>{4, 1, 2, 3}));
  // A sorting without fields keeps the collection's order, as does no sorting.
  EXPECT_EQ(Ids(c.FindRecords("{}", -1, 0, Sorting{}.Build(), {})), (std::vector<int>{1, 2, 3, 4}));
  // Sorting a result never reorders the collection itself.
  EXPECT_EQ(Ids(c.ListAllRecord()), (std::vector<int>{1, 2, 3, 4}));
  // Numbers first: a string second value is read as a decimal.
  ASSERT_TRUE(c.AddRecord(json{{"id", 5}, {"name", "e"}, {"age", "25"}}));
  Sorting asc_age;
  asc_age.Ascending("age").Ascending("id");
  // The ages compared are 20, 10 and the string "25". Read as a decimal the string is the largest,
  // so the ids come out as 4, 2, 5.
  auto r = c.FindRecords(R"({"id":[2,4,5]})", -1, 0, asc_age.Build(), {});
  EXPECT_EQ(Ids(r), (std::vector<int>{4, 2, 5}));

  EXPECT_EQ(ErrorOf(c.FindRecords("{}", -1, 0, R"({"fields":["a"],"asc":[]})", {})),
            "in sortOption, fields and asc length are not equal");
  // Only the presence of an error is required for unreadable sort text, not its wording.
  EXPECT_NE(ErrorOf(c.FindRecords("{}", -1, 0, "{not json", {})), "");
}

TEST_F(FileStoreTest, SortingWithMissingAndMixedValuesKeepsEveryRecord) {
  auto c = Coll("c");
  std::vector<Record> records;
  // The rules overlap and the last one wins. 15 first gets a number and then an array, 10 a string
  // and then an array, while 2 gets no age at all. The sort therefore meets numbers, strings,
  // arrays and missing values together.
  for (int i = 0; i < 40; ++i) {
    json r{{"id", i}};
    if (i % 3 == 0) r["age"] = i;
    if (i % 3 == 1) r["age"] = std::to_string(i);
    if (i % 5 == 0) r["age"] = json::array({i});
    records.push_back(r);
  }
  ASSERT_TRUE(c.AddRecords(records));
  Sorting s;
  s.Descending("age");
  auto r = c.FindRecords("{}", -1, 0, s.Build(), {});
  ASSERT_TRUE(r);
  auto ids = Ids(r);
  // The order among mixed kinds is deliberately not checked. Sorting the ids leaves only the
  // question whether each of the 40 came back exactly once, which an inconsistent comparison could
  // break.
  std::sort(ids.begin(), ids.end());
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[i] = i;
  EXPECT_EQ(ids, want);
}

TEST_F(FileStoreTest, Paging) {
  auto c = Coll("c");
  std::vector<Record> records;
  for (int i = 0; i < 25; ++i) records.push_back(json{{"id", i}, {"even", i % 2 == 0}});
  ASSERT_TRUE(c.AddRecords(records));
  // Pages count from zero: page 2 of size 10 skips 20 records and returns the remaining five. Page
  // 3 would start at 30, past the end, and is empty rather than an error.
  EXPECT_EQ(Ids(c.FindRecords("{}", 2, 10, "", {})), (std::vector<int>{20, 21, 22, 23, 24}));
  EXPECT_EQ(Ids(c.FindRecords("{}", 3, 10, "", {})), std::vector<int>{});
  EXPECT_EQ(Ids(c.FindRecords("{}", 0, 3, "", {})), (std::vector<int>{0, 1, 2}));
  // A page of -1 with a positive size acts as the first page.
  EXPECT_EQ(Ids(c.FindRecords("{}", -1, 2, "", {})), (std::vector<int>{0, 1}));
  EXPECT_EQ(Ids(c.FindRecords("{}", -1, 100, "", {})).size(), 25u);
  // From page 0 upward the size must be positive. Page -1 with size 0, used all over these tests,
  // is the exception that returns everything.
  EXPECT_EQ(ErrorOf(c.FindRecords("{}", 0, 0, "", {})), "do not specify how many records will show in one page");
  EXPECT_EQ(ErrorOf(c.FindRecords("{}", 1, -5, "", {})), "do not specify how many records will show in one page");
  // Page times size does not fit in 64 bits here. The result must still be an empty page, not a
  // start position that wrapped around to an existing record.
  EXPECT_EQ(Ids(c.FindRecords("{}", INT64_MAX, INT64_MAX, "", {})), std::vector<int>{});
  // Paging follows matching and sorting.
  Sorting desc;
  desc.Descending("id");
  // The even ids in falling order are 24, 22, 20, 18, 16 and so on. Page 1 of size 4 skips the
  // first four, which shows that filtering and sorting happen before the cut.
  EXPECT_EQ(Ids(c.FindRecords(R"({"even":true})", 1, 4, desc.Build(), {})), (std::vector<int>{16, 14, 12, 10}));
  // An empty collection has no pages to complain about.
  EXPECT_EQ(Ids(Coll("empty").FindRecords("{}", 0, 0, "", {})), std::vector<int>{});
}

// ---- updates ----

TEST_F(FileStoreTest, UpdateKeepsMemberOrderAndWritesSingleNumbersWithoutExponent) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecord(json{{"name", "a"}, {"age", 3}}));
  // Existing members keep their places and new ones follow in the order of the update. The same
  // 1e21 is written in two ways: in full as the direct value of big, but with an exponent inside
  // the object new. Keys within that object are sorted.
  auto r = c.UpdateRecord(R"({"name":"a"})",
                          R"({"name":"c","new":{"y":1,"x":2.5,"e":1e21},"big":1e21,"int":5.0,"neg":-0.25,"s":"<&>","b":false,"l":[3,1e-7]})");
  // The outcome has two parts: found says whether a record matched, and error is set only on
  // failure, so both need checking.
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.found);
  EXPECT_EQ(ReadFile(FileOf("c")),
            R"(["{\"age\":3,\"name\":\"c\",\"new\":{\"e\":1e+21,\"x\":2.5,\"y\":1},\"big\":1000000000000000000000,)"
            R"(\"int\":5,\"neg\":-0.25,\"s\":\"\\u003c\\u0026\\u003e\",\"b\":false,\"l\":[3,1e-7]}"])");
}

TEST_F(FileStoreTest, UpdatePaths) {
  // Missing steps of a path are created: an array when the next component is a number, otherwise
  // an object. "arr.3" on [1,2] fills index 2 with null before setting index 3. A plain value in
  // the way, such as a:5, is replaced by an object, and of two equal keys the last one wins.
  struct Case {
    const char* record;
    const char* update;
    const char* want;
  } cases[] = {
      {R"({"x":1})", R"({"a.b.c":1})", R"({"x":1,"a":{"b":{"c":1}}})"},
      {R"({"a":{"z":0}})", R"({"a.b":1})", R"({"a":{"z":0,"b":1}})"},
      {R"({"a":5})", R"({"a.b":1})", R"({"a":{"b":1}})"},
      {R"({"arr":[1,2]})", R"({"arr.1":"x"})", R"({"arr":[1,"x"]})"},
      {R"({"arr":[1,2]})", R"({"arr.3":true})", R"({"arr":[1,2,null,true]})"},
      {R"({"arr":[]})", R"({"arr.1":0})", R"({"arr":[null,0]})"},
      {R"({"x":1})", R"({"list.2":7})", R"({"x":1,"list":[null,null,7]})"},
      {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a.b.c":[1,{"k":0.1}]})", R"({"a":{"b":{"c":[1,{"k":0.1}],"d":2}}})"},
      {R"({"x":1})", R"({"x":2,"x":3})", R"({"x":3})"},
  };
  for (const auto& tc : cases) {
    auto c = Coll("paths");
    // Every case uses the same collection, so it is emptied first. Without this the file would
    // also hold the records of earlier cases.
    ASSERT_TRUE(c.DeleteRecords("{}"));
    ASSERT_TRUE(c.AddRecord(json::parse(tc.record)));
    auto r = c.UpdateRecords("{}", tc.update);
    ASSERT_TRUE(r) << tc.update << ": " << r.error().message();
    std::string want = "[";
    // The expected record is quoted and escaped the way the file stores it, which keeps the table
    // above readable.
    util::AppendJSONString(want, tc.want);
    want += "]";
    EXPECT_EQ(ReadFile(FileOf("paths")), want) << tc.record << " + " << tc.update;
  }
}

TEST_F(FileStoreTest, UpdateMessages) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json{{"id", 1}, {"name", "a"}}, json{{"id", 2}, {"name", "b"}}}));
  const std::string before = ReadFile(FileOf("c"));
  // The update would leave record 1 exactly as it is, and that counts as a duplicate: the record
  // matched, so found is true, yet an error is returned.
  auto same = c.UpdateRecord(R"({"id":1})", R"({"name":"a"})");
  EXPECT_TRUE(same.found);
  ASSERT_TRUE(same.error);
  EXPECT_EQ(same.error->message(),
            "[updateRecord] update duplicate record in " + FileOf("c").string() + R"(, record({"id":1,"name":"a"}))");
  // Here the change would make record 1 equal to record 2, the other way to produce a duplicate.
  auto clash = c.UpdateRecord(R"({"id":1})", R"({"id":2,"name":"b"})");
  ASSERT_TRUE(clash.error);
  EXPECT_NE(clash.error->message().find("update duplicate record"), std::string::npos);
  // Setting a member to null is refused, and the message has to name that member.
  auto null_value = c.UpdateRecord(R"({"id":1})", R"({"name":null})");
  ASSERT_TRUE(null_value.error);
  EXPECT_NE(null_value.error->message().find("name"), std::string::npos) << null_value.error->message();
  EXPECT_EQ(ReadFile(FileOf("c")), before);

  // No match is not an error for a single update; found alone reports it. UpdateRecords below
  // simply succeeds.
  auto none = c.UpdateRecord(R"({"id":9})", R"({"name":"z"})");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(ReadFile(FileOf("c")), before);
  EXPECT_TRUE(c.UpdateRecords(R"({"id":9})", R"({"name":"z"})"));
}

TEST_F(FileStoreTest, UpdateRecordsStopsAtFirstFailureKeepingEarlierChanges) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json{{"id", 1}}, json{{"id", 2}, {"k", 0}}, json{{"id", 3}}}));
  // The second record already holds k = 0: setting it again is a duplicate.
  auto r = c.UpdateRecords("{}", R"({"k":0})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(R"(record({"id":2,"k":0}))"), std::string::npos) << r.error().message();
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"id\":1,\"k\":0}","{\"id\":2,\"k\":0}","{\"id\":3}"])");
}

TEST_F(FileStoreTest, ArrayAppend) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json::parse(R"({"id":1,"tags":["x"],"n":[1,2]})"), json::parse(R"({"id":2,"tags":[]})")}));
  // An array value is added element by element and a plain value as one element, so n grows by 3
  // and 2.5 and tags by y.
  ASSERT_TRUE(c.ArrayAppend(R"({"id":1})", R"({"tags":"y","n":[3,2.5]})", false));
  // With duplicates ignored, y is skipped and z added. The missing member list is created as an
  // array around the given object, whose keys are sorted.
  ASSERT_TRUE(c.ArrayAppend(R"({"id":1})", R"({"tags":["y","z"],"list":{"b":1,"a":2}})", true));
  EXPECT_EQ(ReadFile(FileOf("c")),
            R"(["{\"id\":1,\"n\":[1,2,3,2.5],\"tags\":[\"x\",\"y\",\"z\"],\"list\":[{\"a\":2,\"b\":1}]}",)"
            R"("{\"id\":2,\"tags\":[]}"])");

  // Nothing new with ignoreDuplicate: the record and the file stay as they are.
  const std::string before = ReadFile(FileOf("c"));
  // Unlike an update that changes nothing, this call succeeds.
  ASSERT_TRUE(c.ArrayAppend(R"({"id":1})", R"({"tags":["x","z"]})", true));
  EXPECT_EQ(ReadFile(FileOf("c")), before);
  // Without it, repeats are appended, also within one value.
  ASSERT_TRUE(c.ArrayAppend(R"({"id":2})", R"({"tags":["q","q"]})", false));
  // For a member that does not exist yet, repeats within the value are dropped too: two r's become
  // one.
  ASSERT_TRUE(c.ArrayAppend(R"({"id":2})", R"({"more":["r","r"]})", true));
  EXPECT_EQ(c.FindRecord(R"({"id":2})", {}).record, json::parse(R"({"id":2,"tags":["q","q"],"more":["r"]})"));

  EXPECT_EQ(ErrorOf(c.ArrayAppend(R"({"id":1})", R"({"id":3})", false)), "only array can use this function");
  EXPECT_TRUE(c.ArrayAppend(R"({"id":7})", R"({"tags":"w"})", false)) << "no match is no error";
}

TEST_F(FileStoreTest, ArrayDelete) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecord(json::parse(R"({"id":1,"tags":["x","y","z","x"],"n":[1,2.0,3]})")));
  // Each occurrence of x goes, not just the first. The 2 also removes 2.0, because numbers compare
  // by value, leaving n with only 1.
  ASSERT_TRUE(c.ArrayDelete("{}", R"({"tags":"x","n":[2,3]})"));
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"id\":1,\"n\":[1],\"tags\":[\"y\",\"z\"]}"])");
  // When nothing is removed the record would be saved unchanged, so the duplicate error of an
  // update appears. The quoted record is the state after the delete above.
  const std::string dup = "[updateRecord] update duplicate record in " + FileOf("c").string() +
                          R"(, record({"id":1,"n":[1],"tags":["y","z"]}))";
  EXPECT_EQ(ErrorOf(c.ArrayDelete("{}", R"({"tags":"q"})")), dup) << "nothing removed";
  EXPECT_EQ(ErrorOf(c.ArrayDelete("{}", R"({"missing":"q"})")), dup) << "every member skipped";
  EXPECT_EQ(ErrorOf(c.ArrayDelete("{}", R"({"id":1})")), "only array can use this function");
}

// ---- deletes ----

TEST_F(FileStoreTest, Deletes) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json{{"id", 1}, {"g", "a"}}, json{{"id", 2}, {"g", "b"}}, json{{"id", 3}, {"g", "a"}}}));
  // Deleting a single record needs exactly one match. With two, found is true and an error tells
  // how many there were.
  auto two = c.DeleteRecord(R"({"g":"a"})");
  EXPECT_TRUE(two.found);
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->message(), "record is not unique, len(2)");
  EXPECT_EQ(c.ListAllRecord()->size(), 3u) << "nothing deleted on a non-unique match";

  auto one = c.DeleteRecord(R"({"id":2})");
  EXPECT_TRUE(one.found);
  EXPECT_FALSE(one.error);
  // Repeating the delete finds nothing and reports no error.
  auto none = c.DeleteRecord(R"({"id":2})");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.error);

  ASSERT_TRUE(c.DeleteRecords(R"({"id":9})"));
  EXPECT_EQ(Ids(c.ListAllRecord()), (std::vector<int>{1, 3}));
  ASSERT_TRUE(c.DeleteRecords(R"({"g":"a"})"));
  // Removing the last records leaves an empty array in the file, the same content a new collection
  // has.
  EXPECT_EQ(ReadFile(FileOf("c")), "[]");

  // A one-record collection keeps its record when the query does not match it.
  ASSERT_TRUE(c.AddRecord(json{{"id", 5}}));
  auto miss = c.DeleteRecord(R"({"id":6})");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(c.ListAllRecord()->size(), 1u);
}

// Finds by a path read the values kept from earlier finds of that path, and the file is extended
// in place by adds: after every kind of change both must agree with the records themselves, and
// the file with a fresh encoding of them in collection order.
TEST_F(FileStoreTest, FindsAndFileFollowEveryKindOfChange) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json{{"id", 1}, {"g", "a"}, {"l", {1}}}, json{{"id", 2}, {"g", "b"}},
                            json{{"id", 3}, {"g", "a"}}}));
  auto idsOf = [&](const std::string& query) { return Ids(c.FindRecords(query, -1, 0, "", {})); };
  // The file as it must read for the records in memory: one JSON string per record, in order.
  auto expectedFile = [&] {
    std::string out = "[";
    auto all = c.ListAllRecord();
    // If listing fails the loop is skipped and the result is "[]", so the comparison fails for any
    // file that holds records instead of dereferencing an error.
    for (std::size_t i = 0; all && i < all->size(); ++i) {
      if (i) out += ",";
      util::AppendJSONString(out, util::GoJSON((*all)[i]));
    }
    return out + "]";
  };
  // These two finds run before any change, so values for the paths g and l are already kept when
  // the steps begin. A change that left them stale would show up in the loop.
  EXPECT_EQ(idsOf(R"({"g":"a"})"), (std::vector<int>{1, 3}));
  EXPECT_EQ(idsOf(R"({"l":1})"), (std::vector<int>{1}));

  struct Step {
    const char* what;
    std::function<bool()> change;
    // The ids expected after the step for the three queries of the loop: g equal to a, l holding
    // 1, and id 4.
    std::vector<int> groupA, withL1, id4;
  };
  // Each step starts from the state the previous one left, so their order matters. For instance,
  // "update one" moves record 3 to group b, which is why "update many" gives l to 2, 3 and 5, and
  // "delete many" later removes those same three.
  const std::vector<Step> steps = {
      {"add", [&] { return bool(c.AddRecord(json{{"id", 4}, {"g", "a"}})); }, {1, 3, 4}, {1}, {4}},
      {"add several", [&] { return bool(c.AddRecords({json{{"id", 5}, {"g", "b"}}, json{{"id", 6}, {"g", "a"}}})); },
       {1, 3, 4, 6}, {1}, {4}},
      {"update one", [&] { return !c.UpdateRecord(R"({"id":3})", R"({"g":"b"})").error; }, {1, 4, 6}, {1}, {4}},
      {"update many", [&] { return bool(c.UpdateRecords(R"({"g":"b"})", R"({"l":[1]})")); }, {1, 4, 6}, {1, 2, 3, 5},
       {4}},
      {"array append", [&] { return bool(c.ArrayAppend(R"({"id":4})", R"({"l":1})", false)); }, {1, 4, 6},
       {1, 2, 3, 4, 5}, {4}},
      {"array delete", [&] { return bool(c.ArrayDelete(R"({"id":1})", R"({"l":1})")); }, {1, 4, 6}, {2, 3, 4, 5}, {4}},
      {"delete one", [&] { return !c.DeleteRecord(R"({"id":4})").error; }, {1, 6}, {2, 3, 5}, {}},
      {"delete many", [&] { return bool(c.DeleteRecords(R"({"g":"b"})")); }, {1, 6}, {}, {}},
      {"add after deletes", [&] { return bool(c.AddRecord(json{{"id", 4}, {"l", {1}}})); }, {1, 6}, {4}, {4}},
      {"delete all", [&] { return bool(c.DeleteRecords("{}")); }, {}, {}, {}},
      {"add to the empty collection", [&] { return bool(c.AddRecord(json{{"id", 4}, {"g", "a"}})); }, {4}, {}, {4}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // A failed step ends the test, since the expected ids of later steps would no longer apply.
    ASSERT_TRUE(step.change());
    EXPECT_EQ(idsOf(R"({"g":"a"})"), step.groupA);
    EXPECT_EQ(idsOf(R"({"l":1})"), step.withL1);
    EXPECT_EQ(idsOf(R"({"id":4})"), step.id4);
    EXPECT_EQ(ReadFile(FileOf("c")), expectedFile());
  }
}

// Many paths asked for: finds beyond the kept ones still match.
TEST_F(FileStoreTest, FindsByManyPathsMatch) {
  auto c = Coll("c");
  json rec{{"id", 1}};
  // Only the first record has the members k0 to k39. The second lacks them, so a query for null
  // finds it and a query for the number finds the first.
  for (int k = 0; k < 40; ++k) rec["k" + std::to_string(k)] = k;
  ASSERT_TRUE(c.AddRecords({rec, json{{"id", 2}}}));
  for (int k = 0; k < 40; ++k) {
    const std::string key = "k" + std::to_string(k);
    EXPECT_EQ(Ids(c.FindRecords(json{{key, k}}.dump(), -1, 0, "", {})), (std::vector<int>{1})) << key;
    EXPECT_EQ(Ids(c.FindRecords(json{{key, nullptr}}.dump(), -1, 0, "", {})), (std::vector<int>{2})) << key;
  }
  // The last path asked for is changed in one record and added to the other. Both must then be
  // found by the new value, while k0, the first path asked for, still gives its old answer.
  ASSERT_TRUE(c.UpdateRecords("{}", R"({"k39":40})"));
  EXPECT_EQ(Ids(c.FindRecords(R"({"k39":40})", -1, 0, "", {})), (std::vector<int>{1, 2}));
  EXPECT_EQ(Ids(c.FindRecords(R"({"k0":0})", -1, 0, "", {})), (std::vector<int>{1}));
}

// Writers and readers on one collection from several threads: every add lands once, in memory
// and in the file.
TEST_F(FileStoreTest, ConcurrentAddsAndFinds) {
  auto c = Coll("c");
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(c.AddRecord(json{{"t", t}, {"i", i}}));
        auto mine = c.FindRecords(R"({"t":)" + std::to_string(t) + "}", -1, 0, "", {});
        // Only this thread adds records with its t, so after its add number i it must see exactly
        // i + 1 of them, whatever the others are doing.
        EXPECT_TRUE(mine && mine->size() == static_cast<std::size_t>(i + 1));
        // The query names both t and i, so each update marks one record. An update lost among the
        // threads would lower the final count.
        EXPECT_TRUE(c.UpdateRecords(R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}",
                                    R"({"seen":true})"));
      }
    });
  }
  // All writers must have finished before the totals are read.
  for (auto& th : threads) th.join();
  auto all = c.FindRecords(R"({"seen":true})", -1, 0, "", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kEach));
  // The file must parse as one array with 4 times 40, that is 160, strings, so no add was lost or
  // written twice there either.
  EXPECT_EQ(json::parse(ReadFile(FileOf("c"))).size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tev::db::docdb
