// The front end: configurations, the provider registry, shared databases, collections and the
// unique-match rule, with the file store and with a stand-in provider that records its calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "fixture.h"

namespace tev::db::docdb {
namespace {

using nlohmann::json;
using testing::FileStoreTest;
using testing::ReadFile;
using testing::TempDir;

// ---- a provider that answers from a script and records what it was asked ----

struct Calls {
  // Collection calls by name, oldest first. The list grows until a test clears it, whereas the
  // fields below hold a single value that a later call overwrites.
  std::vector<std::string> ops;
  std::string query;
  // Page, num, sorting and filter are written by the two finds alone, so after a find followed by
  // an update they still show what the find asked for.
  std::int64_t page = 0, num = 0;
  std::string sorting;
  FieldFilter filter;
  bool timeout = false;
  // Handed back as they stand, whatever the query, filter or paging says; a test has to script the
  // matches it wants.
  std::vector<std::string> found;  // texts the finds return
  int connects = 0, disconnects = 0;
  // Read at each connect, so a test can switch failure on and off between two InitDatabase calls.
  bool failConnect = false;
};

// Records calls instead of storing anything: writes report success and leave the scripted `found`
// texts alone, so a record added here does not turn up in a later find.
class ScriptedCollection : public collectionHandle {
 public:
  explicit ScriptedCollection(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  // Adding has no query, so the empty text passed here replaces the query left by an earlier call.
  Result<void> addRecord(const RecordValue&, bool t) override { return Note("addRecord", "", t); }
  Result<void> addRecords(const std::vector<RecordValue>&, bool t) override { return Note("addRecords", "", t); }
  Result<void> arrayAppend(std::string_view q, std::string_view, bool, bool t) override {
    return Note("arrayAppend", q, t);
  }
  Result<void> arrayDelete(std::string_view q, std::string_view, bool t) override { return Note("arrayDelete", q, t); }
  Result<void> deleteRecord(std::string_view q, bool t) override { return Note("deleteRecord", q, t); }
  Result<void> deleteRecords(std::string_view q, bool t) override { return Note("deleteRecords", q, t); }
  Result<std::vector<std::string>> findRecords(std::string_view q, std::int64_t page, std::int64_t num,
                                               std::string_view sorting, const FieldFilter& filter,
                                               bool t) override {
    return Find("findRecords", q, page, num, sorting, filter, t);
  }
  Result<std::vector<std::string>> findRecordsWithRegex(std::string_view q, std::int64_t page, std::int64_t num,
                                                        std::string_view sorting, const FieldFilter& filter,
                                                        bool t) override {
    return Find("findRecordsWithRegex", q, page, num, sorting, filter, t);
  }
  Result<void> updateRecord(std::string_view q, std::string_view, bool t) override { return Note("updateRecord", q, t); }
  Result<void> updateRecords(std::string_view q, std::string_view, bool t) override {
    return Note("updateRecords", q, t);
  }

 private:
  // Shared by reads and writes. It appends the name but overwrites query and timeout, which is why
  // a test that counts operations clears `ops` first.
  Result<void> Note(const char* op, std::string_view q, bool t) {
    calls_->ops.push_back(op);
    calls_->query = q;
    calls_->timeout = t;
    return {};
  }
  Result<std::vector<std::string>> Find(const char* op, std::string_view q, std::int64_t page, std::int64_t num,
                                        std::string_view sorting, const FieldFilter& filter, bool t) {
    (void)Note(op, q, t);
    // Recorded in addition to what Note keeps, since only finds have these arguments.
    calls_->page = page;
    calls_->num = num;
    calls_->sorting = sorting;
    calls_->filter = filter;
    return calls_->found;
  }
  // A strong reference to the test's record. Counting such references is how
  // ProvidersAndDatabasesGoWithTheRegistry notices an object that was not released.
  std::shared_ptr<Calls> calls_;
};

// Passes its record on to the collections it creates, so calls made through different collections
// end up in one common list.
class ScriptedDB : public dbHandle {
 public:
  explicit ScriptedDB(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Result<bool> collectionExists(const std::string&, bool) override { return false; }
  // Name and options are ignored, so a raw-format request succeeds here, while the file store
  // refuses it.
  Result<collectionHandlePtr> createCollection(const std::string&, const std::optional<CollOptions>&, bool) override {
    return collectionHandlePtr(std::make_shared<ScriptedCollection>(calls_));
  }
  Result<void> createFile(const std::string&, std::string_view, std::string_view, bool) override { return {}; }
  Result<void> deleteCollection(const std::string&, bool) override { return {}; }
  Result<FoundFiles> findFiles(std::string_view, bool) override { return FoundFiles{{"{\"k\":1}"}, {"data"}}; }

 private:
  std::shared_ptr<Calls> calls_;
};

// Start of the scripted chain: provider, database and collection share one Calls object, so a test
// can steer and inspect them without reaching into the registry.
class ScriptedProvider : public dbProviderHandle {
 public:
  explicit ScriptedProvider(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Result<dbHandlePtr> ConnectDB(const std::string&, bool) override {
    // Counted before the failure check, so a refused attempt counts as well; one failure followed
    // by one success gives 2.
    ++calls_->connects;
    if (calls_->failConnect) return Fail("server unreachable");
    return dbHandlePtr(std::make_shared<ScriptedDB>(calls_));
  }
  Result<void> DisConnectDB(bool) override {
    ++calls_->disconnects;
    return {};
  }
  Result<void> DropDB(const std::string&, bool) override { return {}; }

 private:
  std::shared_ptr<Calls> calls_;
};

// Only name and user vary. Two configurations with the same user therefore lead to one provider
// key, and a different user leads to another.
DBConf MongoConf(const std::string& name, const std::string& user = "u") {
  return {.DBType = "mongodb", .DBName = name, .Url = "db.example:27017", .Username = user, .Password = "p"};
}

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own copy of the shared pointer, so providers created later by the
    // registry write into the same record the test reads.
    registry_.RegisterProviderInit("mongodb", [calls = calls_](const DBConf&, bool) {
      return Result<dbProviderHandlePtr>(std::make_shared<ScriptedProvider>(calls));
    });
  }
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  Registry registry_;
};

TEST_F(ScriptedTest, OperationsReachTheProviderWithTheirArgumentsAndTimeoutFlag) {
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("m")));
  // The true given here is the flag expected later in `calls_->timeout`; FindRecords itself takes
  // no timeout argument.
  auto db = registry_.InitDatabase("m", true);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->ProviderName(), "mongodb");
  auto c = db->FindOrCreateCollection<Record>("c", std::nullopt);
  ASSERT_TRUE(c);

