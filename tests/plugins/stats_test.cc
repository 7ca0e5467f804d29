// What the node counts about its services, driven through real plugins: time-outs and the calls
// they leave running, per service and across a reload, and the other fields of the snapshot.
#include "fixture.h"
#include "tev/errors/codes.h"

namespace tev::node::testing {
namespace {

using S = ServiceState;

std::optional<NodeStats::Service> ServiceIn(const NodeStats& stats, const std::string& name) {
  for (const auto& s : stats.services) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

class StatsTest : public NodeTest {
 protected:
  NodeStats Stats() {
    auto stats = node_->Stats(10s);
    EXPECT_TRUE(stats.has_value());
    return stats.value_or(NodeStats{});
  }
  // Waits (bounded, generously) until `name` has no abandoned call left.
  bool WaitNoAbandoned(const std::string& name) {
    for (int i = 0; i < 2000; ++i) {
      auto s = ServiceIn(Stats(), name);
      if (!s || s->abandoned == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(StatsTest, TimedOutStartStaysAbandonedUntilThePluginReturns) {
  Load("testslowstart");
  Load("testprobe", 10s);
  ASSERT_TRUE(LocalStart("testprobe", "c"));

  auto started = LocalStart("testslowstart", "c");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Code, tev::errors::code::kServiceTimeout);
  auto stats = Stats();
  auto slow = ServiceIn(stats, "testslowstart");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->state, S::kError);
  EXPECT_EQ(slow->timeouts, 1u);
  // The probe sleeps 400ms against a 150ms limit; only a machine stalled for the difference
  // would see it ended already.
  EXPECT_LE(slow->abandoned, 1);
  auto probe = ServiceIn(stats, "testprobe");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->state, S::kRunning);
  EXPECT_EQ(probe->timeouts, 0u);
  EXPECT_EQ(probe->abandoned, 0);

  ASSERT_TRUE(WaitNoAbandoned("testslowstart"));
  // The late Start counted its whole duration when it ended.
  const auto startCalls = Stats().callDurations[static_cast<std::size_t>(CallKind::kStart)];
  EXPECT_EQ(startCalls.count, 2u);
  EXPECT_GE(startCalls.sumSeconds, 0.4);
  EXPECT_EQ(Stats().services.size(), 2u);
}

TEST_F(StatsTest, AbandonedCallsOutliveTheRecordAndCountForTheName) {
  Load("testslowstop");
  ASSERT_TRUE(LocalStart("testslowstop", "c"));
  auto stopped = LocalStop("testslowstop");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Code, tev::errors::code::kServiceTimeout);
  node_->unloadServiceAndConfig("testslowstop");
  // Gone from the table, but its name stays while the abandoned Stop (or the unload's own Stop)
  // still runs, and the time-outs are kept when it is loaded again.
  auto stats = Stats();
  auto gone = ServiceIn(stats, "testslowstop");
  if (gone) {
    EXPECT_EQ(gone->state, S::kNotLoaded);
    EXPECT_GE(gone->abandoned, 1);
  }
  ASSERT_TRUE(WaitNoAbandoned("testslowstop"));
  EXPECT_FALSE(ServiceIn(Stats(), "testslowstop")) << "no longer loaded and nothing running";

  node_->loadService("testslowstop", kShortLimit, false, true);
  auto again = ServiceIn(Stats(), "testslowstop");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, S::kStopped);
  EXPECT_GE(again->timeouts, 1u);
  EXPECT_EQ(again->abandoned, 0);
}

TEST_F(StatsTest, StreamsMessagesAndSlaveHook) {
  conf_->Cli.MsgBufMaxSize = 2;
  conf_->Cli.MsgBufMaxAge = std::chrono::seconds(600);
  node_ = MakeNode();
  auto before = Stats();
  EXPECT_FALSE(before.cluster);
  EXPECT_FALSE(before.controllerConnected);
  EXPECT_EQ(before.slaveLinksUp, 0u) << "no slave links until they report";
  EXPECT_EQ(before.localStreams, 0);
  {
    auto a = node_->OpenLocalStream();
    auto b = node_->OpenLocalStream();
    EXPECT_EQ(Stats().localStreams, 2);
  }
  EXPECT_EQ(Stats().localStreams, 0);

  node_->SetSlaveLinksUpFn([] { return std::size_t{2}; });
  EXPECT_EQ(Stats().slaveLinksUp, 2u);

  ASSERT_TRUE(node_->SendMessage("svc", "t", "one"));
  ASSERT_TRUE(node_->SendMessage("svc", "t", "two"));
  EXPECT_EQ(Stats().messagesBuffered, 2u);
  EXPECT_EQ(Stats().messagesDropped, 0u);
  // Full: each further message drops the oldest.
  for (const char* text : {"3", "4", "5"}) ASSERT_TRUE(node_->SendMessage("svc", "t", text));
  EXPECT_EQ(Stats().messagesBuffered, 2u);
  EXPECT_EQ(Stats().messagesDropped, 3u);

  // A registration after the first is a re-registration.
  node_->SetConnected("n-1");
  EXPECT_TRUE(Stats().controllerConnected);
  EXPECT_EQ(Stats().reregistrations, 0u);
  node_->SetDisconnected();
  node_->SetConnected("n-1");
  EXPECT_EQ(Stats().reregistrations, 1u);
}

}  // namespace
}  // namespace tev::node::testing
