// The MongoDB document provider against a server: the in-memory wire server for everything it
// does (TEV_TEST_MONGO_WIRE_URL), a real server for what it does not enforce (unique indexes,
// authentication, time-series collections; TEV_TEST_MONGODB_URL). Each test skips, saying why,
// when its server is not there. Connection failures need no server.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../mongo/test/testserver.h"
#include "tev/db/docdb/docdb.h"
#include "tev/db/docdb/mongodb.h"

namespace tev::db::docdb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using tev::db::mongo::testing::ServerFromEnv;
using tev::db::mongo::testing::TestServer;
using tev::db::mongo::testing::UniqueName;
using Json = nlohmann::json;

// A registry whose "mongodb" init reaches the test server with its own credentials (the wire
// server has none; validation still sees the record's).
class MongoDocTest : public ::testing::Test {
 protected:
  // GTEST_SKIP and the ASSERT macros return from Open only, not from its caller. The derived
  // fixtures therefore make Open the whole of SetUp; a step added after the call would still run
  // without a database.
  void Open(const char* var) {
    std::string why;
    auto server = ServerFromEnv(var, why);
    if (!server) GTEST_SKIP() << why;
    server_ = *server;
    // The wrapped init has to be registered before InitDatabase below, which opens the provider
    // with it.
    registry_.RegisterProviderInit(kMongoDB, tev::db::mongo::testing::WithCredentialsOf(server_, InitMongo));
    // A fresh name for each test keeps tests on the same server out of each other's collections,
    // and TearDown drops exactly this database.
    dbName_ = UniqueName("tevdoc");
    ASSERT_TRUE(registry_.InitFromDBConf(
        {.DBType = "mongodb", .DBName = dbName_, .Url = server_.url, .Username = "tev", .Password = "unused"}));
    auto db = registry_.InitDatabase(dbName_, true);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed. db_ is empty then, and there is nothing to
    // drop.
    if (!db_) return;
    // The drop goes through a second provider that logs in with the server's own credentials, not
    // with the made-up ones of the registry's record. Its result is ignored, so a failed cleanup
    // does not fail the test.
    auto provider = InitMongo({.DBType = "mongodb", .DBName = dbName_, .Url = server_.url,
                               .Username = server_.username, .Password = server_.password},
                              true);
    if (provider) (void)(*provider)->DropDB(dbName_, true);
    db_->Destroy(true);
  }
  Collection<Json> Coll(const std::string& name, std::optional<CollOptions> options = std::nullopt) {
    auto c = db_->FindOrCreateCollection<Json>(name, options);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return *c;
  }
  // An error becomes a test failure as well as an empty list, so a check that expects no names
  // cannot pass merely because the query failed. A record without a "name" shows up as "?".
  static std::vector<std::string> Names(const Result<std::vector<Json>>& records) {
    std::vector<std::string> out;
    if (!records) {
      ADD_FAILURE() << records.error().message();
      return out;
    }
    for (const auto& r : *records) out.push_back(r.value("name", "?"));
    return out;
  }

  TestServer server_;
  Registry registry_;
  std::string dbName_;
  // Set only once Open has got through every step; TearDown uses it as the sign that a database
  // exists.
  std::optional<Database> db_;
};

class WireDocTest : public MongoDocTest {
 protected:
  void SetUp() override { Open(tev::db::mongo::testing::kWireVar); }
};

