// Closing of open collections at a termination signal. A program of its own: the signal mask must
// be set before any thread starts, and a raised signal closes every collection of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "tev/util/signals.h"

namespace tev::db::docdb {
namespace {

using nlohmann::json;

class ClosingTest : public testing::FileStoreTest {
 protected:
  void SetUp() override {
    util::SignalHub::Install();
    FileStoreTest::SetUp();
  }
};

// The closing task runs on its own thread; wait until it has closed the collection.
bool WaitClosed(const Collection<Record>& c) {
  for (int i = 0; i < 10000; ++i) {
    if (!c.FindRecords("{}", -1, 0, "", {})) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(ClosingTest, EveryOperationFailsAfterTheSignalAndTheFileStays) {
  for (int sig : {SIGTERM, SIGHUP}) {
    auto c = Coll("c");
    ASSERT_TRUE(c.DeleteRecords("{}"));
    ASSERT_TRUE(c.AddRecord(json{{"id", 1}, {"tags", json::array({"x"})}}));
    const std::string bytes = testing::ReadFile(FileOf("c"));

    ASSERT_TRUE(util::SignalHub::Instance().Raise(sig));
    ASSERT_TRUE(WaitClosed(c));

    const std::string path = FileOf("c").string();
    auto closed = [&](const char* op) { return std::string("[") + op + "] collection " + path + " not opend yet"; };
    auto msg = [](const auto& r) { return r ? std::string() : r.error().message(); };
    EXPECT_EQ(msg(c.AddRecord(json{{"id", 2}})), closed("addRecord"));
    EXPECT_EQ(msg(c.AddRecords({json{{"id", 2}}})), closed("addRecords"));
    EXPECT_EQ(msg(c.DeleteRecords("{}")), closed("deleteRecords"));
    EXPECT_EQ(msg(c.FindRecords("{}", -1, 0, "", {})), closed("findRecords"));
    EXPECT_EQ(msg(c.FindRecordsWithRegex("{}", -1, 0, "", {})), closed("findRecordsWithRegex"));
    EXPECT_EQ(msg(c.UpdateRecords("{}", R"({"id":3})")), closed("updateRecords"));
    EXPECT_EQ(msg(c.ArrayAppend("{}", R"({"tags":"y"})", false)), closed("arrayAppend"));
    EXPECT_EQ(msg(c.ArrayDelete("{}", R"({"tags":"x"})")), closed("arrayDelete"));
    // The single-record operations fail at their find.
    auto del = c.DeleteRecord(R"({"id":1})");
    ASSERT_TRUE(del.error);
    EXPECT_EQ(del.error->message(), closed("findRecords"));
    auto up = c.UpdateRecord(R"({"id":1})", R"({"id":3})");
    ASSERT_TRUE(up.error);
    EXPECT_EQ(up.error->message(), closed("findRecords"));
    EXPECT_EQ(testing::ReadFile(FileOf("c")), bytes);

    // Opening the collection again (here after forgetting it) gives a working handle on the
    // same records.
    ASSERT_TRUE(db_->DeleteCollection("c"));  // the closed handle still empties its file
    auto reopened = Coll("c");
    ASSERT_TRUE(reopened.AddRecord(json{{"id", 9}}));
    EXPECT_EQ(reopened.ListAllRecord()->size(), 1u);
  }
}

}  // namespace
}  // namespace tev::db::docdb
