// The order in which the controller's commands run: per key in arrival order, shared tasks side by
// side between exclusive ones, keys independent, bounded waits, and what Close drops. Tasks hold
// each other with gates, never with sleeps.
#include "tev/controller/sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tev::controller {
namespace {

using namespace std::chrono_literals;
using Kind = CommandSequencer::Kind;

// A gate tasks wait at until it opens; the waits are bounded so a broken order fails, not hangs.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the tasks did, in order.
class Log {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
  }
  bool Has(const std::string& event) {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  std::size_t At(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::find(events_.begin(), events_.end(), event) - events_.begin());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(CommandSequencer, SharedRunTogetherBetweenExclusivesInArrivalOrder) {
  CommandSequencer seq(8, 8);
  Log log;
  Gate bothStarted, release;
  std::atomic<int> started{0};
  auto shared = [&](const std::string& name) {
    return [&, name](bool) {
      log.Add(name + " start");
      // Each waits for the other: only tasks that run at once get past this.
      if (++started == 2) bothStarted.Open();
      EXPECT_TRUE(bothStarted.Wait());
      EXPECT_TRUE(release.Wait());
      log.Add(name + " end");
    };
  };
  seq.Submit("svc", Kind::kExclusive, [&](bool) { log.Add("E0"); });
  seq.Submit("svc", Kind::kShared, shared("S1"));
  seq.Submit("svc", Kind::kShared, shared("S2"));
  seq.Submit("svc", Kind::kExclusive, [&](bool inTime) {
    EXPECT_TRUE(inTime);
    log.Add("E1");
  });
  seq.Submit("svc", Kind::kShared, [&](bool) { log.Add("S3"); });
  seq.Submit("svc", Kind::kExclusive, [&](bool) { log.Add("E2"); });
  ASSERT_TRUE(bothStarted.Wait());
  EXPECT_FALSE(log.Has("E1"));
  release.Open();
  ASSERT_TRUE(log.WaitFor(8));
  EXPECT_LT(log.At("E0"), log.At("S1 start"));
  EXPECT_LT(log.At("E0"), log.At("S2 start"));
  EXPECT_LT(log.At("S1 end"), log.At("E1"));
  EXPECT_LT(log.At("S2 end"), log.At("E1"));
  EXPECT_LT(log.At("E1"), log.At("S3"));
  EXPECT_LT(log.At("S3"), log.At("E2"));
  EXPECT_TRUE(seq.Close(30s));
}

TEST(CommandSequencer, KeysDoNotWaitForEachOther) {
  CommandSequencer seq(4, 4);
  Gate bRan, aDone;
  std::atomic<bool> aSawB{false};
  // a's task can only end once b's has run, so b must not wait behind it.
  seq.Submit("a", Kind::kExclusive, [&](bool) {
    aSawB = bRan.Wait();
    aDone.Open();
  });
  seq.Submit("b", Kind::kExclusive, [&](bool) { bRan.Open(); });
  ASSERT_TRUE(aDone.Wait());
  EXPECT_TRUE(aSawB);
  EXPECT_TRUE(seq.Close(30s));
}

TEST(CommandSequencer, SharedTasksOfOneKeyAreCapped) {
  CommandSequencer seq(8, 2);
  Gate release, twoRunning, allDone;
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    seq.Submit("svc", Kind::kShared, [&](bool) {
      const int now = ++running;
      if (now == 2) twoRunning.Open();
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      EXPECT_TRUE(release.Wait());
      --running;
      if (++done == 6) allDone.Open();
    });
  }
  // Held while two run: without the cap the other four would start beside them.
  ASSERT_TRUE(twoRunning.Wait());
  release.Open();
  ASSERT_TRUE(allDone.Wait());
  EXPECT_TRUE(seq.Close(30s));
  EXPECT_LE(most.load(), 2);
}

TEST(CommandSequencer, BoundedExclusiveRunsLateWhenEarlierSharedDoNotEnd) {
  CommandSequencer seq(4, 4);
  Gate release, boundPassed;
  std::atomic<int> result{-1};
  seq.Submit("svc", Kind::kShared, [&](bool) { EXPECT_TRUE(release.Wait()); });
  seq.Submit(
      "svc", Kind::kExclusive,
      [&](bool inTime) {
        result = inTime ? 1 : 0;
        boundPassed.Open();
      },
      [] { return std::optional<std::chrono::nanoseconds>(10ms); });
  // The shared task is held until the exclusive one has run, so its bound must have passed.
  ASSERT_TRUE(boundPassed.Wait());
  EXPECT_EQ(result.load(), 0);
  release.Open();
  EXPECT_TRUE(seq.Close(30s));
}

TEST(CommandSequencer, CloseDropsWhatHasNotStarted) {
  CommandSequencer seq(4, 4);
  Gate started, release;
  std::atomic<int> later{0};
  seq.Submit("svc", Kind::kExclusive, [&](bool) {
    started.Open();
    EXPECT_TRUE(release.Wait());
  });
  seq.Submit("svc", Kind::kExclusive, [&](bool) { ++later; });
  seq.Submit("svc", Kind::kShared, [&](bool) { ++later; });
  ASSERT_TRUE(started.Wait());
  EXPECT_FALSE(seq.Close(0s));  // the first still runs
  seq.Submit("other", Kind::kExclusive, [&](bool) { ++later; });
  release.Open();
  EXPECT_TRUE(seq.Close(30s));
  EXPECT_EQ(later.load(), 0);
}

}  // namespace
}  // namespace tev::controller