TEST_F(WireDocTest, RecordsGoThroughJSONAndComeBackWithoutId) {
  auto coll = Coll("plain");
  // In a JSON initializer, {"x", "y"} is an array of two strings, while {{"b", 1}}, a list of key
  // and value pairs, is an object. One brace more or less changes the stored type.
  ASSERT_TRUE(coll.AddRecord({{"name", "a"}, {"n", 5}, {"tags", {"x", "y"}}, {"sub", {{"b", 1}}}}));
  auto found = coll.FindRecord(R"({"name":"a"})", {});
  ASSERT_FALSE(found.error) << found.error->message();
  ASSERT_TRUE(found.found && found.record);
  EXPECT_FALSE(found.record->contains("_id"));
  EXPECT_EQ(found.record->at("n"), 5);
  EXPECT_EQ(found.record->at("sub"), Json({{"b", 1}}));
  // Adding no records is a success that stores nothing: the listing below shows only "a", "b" and
  // "c".
  ASSERT_TRUE(coll.AddRecords({}));
  ASSERT_TRUE(coll.AddRecords({{{"name", "b"}}, {{"name", "c"}}}));
  EXPECT_THAT(Names(coll.ListAllRecord()), UnorderedElementsAre("a", "b", "c"));

  // Raw format: the bytes as stored, "_id" included.
  auto raw = Coll("raw", CollOptions{.UseRawFormat = true});
  ASSERT_TRUE(raw.AddRecord({{"name", "r"}, {"n", 7}}));
  // Page index -1 with size 0 means no paging: every match comes back.
  auto rows = raw.FindRecords("{}", -1, 0, "", {});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().at("name"), "r");
  EXPECT_EQ(rows->front().at("n"), 7);
  // An object identifier has 12 bytes, written as two hex digits each.
  EXPECT_EQ(rows->front().at("_id").get<std::string>().size(), 24u) << "object identifier as hex";
}

TEST_F(WireDocTest, QueryLanguage) {
  auto coll = Coll("query");
  ASSERT_TRUE(coll.AddRecords({
      {{"name", "ABC"}, {"n", 1}, {"tags", {"x", "y"}}, {"a", {{"b", 1}}}},
      {{"name", "abd"}, {"n", 2.5}, {"tags", {"z"}}, {"ok", true}},
      {{"name", "zz"}, {"n", 0.1234567}},
  }));
  // A list in a filter means any of its members: [2.5,7] finds the record with 2.5, and ["z","q"]
  // finds tags ["z"] although no record has "q". A plain value also matches an array that holds
  // it, a dotted name reaches into a sub-document, and 1.0 equals the integer 1. The rounding case
  // searches for 0.123457, which is not the stored 0.1234567.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"tags":"x"})", {"ABC"}},
      {R"({"n":1.0})", {"ABC"}},
      {R"({"n":[2.5,7]})", {"abd"}},
      {R"({"tags":["z","q"]})", {"abd"}},
      {R"({"a.b":1})", {"ABC"}},
      {R"({"ok":true,"n":2.5})", {"abd"}},
      {R"({"n":0.1234567})", {}},  // rounded to six decimals in the filter, stored as given
      {R"({"name":"^ab"})", {}},   // no regular expressions outside the regex variant
      {R"({"name":"$ne"})", {}},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_THAT(Names(coll.FindRecords(query, -1, 0, "", {})), ::testing::UnorderedElementsAreArray(want)) << query;
  }
  // The regex variant ignores case: "^ab" finds "ABC" as well as "abd".
  EXPECT_THAT(Names(coll.FindRecordsWithRegex(R"({"name":"^ab"})", -1, 0, "", {})),
              UnorderedElementsAre("ABC", "abd"));
  // A list of patterns matches when one of them does: "^zz$" gives "zz" and "C$" gives "ABC".
  EXPECT_THAT(Names(coll.FindRecordsWithRegex(R"({"name":["^zz$","C$"]})", -1, 0, "", {})),
              UnorderedElementsAre("ABC", "zz"));
  // A null value, an operator object and a field name starting with "$" are errors, not queries
  // that match nothing.
  for (const char* bad : {R"({"n":null})", R"({"n":{"$gt":0}})", R"({"$where":"true"})"}) {
    EXPECT_FALSE(coll.FindRecords(bad, -1, 0, "", {})) << bad;
  }
}