  calls_->found = {R"({"a":1})", R"({"a":2})"};
  // Page 3 and num 7 differ from the zeros Calls starts with, so an argument lost on the way would
  // show up in the checks below.
  auto found = c->FindRecords(R"({"a":[1,2]})", 3, 7, "{\"fields\":null,\"asc\":null}", {{"a", true}});
  ASSERT_TRUE(found);
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(*found, (std::vector<Record>{json{{"a", 1}}, json{{"a", 2}}}));
  EXPECT_EQ(calls_->query, R"({"a":[1,2]})");
  EXPECT_EQ(calls_->page, 3);
  EXPECT_EQ(calls_->num, 7);
  EXPECT_EQ(calls_->sorting, "{\"fields\":null,\"asc\":null}");
  EXPECT_EQ(calls_->filter, (FieldFilter{{"a", true}}));
  EXPECT_TRUE(calls_->timeout);

  // Listing is an ordinary find with fixed arguments: the match-all query, page -1, num 0, and
  // neither sorting nor filter. The values of the previous find must not leak into it.
  auto all = c->ListAllRecord();
  ASSERT_TRUE(all);
  EXPECT_EQ(calls_->query, "{}");
  EXPECT_EQ(calls_->page, -1);
  EXPECT_EQ(calls_->num, 0);
  EXPECT_EQ(calls_->sorting, "");
  EXPECT_TRUE(calls_->filter.empty());

