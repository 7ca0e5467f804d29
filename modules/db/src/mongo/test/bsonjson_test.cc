// JSON to BSON and back, and the redaction of connection strings in error texts. No server.
#include <gtest/gtest.h>

#include "tev/db/mongo/bsonjson.h"

namespace tev::db::mongo {
namespace {

using Json = nlohmann::ordered_json;

TEST(BsonJson, NumbersAsDoublesOrKeptTypes) {
  const Json v = Json::parse(R"({"i":5,"big":5000000000,"f":0.5,"huge":18446744073709551615})");
  auto doubles = DocumentFromJSON(v, Numbers::kDoubles);
  ASSERT_TRUE(doubles);
  EXPECT_EQ(Json::parse(doubles->CanonicalJSON()),
            Json::parse(R"({"i":{"$numberDouble":"5.0"},"big":{"$numberDouble":"5000000000.0"},)"
                        R"("f":{"$numberDouble":"0.5"},"huge":{"$numberDouble":"18446744073709551616.0"}})"));
  auto kept = DocumentFromJSON(v, Numbers::kKeepTypes);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Json::parse(kept->CanonicalJSON()),
            Json::parse(R"({"i":{"$numberInt":"5"},"big":{"$numberLong":"5000000000"},)"
                        R"("f":{"$numberDouble":"0.5"},"huge":{"$numberDouble":"18446744073709551616.0"}})"));
}

TEST(BsonJson, RoundTripKeepsOrderAndNesting) {
  const Json v = Json::parse(R"({"z":{"b":[1,"x",null,true],"a":{}},"a":"s"})");
  auto doc = DocumentFromJSON(v, Numbers::kKeepTypes);
  ASSERT_TRUE(doc);
  EXPECT_EQ(DocumentToJSON(doc->get()), v);
}

TEST(BsonJson, RefusedInput) {
  EXPECT_FALSE(DocumentFromJSON(Json::array(), Numbers::kDoubles));
  Json withNul = Json::object();
  withNul[std::string("a\0b", 3)] = 1;
  EXPECT_FALSE(DocumentFromJSON(withNul, Numbers::kDoubles));
}

TEST(BsonJson, NumbersReadByValue) {
  Bson doc;
  BSON_APPEND_INT32(doc.get(), "a", 3);
  BSON_APPEND_INT64(doc.get(), "b", 4);
  BSON_APPEND_DOUBLE(doc.get(), "c", 4.5);
  BSON_APPEND_UTF8(doc.get(), "d", "5");
  bson_decimal128_t dec;
  bson_decimal128_from_string("6.25", &dec);
  BSON_APPEND_DECIMAL128(doc.get(), "e", &dec);
  const std::pair<const char*, double> want[] = {{"a", 3}, {"b", 4}, {"c", 4.5}, {"e", 6.25}};
  for (const auto& [key, value] : want) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), key));
    double got = 0;
    EXPECT_TRUE(NumberOf(it, got)) << key;
    EXPECT_EQ(got, value) << key;
  }
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, doc.get(), "d"));
  double got = 0;
  EXPECT_FALSE(NumberOf(it, got)) << "a string is not a number";
}

TEST(Redact, CredentialsLeaveConnectionStrings) {
  const std::pair<const char*, const char*> cases[] = {
      {"bad uri mongodb://admin:s3cret@127.0.0.1:1/?x=1", "bad uri mongodb://<redacted>@127.0.0.1:1/?x=1"},
      {"mongodb://u:p@ss@h:1", "mongodb://<redacted>@h:1"},
      {"mongodb://127.0.0.1:1/?directConnection=true", "mongodb://127.0.0.1:1/?directConnection=true"},
      {"a mongodb://a:b@h:1 and mongodb+srv://c:d@e/", "a mongodb://<redacted>@h:1 and mongodb+srv://<redacted>@e/"},
      {"no address at all", "no address at all"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Redact(in), out) << in;
}

}  // namespace
}  // namespace tev::db::mongo