TEST_F(WireDocTest, PagingSortingAndFieldFilter) {
  auto coll = Coll("pages");
  std::vector<Json> records;
  // The two-digit names sort as text in the same order as i, and age cycles through 0, 1, 2 to
  // give ties for the two-key sort below.
  for (int i = 0; i < 25; ++i) {
    records.push_back({{"name", fmt::format("r{:02}", i)}, {"i", i}, {"age", i % 3}, {"extra", "e"}});
  }
  ASSERT_TRUE(coll.AddRecords(records));
  const std::string byI = Sorting().Ascending("i").Build();
  // Pages count from zero: page 2 of size 10 skips 20 records, which leaves the last five of the
  // 25.
  auto page2 = coll.FindRecords("{}", 2, 10, byI, {});
  EXPECT_THAT(Names(page2), ElementsAre("r20", "r21", "r22", "r23", "r24"));
  // Page 3 would skip 30 of 25 records. Going past the end is an empty success, not an error.
  auto page3 = coll.FindRecords("{}", 3, 10, byI, {});
  ASSERT_TRUE(page3);
  EXPECT_TRUE(page3->empty());
  // Size 0 is refused once a page is asked for; it is accepted only together with index -1.
  EXPECT_EQ(coll.FindRecords("{}", 0, 0, "", {}).error().message(),
            "do not specify how many records will show in one page");
  // With index -1 a positive size is a plain limit, here the first three in sort order.
  EXPECT_THAT(Names(coll.FindRecords("{}", -1, 3, Sorting().Descending("i").Build(), {})),
              ElementsAre("r24", "r23", "r22"));
  // The order of the sort calls is the order of precedence. For i from 0 to 5 the ages are 0, 1,
  // 2, 0, 1, 2, so age 2 comes first with r02 and r05, then r01 and r04, then r00 and r03; the
  // name decides within each pair.
  auto mixed = coll.FindRecords(R"({"i":[0,1,2,3,4,5]})", -1, 0, Sorting().Descending("age").Ascending("name").Build(), {});
  EXPECT_THAT(Names(mixed), ElementsAre("r02", "r05", "r01", "r04", "r00", "r03"));

  // A field marked true keeps only the fields so marked; one marked false, as in the next query,
  // drops that field and keeps the others.
  auto only = coll.FindRecords(R"({"i":3})", -1, 0, "", {{"name", true}});
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->front(), Json({{"name", "r03"}}));
  auto without = coll.FindRecords(R"({"i":3})", -1, 0, "", {{"extra", false}});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->front().contains("extra"));
  EXPECT_TRUE(without->front().contains("age"));
}

TEST_F(WireDocTest, UpdatesAndArrays) {
  auto coll = Coll("updates");
  ASSERT_TRUE(coll.AddRecords({{{"name", "a"}, {"g", 1}, {"tags", {"x"}}}, {{"name", "b"}, {"g", 1}, {"tags", {"x"}}}}));

  // The single-record update refuses a filter with two matches. It reports found together with an
  // error, and neither record is changed.
  auto twice = coll.UpdateRecord(R"({"g":1})", R"({"v":1})");
  EXPECT_TRUE(twice.found);
  ASSERT_TRUE(twice.error);
  EXPECT_EQ(twice.error->message(), "record is not unique, len(2)");
  EXPECT_TRUE(Names(coll.FindRecords(R"({"v":1})", -1, 0, "", {})).empty()) << "nothing updated";
  // No match is not an error: callers have to look at found to tell this from a completed update.
  auto none = coll.UpdateRecord(R"({"name":"q"})", R"({"v":1})");
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.error);
  // A dotted name sets a nested member and creates the missing parent, so "sub.k" yields
  // {"sub":{"k":"s"}}.
  auto one = coll.UpdateRecord(R"({"name":"a"})", R"({"v":2,"sub.k":"s"})");
  EXPECT_TRUE(one.found && !one.error);
  auto a = coll.FindRecord(R"({"name":"a"})", {});
  ASSERT_TRUE(a.record);
  EXPECT_EQ(a.record->at("v"), 2);
  EXPECT_EQ(a.record->at("sub"), Json({{"k", "s"}}));
  ASSERT_TRUE(coll.UpdateRecords(R"({"g":1})", R"({"w":true})"));
  EXPECT_THAT(Names(coll.FindRecords(R"({"w":true})", -1, 0, "", {})), UnorderedElementsAre("a", "b"));

  // With the last argument true, elements already present are skipped: ["x"] plus ["x","y"]
  // becomes ["x","y"], not three elements.
  ASSERT_TRUE(coll.ArrayAppend(R"({"name":"a"})", R"({"tags":["x","y"]})", true));
  // With false the value is appended even when it is there already, so ["x"] becomes ["x","x"].
  // The missing field "more" is created as an array holding the single value.
  ASSERT_TRUE(coll.ArrayAppend(R"({"name":"b"})", R"({"tags":"x","more":1})", false));
  EXPECT_EQ(coll.FindRecord(R"({"name":"a"})", {}).record->at("tags"), Json({"x", "y"}));
  auto b = coll.FindRecord(R"({"name":"b"})", {});
  EXPECT_EQ(b.record->at("tags"), Json({"x", "x"}));
  EXPECT_EQ(b.record->at("more"), Json({1}));
  // The removal takes out every equal element in every matching record: "b" loses both of its "x"
  // and keeps an empty array, not a missing field.
  ASSERT_TRUE(coll.ArrayDelete(R"({"g":1})", R"({"tags":"x"})"));
  EXPECT_EQ(coll.FindRecord(R"({"name":"a"})", {}).record->at("tags"), Json({"y"}));
  EXPECT_EQ(coll.FindRecord(R"({"name":"b"})", {}).record->at("tags"), Json::array());

  // DeleteRecord follows the same rule as UpdateRecord: two matches are an error, and both records
  // stay.
  auto del = coll.DeleteRecord(R"({"g":1})");
  EXPECT_TRUE(del.found);
  ASSERT_TRUE(del.error);
  EXPECT_EQ(Names(coll.ListAllRecord()).size(), 2u);
  EXPECT_TRUE(coll.DeleteRecord(R"({"name":"a"})").found);
  ASSERT_TRUE(coll.DeleteRecords("{}"));
  EXPECT_TRUE(Names(coll.ListAllRecord()).empty());
}