  // Undecodable record text ends the call.
  calls_->found = {R"({"a":1})", "not json"};
  // The first text is valid and the second is not. The whole call fails instead of returning the
  // one record that could be decoded.
  EXPECT_FALSE(c->FindRecordsWithRegex("{}", -1, 0, "", {}));

  auto files = db->FindFiles("{}");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->metadata, std::vector<std::string>{"{\"k\":1}"});
}

// Runs none, one and two matches through update, delete and find. A write must first read the
// matches and go ahead only when there is exactly one; with two, found is true and an error is
// set, which tells an ambiguous query from an absent record.
TEST_F(ScriptedTest, UniqueMatchRuleReadsIdentitiesThenActsOnce) {
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("m")));
  auto c = registry_.InitDatabase("m", false)->FindOrCreateCollection<Record>("c", std::nullopt);
  ASSERT_TRUE(c);

  struct Case {
    std::vector<std::string> found;
    bool wantFound;
    std::string wantError;
    // Listed as for an update. Where nothing or too much matches, the read stands alone and no
    // write may follow.
    std::vector<std::string> wantOps;
  } cases[] = {
      {{}, false, "", {"findRecords"}},
      {{R"({"_id":1})"}, true, "", {"findRecords", "updateRecord"}},
      {{R"({"_id":1})", R"({"_id":2})"}, true, "record is not unique, len(2)", {"findRecords"}},
  };
  for (const auto& tc : cases) {
    calls_->found = tc.found;
    calls_->ops.clear();
    auto up = c->UpdateRecord(R"({"k":1})", R"({"v":2})");
    EXPECT_EQ(up.found, tc.wantFound);
    EXPECT_EQ(up.error ? up.error->message() : "", tc.wantError);
    EXPECT_EQ(calls_->ops, tc.wantOps);
    // The read before a write asks for identities only. The check works after the update too,
    // because updateRecord does not touch the recorded filter.
    EXPECT_EQ(calls_->filter, (FieldFilter{{"_id", true}}));
    EXPECT_EQ(calls_->query, R"({"k":1})");

    calls_->ops.clear();
    auto del = c->DeleteRecord(R"({"k":1})");
    EXPECT_EQ(del.found, tc.wantFound);
    EXPECT_EQ(del.error ? del.error->message() : "", tc.wantError);
    auto wantDel = tc.wantOps;
    // Only the single-match case has a second entry, so the list for a delete differs from the one
    // for an update there and nowhere else.
    if (wantDel.size() == 2) wantDel[1] = "deleteRecord";
    EXPECT_EQ(calls_->ops, wantDel);

    calls_->ops.clear();
    auto find = c->FindRecordWithRegex(R"({"k":"^1"})", {{"k", true}});
    EXPECT_EQ(find.found, tc.wantFound);
    EXPECT_EQ(find.error ? find.error->message() : "", tc.wantError);
    // With two matches found is true but no record is handed out, so a caller may not take found
    // as proof that the record is set.
    EXPECT_EQ(find.record.has_value(), tc.found.size() == 1);
    EXPECT_EQ(calls_->ops, std::vector<std::string>{"findRecordsWithRegex"});
    EXPECT_EQ(calls_->filter, (FieldFilter{{"k", true}})) << "FindRecord keeps the caller's filter";
  }
}

TEST_F(ScriptedTest, RawRecordsAreDecodedFromBSON) {
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("m")));
  auto c = registry_.InitDatabase("m", false)->FindOrCreateCollection<Record>("raw", CollOptions{.UseRawFormat = true});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->UseRawFormat());
  const auto bson = json::to_bson(json{{"n", 5}, {"s", "x"}});
  // Built from iterators so the length is explicit; BSON contains zero bytes, and a C string
  // conversion would stop at the first one.
  calls_->found = {std::string(bson.begin(), bson.end())};
  auto found = c->FindRecords("{}", -1, 0, "", {});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector<Record>{(json{{"n", 5}, {"s", "x"}})});
}

