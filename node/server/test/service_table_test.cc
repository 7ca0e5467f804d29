// The service table and the locked views of its records, without plugins.
#include "tev/server/service_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <utility>

namespace tev::node {
namespace {

using namespace std::chrono_literals;
using S = ServiceState;

NodeServicePtr Record(const std::string& name) { return std::make_shared<NodeService>(name, 1s, false, true); }

// Whether a writer could take the record's lock right now (waits briefly: a busy machine may be
// slow to schedule, but a held lock never gives way).
bool WritableNow(const NodeServicePtr& svc) { return NodeService::WriteView::TryWithin(svc, 50ms).has_value(); }

TEST(ServiceTableTest, PutFindRemoveOnlyTheRecordStillInPlace) {
  ServiceTable table;
  EXPECT_EQ(table.Find("a"), nullptr);
  EXPECT_FALSE(table.LockForWrite("a").has_value());
  EXPECT_FALSE(table.LockForRead("a").has_value());

  auto first = Record("a");
  table.Put(first);
  EXPECT_EQ(table.Find("a"), first);
  auto second = Record("a");
  table.Put(second);  // a repeated load replaces the record
  EXPECT_EQ(table.Find("a"), second);
  EXPECT_EQ(table.Copy().size(), 1u);

  table.Remove(first);  // an unload of the replaced record leaves the new one
  EXPECT_EQ(table.Find("a"), second);
  table.Remove(second);
  EXPECT_EQ(table.Find("a"), nullptr);
  EXPECT_TRUE(table.Copy().empty());
}

TEST(ServiceTableTest, ViewsHoldTheRecordLockForTheirLifetime) {
  ServiceTable table;
  auto svc = Record("a");
  table.Put(svc);

  {
    auto write = table.LockForWrite("a");
    ASSERT_TRUE(write.has_value());
    EXPECT_FALSE(WritableNow(svc));
    // Moving the view moves the lock; it is released only with the last owner.
    NodeService::WriteView moved = std::move(*write);
    write.reset();
    EXPECT_FALSE(WritableNow(svc));
  }
  EXPECT_TRUE(WritableNow(svc));

  {
    // Readers share the lock with each other, never with a writer.
    auto r1 = table.LockForRead("a");
    ASSERT_TRUE(r1.has_value());
    auto r2 = std::async(std::launch::async, [&] { return table.LockForRead("a").has_value(); });
    ASSERT_EQ(r2.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(r2.get());
    EXPECT_FALSE(WritableNow(svc));
  }
  EXPECT_TRUE(WritableNow(svc));
}

TEST(ServiceTableTest, ChangesThroughAWriteViewAreWhatReadersSee) {
  ServiceTable table;
  auto a = Record("a"), b = Record("b");
  table.Put(a);
  table.Put(b);
  {
    NodeService::WriteView w(a);
    w.SetState(S::kRunning);
    w.SetVersion(tev::service::Version{2, 3, tev::service::Build{7, 1}});
    w.SetConfigOps({{"id1", "p1"}});
    w.EditConfigOps([](auto& ops) { ops["id2"] = "p2"; });
    // The lock-free readers of node services see the same values.
    EXPECT_EQ(a->CurrentState(), S::kRunning);
    EXPECT_EQ(a->ConfigOpParams(), (std::vector<std::string>{"p1", "p2"}));
  }
  NodeService::ReadView r(a);
  EXPECT_EQ(r.State(), S::kRunning);
  EXPECT_EQ(r.ConfigOps().size(), 2u);
  EXPECT_TRUE(r.AutoStop());
  EXPECT_FALSE(r.AutoStart());

  auto summaries = table.Summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].name, "a");
  EXPECT_EQ(summaries[0].state, S::kRunning);
  EXPECT_EQ(summaries[0].version.ToString(), "v2.3.7-1");
  EXPECT_EQ(summaries[1].name, "b");
  EXPECT_EQ(summaries[1].state, S::kNotLoaded);
}

}  // namespace
}  // namespace tev::node