// Crafted texts stay values: they neither widen a delete or update nor act as modifiers.
TEST_F(WireDocTest, CraftedTextsCannotWidenWrites) {
  auto coll = Coll("crafted");
  ASSERT_TRUE(coll.AddRecords({{{"name", "a"}, {"tags", {"x", "y"}}}, {{"name", "b"}, {"tags", {"x"}}}}));
  // Taken as operators, these would select by condition instead of by value; the first would match
  // both records. The last one places the operator after a dot, so checking only the start of the
  // name would not catch it.
  for (const char* query : {R"({"name":{"$ne":"zzz"}})", R"({"$where":"true"})", R"({"$or":[{"name":"a"}]})",
                            R"({"name.$ne":"zzz"})"}) {
    EXPECT_FALSE(coll.DeleteRecords(query)) << query;
    EXPECT_FALSE(coll.UpdateRecords(query, R"({"hit":true})")) << query;
  }
  // Here the operator text is the value, not a key. The call is valid, looks for a record
  // literally named "$ne" and deletes nothing.
  ASSERT_TRUE(coll.DeleteRecords(R"({"name":"$ne"})"));
  ASSERT_TRUE(coll.UpdateRecords(R"({"name":"{\"$ne\":1}"})", R"({"hit":true})"));
  EXPECT_FALSE(coll.UpdateRecords(R"({"name":"a"})", R"({"$unset":{"tags":1}})"));
  EXPECT_FALSE(coll.ArrayDelete(R"({"name":"a"})", R"({"$where":"x"})"));
  // A pull condition is an element to remove, a push modifier an element to add.
  ASSERT_TRUE(coll.ArrayDelete(R"({"name":"a"})", R"({"tags":{"$exists":true}})"));
  // The object is pushed whole as one element, so the tags of "b" grow from one to two. Acting as
  // modifiers, "$each" with nothing to add and "$slice" 0 would have left the array empty.
  ASSERT_TRUE(coll.ArrayAppend(R"({"name":"b"})", R"({"tags":{"$each":[],"$slice":0}})", false));
  EXPECT_EQ(coll.FindRecord(R"({"name":"a"})", {}).record->at("tags"), Json({"x", "y"}));
  auto b = coll.FindRecord(R"({"name":"b"})", {});
  ASSERT_TRUE(b.record);
  EXPECT_EQ(b.record->at("tags").size(), 2u) << b.record->dump();
  EXPECT_THAT(Names(coll.ListAllRecord()), UnorderedElementsAre("a", "b"));
  EXPECT_TRUE(Names(coll.FindRecords(R"({"hit":true})", -1, 0, "", {})).empty());
}

TEST_F(WireDocTest, CollectionsAndIndexes) {
  const std::string name = "indexed";
  // Asks the server through a separate connection, so the answer does not depend on what db_
  // remembers about its collections.
  auto exists = [&] {
    auto provider = InitMongo({.Url = server_.url, .Username = server_.username, .Password = server_.password}, true);
    EXPECT_TRUE(provider);
    auto handle = (*provider)->ConnectDB(dbName_, true);
    auto r = (*handle)->collectionExists(name, true);
    (void)(*provider)->DisConnectDB(true);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && *r;
  };
  EXPECT_FALSE(exists());
  // The semicolon separates the fields of one compound index; the server lists it below as a
  // single key with name and age, both ascending.
  auto coll = Coll(name, CollOptions{.Indexes = {{"name;age", {.Sparse = false, .Unique = true}}}});
  ASSERT_TRUE(coll.AddRecord({{"name", "a"}, {"age", 1}}));
  EXPECT_TRUE(exists());

  // The index as the server lists it.
  mongoc_client_t* client = mongoc_client_new(server_.full.c_str());
  ASSERT_NE(client, nullptr);
  mongoc_collection_t* c = mongoc_client_get_collection(client, dbName_.c_str(), name.c_str());
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(c, nullptr);
  std::vector<std::string> keys;
  const bson_t* spec = nullptr;
  // The cursor owns spec and may reuse its memory on the next step, so the key text is copied into
  // keys within the loop body.
  while (mongoc_cursor_next(cursor, &spec)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, spec, "key")) {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &len, &data);
      bson_t key;
      // The key is a view into the cursor's bytes, not a copy, and needs no bson_destroy. The text
      // made from it below is allocated and has to be released with bson_free.
      bson_init_static(&key, data, len);
      char* text = bson_as_relaxed_extended_json(&key, nullptr);
      bson_iter_t u;
      const bool unique = bson_iter_init_find(&u, spec, "unique") && bson_iter_as_bool(&u);
      keys.push_back(fmt::format("{}{}", text, unique ? " unique" : ""));
      bson_free(text);
    }
  }
  // The cursor and the collection handle depend on the client, so the client is destroyed last.
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(c);
  mongoc_client_destroy(client);
  // Contains, not an exact list, because the server also reports its own index on "_id".
  EXPECT_THAT(keys, ::testing::Contains(R"({ "name" : 1, "age" : 1 } unique)"));

  EXPECT_THAT(db_->ListCollections(), ElementsAre(name));
  ASSERT_TRUE(db_->DeleteCollection(name));
  EXPECT_TRUE(db_->ListCollections().empty());
  EXPECT_FALSE(exists());
  ASSERT_TRUE(db_->DeleteCollection(name)) << "a collection that is gone is deleted";
}