TEST_F(ScriptedTest, ProviderSharedByServerAndUserAndReleasedWithItsLastDatabase) {
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("a")));
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("b")));
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("c", "other")));
  const std::string key = "mongodb\\db.example:27017\\u";
  auto a = registry_.InitDatabase("a", false);
  auto b = registry_.InitDatabase("b", false);
  auto c = registry_.InitDatabase("c", false);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(registry_.HasProvider(key));
  EXPECT_TRUE(registry_.HasProvider("mongodb\\db.example:27017\\other"));

  a->Destroy(false);
  EXPECT_TRUE(registry_.HasProvider(key)) << "b still uses it";
  EXPECT_EQ(calls_->disconnects, 0);
  b->Destroy(false);
  EXPECT_FALSE(registry_.HasProvider(key));
  // Both providers count into the same record, so exactly 1 also shows that the other user's
  // provider was not disconnected.
  EXPECT_EQ(calls_->disconnects, 1);
  b->Destroy(false);  // again: nothing left to release, and no failure
  EXPECT_EQ(calls_->disconnects, 1);
  EXPECT_TRUE(registry_.HasProvider("mongodb\\db.example:27017\\other"));
}

TEST_F(ScriptedTest, FailedConnectRegistersNoDatabaseButKeepsTheNewProvider) {
  ASSERT_TRUE(registry_.InitFromDBConf(MongoConf("m")));
  // Only the connect fails; the provider itself has already been created by then, which is why its
  // key is expected in the registry afterwards.
  calls_->failConnect = true;
  auto db = registry_.InitDatabase("m", false);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "server unreachable") << "provider errors pass through unchanged";
  EXPECT_TRUE(registry_.HasProvider("mongodb\\db.example:27017\\u"));
  calls_->failConnect = false;
  EXPECT_TRUE(registry_.InitDatabase("m", false));
  // One refused and one successful attempt. The failed one must not leave a database entry behind
  // that the second call would return without connecting.
  EXPECT_EQ(calls_->connects, 2);
}

TEST(RegistryTest, ProvidersAndDatabasesGoWithTheRegistry) {
  auto calls = std::make_shared<Calls>();  // every provider, database and collection object holds a copy
  // Declared outside the inner block so that one database handle survives the registry, which is
  // destroyed at the closing brace.
  std::optional<Database> kept;
  {
    Registry registry;
    registry.RegisterProviderInit("mongodb", [calls](const DBConf&, bool) {
      return Result<dbProviderHandlePtr>(std::make_shared<ScriptedProvider>(calls));
    });
    ASSERT_TRUE(registry.InitFromDBConf(MongoConf("a")));
    ASSERT_TRUE(registry.InitFromDBConf(MongoConf("b")));
    auto a = registry.InitDatabase("a", false);
    ASSERT_TRUE(a && a->FindOrCreateCollection<Record>("c", std::nullopt));
    auto b = registry.InitDatabase("b", false);
    ASSERT_TRUE(b);
    // Copies the handle. DatabaseState refers to registry and provider weakly but holds
    // `connection` strongly, so the client stays usable while neither of the other two is kept
    // alive.
    kept = *b;
  }
  // A database still held outlives the registry and keeps working on its provider's client.
  EXPECT_EQ(kept->ProviderName(), "mongodb");
  {
    // A name not opened before, so the provider's database handle has to create it after the
    // registry is gone.
    auto coll = kept->FindOrCreateCollection<Record>("d", std::nullopt);
    ASSERT_TRUE(coll);
    EXPECT_TRUE(coll->AddRecord(json{{"k", 1}}));
  }
  kept->Destroy(false);  // nothing left to release, and no failure
  // The kept handle still owns objects holding copies of `calls`, so it must go before the count
  // is taken; what remains is the test's own pointer.
  kept.reset();
  EXPECT_EQ(calls.use_count(), 1) << "a provider, database or collection was never released";
}

