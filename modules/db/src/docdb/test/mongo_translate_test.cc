// What the MongoDB document provider sends for the query language, checked as documents (canonical
// extended JSON keeps number types apart), and what it makes of found documents. No server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mongo/translate.h"

namespace tev::db::docdb::mongo {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Comparing parsed values ignores whitespace, but ordered_json keeps members in sequence and
// compares them that way, so a swapped sort key or $and member still fails a case.
Json Canon(const Bson& b) { return Json::parse(b.CanonicalJSON()); }

// One row of a test table. The translation runs while the table is being built, so got already
// holds the document or the error when Check sees it.
struct Case {
  const char* name;
  Result<Bson> got;
  const char* want;  // canonical extended JSON, or the start of the error text after "!"
};

// Checks one row. With "!" the call must fail and its message must start with the rest of the
// text; otherwise it must succeed and match the wanted document member by member. An ASSERT here
// leaves only this function, so the rows after a failing one are still checked.
void Check(const Case& c) {
  // Adds the row's name to a failure, which would otherwise point at the same line for each row.
  SCOPED_TRACE(c.name);
  std::string_view want = c.want;
  if (want.starts_with('!')) {
    ASSERT_FALSE(c.got) << c.got->CanonicalJSON();
    EXPECT_THAT(c.got.error().message(), ::testing::StartsWith(std::string(want.substr(1))));
    return;
  }
  ASSERT_TRUE(c.got) << c.got.error().message();
  EXPECT_EQ(Canon(*c.got), Json::parse(want));
}

// Filters are built from values, not from operators. A scalar becomes an equality, an array
// becomes $in (or $or in the regex variant, where each string needs its own $regex), and more than
// one member is joined by $and. Objects and nulls are refused, as are member names with a part
// starting with "$", so a caller's text cannot bring in an operator of its own. The same "$" text
// is accepted as a value, because there it is compared as a string.
TEST(MongoFilter, QueryLanguage) {
  const Case cases[] = {
      {"empty text selects all", queryJsonToMongoBson(""), "{}"},
      {"empty object selects all", queryJsonToMongoBson("{}"), "{}"},
      {"fraction rounded to six decimals (the double nearest 0.123457)",
       queryJsonToMongoBson(R"({"score":0.1234567})"), R"({"score":{"$numberDouble":"0.1234569999999999973"}})"},
      {"whole float becomes an integer", queryJsonToMongoBson(R"({"n":5.0})"), R"({"n":{"$numberInt":"5"}})"},
      {"large integer stays 64-bit", queryJsonToMongoBson(R"({"n":5000000000})"),
       R"({"n":{"$numberLong":"5000000000"}})"},
      {"array is one $in", queryJsonToMongoBson(R"({"tags":["a",1,true]})"),
       R"({"tags":{"$in":["a",{"$numberInt":"1"},true]}})"},
      {"several members joined by $and, dots nest", queryJsonToMongoBson(R"({"a.b":1,"ok":false})"),
       R"({"$and":[{"a.b":{"$numberInt":"1"}},{"ok":false}]})"},
      {"operator-looking value is a plain string", queryJsonToMongoBson(R"({"name":"$where"})"),
       R"({"name":"$where"})"},
      {"null member", queryJsonToMongoBson(R"({"x":null})"), "!field x is nil"},
      {"object member", queryJsonToMongoBson(R"({"name":{"$ne":"x"}})"), "!type object not supported"},
      {"null element", queryJsonToMongoBson(R"({"tags":["a",null]})"), "!type null not supported"},
      {"nested array element", queryJsonToMongoBson(R"({"tags":[["a"]]})"), "!type array not supported"},
      {"operator as member name", queryJsonToMongoBson(R"({"$where":"this.a > 1"})"), "!invalid field name"},
      {"operator inside a path", queryJsonToMongoBson(R"({"a.$gt":1})"), "!invalid field name"},
      {"not an object", queryJsonToMongoBson("[1]"), "!a query must be a JSON object"},
      {"regex string", queryJsonToMongoBsonWithRegex(R"({"name":"^ab"})"),
       R"({"name":{"$regex":"^ab","$options":"i"}})"},
      {"regex array is $or", queryJsonToMongoBsonWithRegex(R"({"name":["a",1]})"),
       R"({"$or":[{"name":{"$regex":"a","$options":"i"}},{"name":{"$numberInt":"1"}}]})"},
      {"regex empty array", queryJsonToMongoBsonWithRegex(R"({"name":[]})"), R"({"$or":[]})"},
      {"regex number stays equality", queryJsonToMongoBsonWithRegex(R"({"n":2.5})"),
       R"({"n":{"$numberDouble":"2.5"}})"},
      {"regex object member", queryJsonToMongoBsonWithRegex(R"({"n":{"$gt":1}})"), "!type object not supported"},
  };
  for (const auto& c : cases) Check(c);
  // Malformed JSON must come back as an error with some text; the wording is left open, so this
  // case cannot be a table row with a fixed message start.
  auto bad = queryJsonToMongoBson("{bad");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());
}