TEST_F(WireDocTest, GridFSFiles) {
  // The explicit length 4 is needed: built from the literal alone, the string would end at the NUL
  // and hold only "a".
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(db_->CreateFile("a.bin", R"({"kind":"blob","n":1})", binary));
  ASSERT_TRUE(db_->CreateFile("b.txt", R"({"kind":"text"})", "hello"));
  ASSERT_TRUE(db_->CreateFile("empty", "{}", ""));
  EXPECT_FALSE(db_->CreateFile("bad", "{not json", "x"));

  auto all = db_->FindFiles("{}");
  ASSERT_TRUE(all) << all.error().message();
  // Metadata comes back as compact JSON text with 1 still an integer. Three entries also show that
  // the file with malformed metadata left nothing behind.
  EXPECT_THAT(all->metadata, UnorderedElementsAre(R"({"kind":"blob","n":1})", R"({"kind":"text"})", "{}"));
  EXPECT_THAT(all->contents, UnorderedElementsAre(binary, "hello", ""));

  // Queries run against the stored file entry, so the caller's own fields need the "metadata."
  // prefix while the name is the top-level "filename".
  auto text = db_->FindFiles(R"({"metadata.kind":"text"})");
  ASSERT_TRUE(text);
  EXPECT_THAT(text->contents, ElementsAre("hello"));
  auto byName = db_->FindFiles(R"({"filename":"a.bin"})");
  ASSERT_TRUE(byName);
  EXPECT_THAT(byName->contents, ElementsAre(binary));
  EXPECT_FALSE(db_->FindFiles(R"({"filename":{"$ne":""}})"));
}

