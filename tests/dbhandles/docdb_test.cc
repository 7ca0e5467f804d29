// The document handles over the file document store, checked against the document module used
// directly on the same database.
#include "dbfixture.h"

namespace tev::node::testing {
namespace {

namespace docdb = tev::db::docdb;
using tev::service::DBValue;
using tev::service::DocRecord;
using json = nlohmann::json;

// Every test has two routes to one "hosts" collection: coll_ goes through the service handle,
// module_ through the document module. What one side writes the other can read, so a conversion
// mistake in the handle cannot hide by cancelling itself out.
class DocHandleTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db_ = OpenDoc("inv");
    // A fatal failure in SetUp keeps the test body from running, so the tests may use coll_ and
    // module_ without checking them.
    ASSERT_TRUE(db_);
    auto coll = db_->FindOrCreateCollection("hosts", std::nullopt);
    ASSERT_TRUE(coll.has_value()) << coll.error().message();
    coll_ = *coll;
    // The node stores database "inv" of service "testnoop" under the joined name, so this text has
    // to follow kOwner and the name given to OpenDoc.
    auto moduleDB = docdb::InitDatabase("testnoop_inv", false);
    ASSERT_TRUE(moduleDB.has_value());
    auto moduleColl = moduleDB->FindOrCreateCollection<json>("hosts", std::nullopt);
    ASSERT_TRUE(moduleColl.has_value());
    module_.emplace(*moduleColl);
  }

  // The texts of member "name" of the records, in their order.
  static std::vector<std::string> Names(const tev::service::Result<std::vector<DocRecord>>& records) {
    std::vector<std::string> out;
    // An error becomes a one-element list, so a comparison of names fails and prints the error
    // text instead of reading an absent value.
    if (!records) return {"error: " + records.error().message()};
    for (const auto& r : *records) {
      auto it = r.find("name");
      // A record without a name, or with one that is not a string, gives "?" and so keeps its
      // place in the list.
      const std::string* s = it == r.end() ? nullptr : it->second.Get<std::string>();
      out.push_back(s ? *s : "?");
    }
    return out;
  }

  std::shared_ptr<serviceDocDB> db_;
  tev::service::DocCollectionPtr coll_;
  std::optional<docdb::Collection<json>> module_;
};

TEST_F(DocHandleTest, ValuesRoundTripThroughTheStore) {
  // 18446744073709551615 is the largest 64-bit unsigned value and does not fit int64, while 3u is
  // unsigned but does fit. The two take different ways back from the store.
  const DocRecord record{
      {"name", "a"},
      {"int", -7},
      {"big", std::uint64_t{18446744073709551615u}},
      {"small", 3u},
      {"float", 2.5},
      {"yes", true},
      {"none", nullptr},
      {"list", DBValue::Array{1, "two", DBValue::Array{}}},
      {"nested", DocRecord{{"x", DocRecord{{"y", "z"}}}}},
  };
  ASSERT_TRUE(coll_->AddRecord(record).ok());

  // Reading through the module shows the JSON as stored, before the handle converts it back.
  auto stored = module_->FindRecord(R"({"name":"a"})", {});
  ASSERT_TRUE(stored.found && stored.record);
  EXPECT_EQ(*stored.record, json::parse(R"({"name":"a","int":-7,"big":18446744073709551615,"small":3,"float":2.5,
      "yes":true,"none":null,"list":[1,"two",[]],"nested":{"x":{"y":"z"}}})"));

  auto back = coll_->FindRecord(R"({"name":"a"})", {});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(back->has_value());
  DocRecord expected = record;
  expected["small"] = 3;  // integers that fit come back as int64, the rest as uint64
  EXPECT_EQ(**back, expected);
  // These ask for the held type directly and do not depend on how DBValue compares integers.
  EXPECT_TRUE((*back)->at("small").Is<std::int64_t>());
  EXPECT_TRUE((*back)->at("big").Is<std::uint64_t>());

  // The other direction: the module writes and the handle reads.
  ASSERT_TRUE(module_->AddRecord(json{{"name", "m"}, {"n", 1}}));
  auto fromModule = coll_->FindRecord(R"({"name":"m"})", {});
  ASSERT_TRUE(fromModule.has_value() && fromModule->has_value());
  EXPECT_EQ(**fromModule, (DocRecord{{"name", "m"}, {"n", 1}}));
}