// The arguments are page index, page size, sorting text and projection. Page -1 turns paging off,
// and a size of 0 then means no limit. Pages count from 0, so page 2 of size 10 skips 2 * 10 = 20
// records. INT64_MAX * 2 does not fit in 64 bits, so the skip stays at INT64_MAX instead of
// wrapping to a negative or small number that would show the wrong page.
TEST(MongoFindOptions, PagingSortingAndProjection) {
  const Case cases[] = {
      {"nothing", buildFindOptions(-1, 0, "", {}), "{}"},
      {"page and size", buildFindOptions(2, 10, "", {}),
       R"({"skip":{"$numberLong":"20"},"limit":{"$numberLong":"10"}})"},
      {"limit without paging", buildFindOptions(-1, 5, "", {}), R"({"limit":{"$numberLong":"5"}})"},
      {"page without size", buildFindOptions(0, 0, "", {}),
       "!do not specify how many records will show in one page"},
      {"overflowing page is past the end", buildFindOptions(INT64_MAX, 2, "", {}),
       R"({"skip":{"$numberLong":"9223372036854775807"},"limit":{"$numberLong":"2"}})"},
      {"sort in the given order", buildFindOptions(-1, 0, R"({"fields":["age","name"],"asc":[false,true]})", {}),
       R"({"sort":{"age":{"$numberInt":"-1"},"name":{"$numberInt":"1"}}})"},
      {"sorting without fields", buildFindOptions(-1, 0, R"({"fields":null,"asc":null})", {}), "{}"},
      {"unequal sorting", buildFindOptions(-1, 0, R"({"fields":["a"],"asc":[]})", {}),
       "!in sortOption, fields and asc length are not equal"},
      {"operator as sort field", buildFindOptions(-1, 0, R"({"fields":["$natural"],"asc":[true]})", {}),
       "!invalid field name"},
      {"projection", buildFindOptions(-1, 0, "", {{"a", true}, {"b", false}}),
       R"({"projection":{"a":{"$numberInt":"1"},"b":{"$numberInt":"0"}}})"},
      {"positional projection refused", buildFindOptions(-1, 0, "", {{"a.$", true}}), "!invalid field name"},
  };
  for (const auto& c : cases) Check(c);
}