// One connection serves many threads at once, each call on a client of its own; after the
// disconnect every call fails instead of reaching the server.
TEST_F(WireDocTest, ConcurrentCallersShareOneConnection) {
  // A provider of the test's own, because it is disconnected at the end while TearDown still has
  // to use db_.
  auto provider = InitMongo({.Url = server_.url, .Username = server_.username, .Password = server_.password}, true);
  ASSERT_TRUE(provider) << provider.error().message();
  auto handle = (*provider)->ConnectDB(dbName_, true);
  ASSERT_TRUE(handle);
  auto coll = (*handle)->createCollection("shared", std::nullopt, true);
  ASSERT_TRUE(coll) << coll.error().message();
  constexpr int kThreads = 6;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Alternate deadlines so clients of both kinds are in use together.
        const bool useTimeout = i % 2 == 0;
        if (!(*coll)->addRecord(RecordValue{{"t", t}, {"i", i}}, useTimeout)) ++failures;
        // Doubled braces are literal braces to fmt: thread 2 at step 3 searches for {"t":2,"i":3}.
        // Each pair is unique, so the thread must find exactly the one record it has just added.
        auto mine = (*coll)->findRecords(fmt::format(R"({{"t":{},"i":{}}})", t, i), -1, 0, "", {}, useTimeout);
        if (!mine || mine->size() != 1) ++failures;
      }
    });
  }
  // All workers must have finished before the counters are read, and before the disconnect below,
  // which would make their remaining calls fail.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = (*coll)->findRecords("{}", -1, 0, "", {}, true);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kThreads * kEach));

  ASSERT_TRUE((*provider)->DisConnectDB(true));
  // The collection handle outlives the connection; calls with and without a deadline must both be
  // refused.
  for (const bool useTimeout : {true, false}) {
    auto after = (*coll)->addRecord(RecordValue{{"late", true}}, useTimeout);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "mongodb client is disconnected");
  }
}

TEST(MongoConnect, FailuresNameNoCredentials) {
  // Nothing listens on port 1 of the loopback address.
  auto refused = InitMongo({.DBType = "mongodb", .DBName = "d", .Url = "127.0.0.1:1", .Username = "admin",
                            .Password = "pw-S3cret"},
                           true);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("failed pinging mongodb: "));
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("pw-S3cret")));

  auto inUrl = InitMongo({.Url = "admin:pw-S3cret@127.0.0.1:1"}, true);
  ASSERT_FALSE(inUrl);
  EXPECT_THAT(inUrl.error().message(), Not(HasSubstr("pw-S3cret")));
  // Port 99999 is above the limit of 65535, so this error comes from reading the URL rather than
  // from connecting, a separate path that could quote the password.
  auto badUrl = InitMongo({.Url = "admin:pw-S3cret@127.0.0.1:99999"}, true);
  ASSERT_FALSE(badUrl);
  EXPECT_THAT(badUrl.error().message(), Not(HasSubstr("pw-S3cret")));
}

TEST(MongoConnect, SilentServerMeetsThePingDeadline) {
  // A listener that never answers: the first ping gives up at its deadline instead of waiting.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one; getsockname below reads back which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket even though accept is never called. The
  // client gets connected and then waits for a reply, unlike the refused port in the test above.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto r = InitMongo({.Url = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port))}, true);
  // Closed before the assertions, because a failing ASSERT would return and leave the descriptor
  // open.
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("failed pinging mongodb: "));
}

// What only a real server does.
class RealDocTest : public MongoDocTest {
 protected:
  void SetUp() override { Open(tev::db::mongo::testing::kRealVar); }
};

TEST_F(RealDocTest, UniqueIndexRefusesDuplicates) {
  auto coll = Coll("unique", CollOptions{.Indexes = {{"name", {.Unique = true}}}});
  ASSERT_TRUE(coll.AddRecord({{"name", "a"}}));
  auto dup = coll.AddRecord({{"name", "a"}});
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("duplicate key"));
}

