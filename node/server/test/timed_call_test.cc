// The reused threads behind time-limited calls: an idle thread is reused, a busy one never is,
// the bound holds, idle threads end, a task's captures are gone once its thread is idle, and a
// call made from inside a call does not wait for its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "tev/server/timed_call.h"

#include "gate.h"

namespace tev::node {
namespace {

using namespace std::chrono_literals;

using tev::node::testing::Gate;
using tev::node::testing::WaitUntil;

// Runs `task` and waits until it has ended; returns the id of the thread it ran on.
std::thread::id RunAndWait(CallThreads& threads, std::function<void()> task = [] {}) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  EXPECT_TRUE(threads.Run([&ran, task = std::move(task)] {
    task();
    ran.set_value(std::this_thread::get_id());
  }));
  return done.get();
}

TEST(CallThreads, IdleThreadIsReusedAndReleasesTheTaskFirst) {
  CallThreads threads(8, 20s);
  auto held = std::make_shared<int>(0);
  const auto first = RunAndWait(threads, [held] {});
  ASSERT_TRUE(WaitUntil([&] { return threads.Idle() == 1; }));
  // Idle means the task's captures are gone (a plugin object held there would outlive its library).
  EXPECT_EQ(held.use_count(), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RunAndWait(threads), first);
    ASSERT_TRUE(WaitUntil([&] { return threads.Idle() == 1; }));
  }
  EXPECT_EQ(threads.Threads(), 1u);
}

TEST(CallThreads, BusyThreadIsNeverGivenATaskAndTheBoundHolds) {
  CallThreads threads(2, 20s);
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(threads.Run([gate] { gate->Wait(); }));
  // The first is held: the next task gets a thread of its own and ends while the first still waits.
  RunAndWait(threads);
  ASSERT_TRUE(WaitUntil([&] { return threads.Idle() == 1; }));
  ASSERT_TRUE(threads.Run([gate] { gate->Wait(); }));
  EXPECT_EQ(threads.Threads(), 2u);
  // Both held and no room for a third: refused rather than queued behind them.
  bool ran = false;
  EXPECT_FALSE(threads.Run([&ran] { ran = true; }));
  gate->Open();
  ASSERT_TRUE(WaitUntil([&] { return threads.Idle() == 2; }));
  RunAndWait(threads);
  EXPECT_EQ(threads.Threads(), 2u);
  EXPECT_FALSE(ran);
}

TEST(CallThreads, IdleThreadsEnd) {
  CallThreads threads(8, 10ms);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(threads.Run([gate] { gate->Wait(); }));
  EXPECT_EQ(threads.Threads(), 3u);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return threads.Threads() == 0; }));
  EXPECT_EQ(threads.Idle(), 0u);
  // A set whose threads all ended starts new ones.
  RunAndWait(threads);
}

TEST(CallWithTimeLimit, HungCallKeepsItsThreadAndTheNextGetsAnother) {
  auto gate = std::make_shared<Gate>();
  auto r = CallWithTimeLimit<int>(10ms, [gate] { gate->Wait(); return 1; }, -1);
  EXPECT_FALSE(r.has_value());
  // Many calls after it all end in time although the first still holds its thread.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CallWithTimeLimit<int>(20s, [i] { return i; }, -1), i);
  gate->Open();
}

// A plugin call that makes a time-limited call of its own (a shared-data call from inside a
// plugin call) waits for it on its thread: the inner call must get another thread, never be left
// for the one that waits.
TEST(CallWithTimeLimit, CallFromInsideACallGetsAThreadOfItsOwn) {
  auto outer = CallWithTimeLimit<int>(
      20s,
      [] {
        auto inner = CallWithTimeLimit<int>(20s, [] { return 2; }, -1);
        return inner.value_or(-2) * 10;
      },
      -1);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, 20);
}

}  // namespace
}  // namespace tev::node