// Array updates wrap the given value in a list before it goes to the server: "x" becomes ["x"],
// and ["x","y"] is used as it is. An object such as {"$each":[],"$slice":0} therefore lands inside
// the list as data to add or match. Numbers are written as doubles here, as in ordinary records,
// because $pullAll has to name the values as they are stored.
TEST(MongoUpdates, ValuesStayValues) {
  const Case cases[] = {
      {"set with numbers as doubles", setUpdate(R"({"n":5,"a.b":"x"})"),
       R"({"$set":{"n":{"$numberDouble":"5.0"},"a.b":"x"}})"},
      {"operator in set refused", setUpdate(R"({"$inc":{"n":1}})"), "!invalid field name"},
      {"set needs an object", setUpdate("[1]"), "!an update document must be a JSON object"},
      {"push one value", arrayAppendUpdate(R"({"tags":"x"})", false), R"({"$push":{"tags":{"$each":["x"]}}})"},
      {"add to set of several", arrayAppendUpdate(R"({"tags":["x","y"]})", true),
       R"({"$addToSet":{"tags":{"$each":["x","y"]}}})"},
      {"modifiers pushed as one element", arrayAppendUpdate(R"({"tags":{"$each":[],"$slice":0}})", false),
       R"({"$push":{"tags":{"$each":[{"$each":[],"$slice":{"$numberDouble":"0.0"}}]}}})"},
      {"pull one value", arrayDeleteUpdate(R"({"tags":"x"})"), R"({"$pullAll":{"tags":["x"]}})"},
      {"pull condition is an element", arrayDeleteUpdate(R"({"tags":{"$exists":true}})"),
       R"({"$pullAll":{"tags":[{"$exists":true}]}})"},
      {"pull several", arrayDeleteUpdate(R"({"n":[1,2]})"),
       R"({"$pullAll":{"n":[{"$numberDouble":"1.0"},{"$numberDouble":"2.0"}]}})"},
      {"operator as array field", arrayDeleteUpdate(R"({"$where":"x"})"), "!invalid field name"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(MongoRecords, StoredAndReadBack) {
  const Json record = Json::parse(R"({"n":5,"s":"x","a":[1,2.5]})");
  // The second argument selects the raw format. Without it the integers 5 and 1 are stored as
  // doubles, inside arrays too; with it the number types of the JSON are kept.
  Check({"ordinary: numbers as doubles", recordDocument(record, false),
         R"({"n":{"$numberDouble":"5.0"},"s":"x","a":[{"$numberDouble":"1.0"},{"$numberDouble":"2.5"}]})"});
  Check({"raw: as given", recordDocument(record, true),
         R"({"n":{"$numberInt":"5"},"s":"x","a":[{"$numberInt":"1"},{"$numberDouble":"2.5"}]})"});
  Check({"not an object", recordDocument(Json::array({1}), false), "!a document must be a JSON object"});

  // Found: "_id" removed, top level sorted, nested order kept, whole doubles as integers.
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  Bson doc;
  BSON_APPEND_OID(doc.get(), "_id", &oid);
  BSON_APPEND_DOUBLE(doc.get(), "z", 5.0);
  // The nested document is written into the parent's buffer, so nothing may be appended to doc
  // until bson_append_document_end closes it.
  bson_t nested;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "b", &nested);
  BSON_APPEND_INT32(&nested, "y", 1);
  BSON_APPEND_DOUBLE(&nested, "x", 0.5);
  bson_append_document_end(doc.get(), &nested);
  BSON_APPEND_DATE_TIME(doc.get(), "at", 1700000000500);
  // The fields were appended as z, b, at and come out as at, b, z, while y stays before x inside
  // b. The date is in milliseconds, so its last three digits, 500, become the fraction .500.
  EXPECT_EQ(recordText(doc.get()), R"({"at":"2023-11-14T22:13:20.500Z","b":{"y":1,"x":0.5},"z":5})");

  // The raw reader keeps what recordText changes: "_id" stays, as hex text, the fields keep their
  // stored order, and 5.0 remains a floating-point number.
  auto raw = decodeRawRecord(doc.bytes());
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->dump(), R"({"_id":"65a1b2c3d4e5f60718293a4b","z":5.0,"b":{"y":1,"x":0.5},"at":"2023-11-14T22:13:20.500Z"})");
  EXPECT_FALSE(decodeRawRecord("not bson"));
}

// A path is split at dots and each part must be non-empty and must not start with "$". A "$" later
// in a part is fine, as in "a$", and so is an array index, as in "tags.0".
TEST(MongoFieldPath, PartsMustBePlainNames) {
  for (const char* ok : {"a", "a.b", "a$", "tags.0"}) EXPECT_TRUE(CheckFieldPath(ok)) << ok;
  for (const char* bad : {"", "a..b", ".a", "a.", "$x", "a.$x", "a.$"}) {
    EXPECT_FALSE(CheckFieldPath(bad)) << bad;
  }
  // The length is given because a plain literal would end at the zero byte. BSON keys are
  // zero-terminated, so such a name would be cut to "a" and address another field.
  EXPECT_FALSE(CheckFieldPath(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tev::db::docdb::mongo