TEST_F(RealDocTest, OrdinaryRecordsStoreNumbersAsDoubles) {
  auto plain = Coll("numbers");
  ASSERT_TRUE(plain.AddRecord({{"name", "a"}, {"n", 5}}));
  auto raw = Coll("numbers_raw", CollOptions{.UseRawFormat = true});
  ASSERT_TRUE(raw.AddRecord({{"name", "a"}, {"n", 5}}));
  mongoc_client_t* client = mongoc_client_new(server_.full.c_str());
  ASSERT_NE(client, nullptr);
  // Reads the BSON type of "n" straight from the server, since the provider's JSON would hide it.
  // Each collection holds one record, so an empty filter finds it. If nothing is found the type
  // stays BSON_TYPE_EOD, which matches neither expectation. The type is read before the cursor
  // goes, because doc points into the cursor's memory.
  auto storedType = [&](const char* coll) {
    mongoc_collection_t* c = mongoc_client_get_collection(client, dbName_.c_str(), coll);
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    bson_type_t type = BSON_TYPE_EOD;
    bson_iter_t it;
    if (mongoc_cursor_next(cursor, &doc) && bson_iter_init_find(&it, doc, "n")) type = bson_iter_type(&it);
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(c);
    return type;
  };
  EXPECT_EQ(storedType("numbers"), BSON_TYPE_DOUBLE);
  EXPECT_EQ(storedType("numbers_raw"), BSON_TYPE_INT32) << "raw records are stored as given";
  mongoc_client_destroy(client);
  // The server compares numbers by value across types, so the filter 5 finds the stored double
  // 5.0.
  auto back = plain.FindRecord(R"({"n":5})", {});
  ASSERT_TRUE(back.record);
  // Json keeps its members sorted by key, which puts "n" before "name". A value left as a double
  // would print as 5.0.
  EXPECT_EQ(back.record->dump(), R"({"n":5,"name":"a"})") << "a whole double reads back as a JSON integer";
}

TEST_F(RealDocTest, TimeSeriesCollectionIsNotADocumentCollection) {
  mongoc_client_t* client = mongoc_client_new(server_.full.c_str());
  ASSERT_NE(client, nullptr);
  mongoc_database_t* db = mongoc_client_get_database(client, dbName_.c_str());
  // Builds {"timeseries":{"timeField":"t"}}, the option that makes the server create a time-series
  // collection. The test owns the document and destroys it below.
  bson_t* opts = BCON_NEW("timeseries", "{", "timeField", BCON_UTF8("t"), "}");
  bson_error_t error;
  mongoc_collection_t* ts = mongoc_database_create_collection(db, "series", opts, &error);
  ASSERT_NE(ts, nullptr) << error.message;
  // This releases only the local handle; the collection stays on the server for the provider to
  // run into.
  mongoc_collection_destroy(ts);
  bson_destroy(opts);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
  auto c = db_->FindOrCreateCollection<Json>("series", std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "here should not be time serial collection, something is wrong");
}

TEST(RealMongoAuth, WrongPasswordFailsWithoutShowingIt) {
  std::string why;
  auto server = ServerFromEnv(tev::db::mongo::testing::kRealVar, why);
  if (!server) GTEST_SKIP() << why;
  // A server that asks for no login cannot show how a wrong password is refused.
  if (server->username.empty()) GTEST_SKIP() << "the server in " << tev::db::mongo::testing::kRealVar << " needs no credentials";
  // The right password has to work first; otherwise an unreachable server would pass for a refused
  // login, as both errors begin with the same ping text.
  auto good = InitMongo({.Url = server->url, .Username = server->username, .Password = server->password}, true);
  ASSERT_TRUE(good) << good.error().message();
  (void)(*good)->DisConnectDB(true);
  auto bad = InitMongo({.Url = server->url, .Username = server->username, .Password = "wrong-pw-XYZ"}, true);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("failed pinging mongodb: "));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("wrong-pw-XYZ")));
}

}  // namespace
}  // namespace tev::db::docdb