// The steps build on each other, so their order matters. Ages start as b=3, a=5, c=3; the updates
// make them b=4, a=6, c=4; the deletes then empty the collection.
TEST_F(DocHandleTest, FindsAndChanges) {
  ASSERT_TRUE(coll_->AddRecords({{{"name", "b"}, {"age", 3}, {"tags", DBValue::Array{"x"}}},
                                 {{"name", "a"}, {"age", 5}},
                                 {{"name", "c"}, {"age", 3}}})
                  .ok());
  EXPECT_EQ(Names(coll_->ListAllRecord()), (std::vector<std::string>{"b", "a", "c"})) << "in insertion order";

  // Paging, sorting and the field filter reach the store unchanged.
  const std::string byName = docdb::Sorting{}.Ascending("name").Build();
  // With -1 as the third-last limit argument all matches come back, here sorted by name.
  EXPECT_EQ(Names(coll_->FindRecords("{}", -1, 0, byName, {})), (std::vector<std::string>{"a", "b", "c"}));
  // Sorted, a is at 0, b at 1 and c at 2, so one record from position 2 is c.
  EXPECT_EQ(Names(coll_->FindRecords("{}", 1, 2, byName, {})), std::vector<std::string>{"c"});
  EXPECT_EQ(Names(coll_->FindRecords(R"({"age":3})", -1, 0, "", {})), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Names(coll_->FindRecordsWithRegex(R"({"name":"^[ab]$"})", -1, 0, byName, {})),
            (std::vector<std::string>{"a", "b"}));
  // The filter names only "name", so b comes back without its age and tags.
  auto filtered = coll_->FindRecords(R"({"name":"b"})", -1, 0, "", {{"name", true}});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(*filtered, (std::vector<DocRecord>{{{"name", "b"}}}));

  // FindRecord: one match, none, several.
  auto one = coll_->FindRecordWithRegex(R"({"name":"^c"})", {});
  ASSERT_TRUE(one.has_value() && one->has_value());
  EXPECT_EQ((**one).at("age"), DBValue(3));
  // No match is a success that holds an empty optional, so callers have two levels to check.
  // Several matches, further down, are an error.
  auto none = coll_->FindRecord(R"({"name":"zz"})", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto several = coll_->FindRecord(R"({"age":3})", {});
  ASSERT_FALSE(several.has_value());
  EXPECT_EQ(several.error().message(), "record is not unique, len(2)");

  auto updated = coll_->UpdateRecord(R"({"name":"a"})", R"({"age":6})");
  ASSERT_TRUE(updated.has_value());
  EXPECT_TRUE(*updated);
  // An update that matches nothing is also a success and reports false.
  auto missed = coll_->UpdateRecord(R"({"name":"zz"})", R"({"age":6})");
  ASSERT_TRUE(missed.has_value());
  EXPECT_FALSE(*missed);
  EXPECT_EQ(coll_->UpdateRecord(R"({"age":3})", R"({"age":4})").error().message(), "record is not unique, len(2)");
  // Moves b and c from 3 to 4; a has 6 by now and stays as it is.
  ASSERT_TRUE(coll_->UpdateRecords(R"({"age":3})", R"({"age":4})").ok());
  // The tags of b start as ["x"]. After y and x are appended and x is deleted, ["y"] must be left.
  ASSERT_TRUE(coll_->ArrayAppend(R"({"name":"b"})", R"({"tags":["y","x"]})", true).ok());
  ASSERT_TRUE(coll_->ArrayDelete(R"({"name":"b"})", R"({"tags":"x"})").ok());
  auto b = module_->FindRecord(R"({"name":"b"})", {});
  ASSERT_TRUE(b.record);
  EXPECT_EQ(*b.record, json::parse(R"({"name":"b","age":4,"tags":["y"]})"));
  EXPECT_EQ(module_->FindRecord(R"({"name":"a"})", {}).record, json::parse(R"({"name":"a","age":6})"));

  auto deleted = coll_->DeleteRecord(R"({"name":"a"})");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(*deleted);
  auto notThere = coll_->DeleteRecord(R"({"name":"a"})");
  ASSERT_TRUE(notThere.has_value());
  EXPECT_FALSE(*notThere);
  // Only b and c remain and both have age 4, so this empties the collection.
  ASSERT_TRUE(coll_->DeleteRecords(R"({"age":4})").ok());
  EXPECT_TRUE(module_->ListAllRecord()->empty());
}

// Each bad call is made on both sides and the texts are compared, so the module's wording is not
// repeated here and may change freely.
TEST_F(DocHandleTest, StoreErrorsComeBackUnchanged) {
  ASSERT_TRUE(coll_->AddRecords({{{"name", "a"}}, {{"name", "b"}}}).ok());
  auto moduleErr = [](const auto& r) { return r ? std::string("no error") : r.error().message(); };
  EXPECT_EQ(coll_->FindRecords("{bad", -1, 0, "", {}).error().message(),
            moduleErr(module_->FindRecords("{bad", -1, 0, "", {})));
  // Calls without a result value return the error itself on the handle side, hence message()
  // without error() before it.
  EXPECT_EQ(coll_->UpdateRecords("{}", "{bad").message(), moduleErr(module_->UpdateRecords("{}", "{bad")));
  EXPECT_EQ(coll_->ArrayAppend("{bad", "{}", false).message(), moduleErr(module_->ArrayAppend("{bad", "{}", false)));
  EXPECT_EQ(coll_->FindRecords("{}", 0, 0, "", {}).error().message(),
            moduleErr(module_->FindRecords("{}", 0, 0, "", {})));
  // A malformed query must stay distinct from "no match", which would be a success with an empty
  // optional.
  auto badFind = coll_->FindRecord("{bad", {});
  ASSERT_FALSE(badFind.has_value()) << "an error gives no record";
  EXPECT_EQ(db_->CreateFile("f", "{}", "data").message(), "filedb does not support createFile API");
  EXPECT_EQ(db_->FindFiles("{}").error().message(), "filedb does not support findFiles API");
}

TEST_F(DocHandleTest, Collections) {
  // Opens "hosts" a second time with other options; the record added through the first handle must
  // be visible through this one.
  auto again = db_->FindOrCreateCollection("hosts", tev::service::DocCollOptions{{{"name", {.Unique = true}}}, false});
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(coll_->AddRecord({{"name", "a"}}).ok());
  EXPECT_EQ(Names((*again)->ListAllRecord()), std::vector<std::string>{"a"}) << "the collection opened before";

  ASSERT_TRUE(db_->FindOrCreateCollection("racks", std::nullopt).has_value());
  auto names = db_->ListCollections();
  ASSERT_TRUE(names.has_value());
  // The order of the listing is not part of what is checked, so the names are sorted first.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"hosts", "racks"}));

  ASSERT_TRUE(db_->DeleteCollection("racks").ok());
  EXPECT_EQ(*db_->ListCollections(), std::vector<std::string>{"hosts"});
}

}  // namespace
}  // namespace tev::node::testing