TEST(RegistryTest, ConfigurationErrors) {
  Registry registry;
  auto missing = registry.InitDatabase("nobody", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dbname does not match the name set in the config file");

  // The password is the one thing left out, so the message can name it.
  EXPECT_EQ(registry.InitFromDBConf({.DBType = "mongodb", .DBName = "m", .Url = "h:1", .Username = "u"})
                .error()
                .message(),
            "database config must specify <Password>");
  EXPECT_FALSE(registry.InitDatabase("m", false)) << "an invalid record is not registered";

  // A valid record of a type without a document provider.
  ASSERT_TRUE(registry.InitFromDBConf({.DBType = "influxdbv1", .DBName = "i", .Url = "h:1"}));
  auto influx = registry.InitDatabase("i", false);
  ASSERT_FALSE(influx);
  EXPECT_EQ(influx.error().message(), "provider type influxdbv1 not supported");
  // With no user the key ends in a backslash. A refused type must not leave an entry under it.
  EXPECT_FALSE(registry.HasProvider("influxdbv1\\h:1\\"));
  // Without a registered init, MongoDB is not supported either.
  ASSERT_TRUE(registry.InitFromDBConf({.DBType = "mongodb", .DBName = "m", .Url = "h:1", .Username = "u", .Password = "p"}));
  EXPECT_EQ(registry.InitDatabase("m", false).error().message(), "provider type mongodb not supported");
}

TEST(RegistryTest, FileProviderRootIsCreatedOrReported) {
  TempDir tmp;
  Registry registry;
  // Neither "a" nor "b" exists yet, so opening the database has to create the missing parents as
  // well as its own directory below the root.
  const auto root = tmp.path() / "a" / "b";
  ASSERT_TRUE(registry.InitFromDBConf({.DBType = "filedb", .DBName = "d", .Url = root.string()}));
  ASSERT_TRUE(registry.InitDatabase("d", false));
  EXPECT_TRUE(std::filesystem::is_directory(root / "d"));

  // A regular file in the middle of the path makes the root impossible to create, and the error
  // must name the full path that was tried, including "r".
  testing::WriteFile(tmp.path() / "plain", "x");
  ASSERT_TRUE(registry.InitFromDBConf({.DBType = "filedb", .DBName = "e", .Url = (tmp.path() / "plain" / "r").string()}));
  auto bad = registry.InitDatabase("e", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to connect dir: stat " + (tmp.path() / "plain" / "r").string() + ": not a directory");
}

// ---- databases and collections on the file store ----

TEST_F(FileStoreTest, OpeningOneNameTwiceSharesCollections) {
  auto again = registry_.InitDatabase("db", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Timeout()) << "the first opener's flag stays";
  auto c = again->FindOrCreateCollection<Record>("shared", std::nullopt);
  ASSERT_TRUE(c);
  // Listed through the first handle although it was opened through the second: both refer to the
  // same database state.
  EXPECT_EQ(db_->ListCollections(), std::vector<std::string>{"shared"});
  ASSERT_TRUE(c->AddRecord(json{{"x", 1}}));
  auto same = db_->FindOrCreateCollection<Record>("shared", std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ListAllRecord()->size(), 1u);

  // Also a JSON type, but a different C++ type from Record. The collection remembers the type it
  // was first opened with and refuses another.
  auto other_type = db_->FindOrCreateCollection<nlohmann::ordered_json>("shared", std::nullopt);
  ASSERT_FALSE(other_type);
  EXPECT_EQ(other_type.error().message(), "collection <shared> is not a collection of given type");
}

TEST_F(FileStoreTest, TwoDatabasesOnOneRootShareTheProvider) {
  auto second = Open("db2");
  // The file store has no user, so the key is the root directory followed by an empty last part.
  const std::string key = "filedb\\" + root_.path().string() + "\\";
  EXPECT_TRUE(registry_.HasProvider(key));
  db_->Destroy(false);
  EXPECT_TRUE(registry_.HasProvider(key));
  second.Destroy(false);
  EXPECT_FALSE(registry_.HasProvider(key));
}

TEST_F(FileStoreTest, DeleteCollectionEmptiesTheFileAndForgetsTheName) {
  auto c = Coll("c");
  Coll("d");
  ASSERT_TRUE(c.AddRecord(json{{"x", 1}}));
  ASSERT_TRUE(db_->DeleteCollection("c"));
  // The file stays and holds an empty array; only the name is dropped from the list of open
  // collections.
  EXPECT_EQ(ReadFile(FileOf("c")), "[]");
  EXPECT_EQ(db_->ListCollections(), std::vector<std::string>{"d"});
  EXPECT_EQ(db_->DeleteCollection("never").error().message(), "coll(never) not exist");

  // Opened again, the collection is empty, and the old and new values of it agree.
  auto again = Coll("c");
  ASSERT_TRUE(again.AddRecord(json{{"y", 2}}));
  // The value obtained before the deletion sees the record added through the new one, since both
  // work on the same file.
  EXPECT_EQ(c.ListAllRecord()->size(), 1u);
  // The file is an array of strings, each the JSON text of a record, which is why the inner quotes
  // are escaped.
  EXPECT_EQ(ReadFile(FileOf("c")), R"(["{\"y\":2}"])");
}

TEST_F(FileStoreTest, UnsupportedFeatures) {
  auto raw = db_->FindOrCreateCollection<Record>("raw", CollOptions{.UseRawFormat = true});
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "filedb does not support raw format");
  // A refused open must not leave its name in the list.
  EXPECT_TRUE(db_->ListCollections().empty());
  // Index options mean nothing to the file store.
  EXPECT_TRUE(db_->FindOrCreateCollection<Record>("idx", CollOptions{.Indexes = {{"a;b", {.Sparse = true, .Unique = true}}}}));
  EXPECT_EQ(db_->CreateFile("f", "{}", "data").error().message(), "filedb does not support createFile API");
  EXPECT_EQ(db_->FindFiles("{}").error().message(), "filedb does not support findFiles API");
}

TEST_F(FileStoreTest, FindRecordNeedsAUniqueMatch) {
  auto c = Coll("c");
  ASSERT_TRUE(c.AddRecords({json{{"id", 1}, {"g", "a"}}, json{{"id", 2}, {"g", "a"}}}));
  auto two = c.FindRecord(R"({"g":"a"})", {});
  EXPECT_TRUE(two.found);
  ASSERT_TRUE(two.error);
  EXPECT_EQ(two.error->message(), "record is not unique, len(2)");
  EXPECT_FALSE(two.record);

  // A filter value of false leaves the member out, so only "id" remains in the record.
  auto one = c.FindRecord(R"({"id":2})", {{"g", false}});
  EXPECT_TRUE(one.found);
  EXPECT_FALSE(one.error);
  EXPECT_EQ(one.record, (json{{"id", 2}}));

  auto none = c.FindRecordWithRegex(R"({"g":"b"})", {});
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.error);

  // Here found is false and an error is set, unlike a plain miss, where found is false without
  // one. Callers have to look at the error before they conclude that nothing matched.
  auto bad = c.FindRecord("{oops", {});
  EXPECT_FALSE(bad.found);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message(), "[findRecords]wrong query filter format <{oops>! It must be JSON ");
}

