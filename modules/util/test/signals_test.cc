/*
 * Exercises signal dispatch both with real signals sent to the test process and with direct calls
 * to Raise. Callbacks put what they receive into queues, and the tests wait on those with timeouts
 * because real signals arrive through another thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "tev/util/signals.h"

using namespace std::chrono_literals;

namespace tev::util {
namespace {

class SignalHubTest : public ::testing::Test {
 protected:
  // Runs before each test, but call_once starts only one waiting thread.
  void SetUp() override { SignalHub::Install(); }
};

TEST_F(SignalHubTest, RealSignalReachesEverySubscriberOfIt) {
  // Declared before the subscriptions, so the queues are destroyed after them.
  SignalQueue stop(10), closer(10), other(10);
  auto a = SignalHub::Instance().Subscribe({SIGINT, SIGTERM}, [&](int s) { stop.TryPut(s); });
  auto b = SignalHub::Instance().Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT}, [&](int s) { closer.TryPut(s); });
  auto c = SignalHub::Instance().Subscribe({SIGQUIT}, [&](int s) { other.TryPut(s); });

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(stop.WaitFor(5s), SIGTERM);
  EXPECT_EQ(closer.WaitFor(5s), SIGTERM);

  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(closer.WaitFor(5s), SIGHUP);
  EXPECT_EQ(stop.WaitFor(50ms), std::nullopt);  // not subscribed to SIGHUP
  EXPECT_EQ(other.WaitFor(50ms), std::nullopt);
}

TEST_F(SignalHubTest, DroppedSubscriptionHearsNothing) {
  SignalQueue q(10);
  auto keep = SignalHub::Instance().Subscribe({SIGINT}, [](int) {});
  {
    auto gone = SignalHub::Instance().Subscribe({SIGINT}, [&](int s) { q.TryPut(s); });
    // Raise runs callbacks before returning, so the queue is already filled.
    EXPECT_TRUE(SignalHub::Instance().Raise(SIGINT));
    EXPECT_EQ(q.WaitFor(1s), SIGINT);
  }
  EXPECT_TRUE(SignalHub::Instance().Raise(SIGINT));  // `keep` still listens
  EXPECT_EQ(q.WaitFor(50ms), std::nullopt);
  keep.Reset();
  // Called directly, Raise only reports that nobody listened; the default action belongs to
  // WaitLoop.
  EXPECT_FALSE(SignalHub::Instance().Raise(SIGINT));
}

TEST(SignalQueue, FullQueueDropsInsteadOfBlocking) {
  SignalQueue q(2);
  EXPECT_TRUE(q.TryPut(SIGINT));
  EXPECT_TRUE(q.TryPut(SIGTERM));
  EXPECT_FALSE(q.TryPut(SIGINT));
  EXPECT_EQ(q.Wait(), SIGINT);
  EXPECT_EQ(q.Wait(), SIGTERM);
  EXPECT_EQ(q.WaitFor(10ms), std::nullopt);
}

}  // namespace
}  // namespace tev::util