TEST(SortingTest, BuildAndParse) {
  Sorting s;
  // Lists that were never filled are written as null, while after Clear they are written as [];
  // the parser has to accept the null form.
  EXPECT_EQ(s.Build(), R"({"fields":null,"asc":null})");
  // The quote in the second name checks escaping. Names and directions are parallel lists, so
  // "age" pairs with false and the other name with true.
  s.Descending("age").Ascending("a\"b");
  EXPECT_EQ(s.Build(), R"({"fields":["age","a\"b"],"asc":[false,true]})");
  auto back = ParseSorting(s.Build());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Fields, s.Fields);
  EXPECT_EQ(back->Asc, s.Asc);
  s.Clear();
  EXPECT_EQ(s.Build(), R"({"fields":[],"asc":[]})");
  EXPECT_TRUE(ParseSorting(R"({"fields":null,"asc":null})"));
  // Two names and one direction cannot be paired, so the text is refused rather than given a
  // default direction.
  EXPECT_EQ(ParseSorting(R"({"fields":["a","b"],"asc":[true]})").error().message(),
            "in sortOption, fields and asc length are not equal");
  EXPECT_FALSE(ParseSorting(R"({"fields":[1],"asc":[true]})"));
  EXPECT_FALSE(ParseSorting("nope"));
}

}  // namespace
}  // namespace tev::db::docdb
