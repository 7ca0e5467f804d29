// The node's counters without plugins: time-limited calls counting their time-outs and abandoned
// threads, the duration histogram's buckets, and the status line's summary.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tev/server/stats.h"
#include "tev/server/timed_call.h"

#include "gate.h"

namespace tev::node {
namespace {

using namespace std::chrono_literals;

using tev::node::testing::Gate;
using tev::node::testing::WaitUntil;

// Two calls block on one gate and overrun their 20ms limit, so each leaves a thread behind. The
// time-out is counted when the caller gives up, the duration only when the call really ends.
TEST(TimedCallAccount, AbandonedCallCountsUntilItEnds) {
  auto service = std::make_shared<ServiceCallStats>();
  auto durations = std::make_shared<CallDurations>();
  // Each call holds its own reference to the gate, because an abandoned call goes on using it
  // after CallWithTimeLimit has returned.
  auto gate = std::make_shared<Gate>();
  const CallAccount account{service, durations, CallKind::kStop};

  for (int i = 1; i <= 2; ++i) {
    auto r = CallWithTimeLimit<int>(20ms, [gate] { gate->Wait(); return 1; }, -1, account);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(service->timeouts.load(), static_cast<std::uint64_t>(i));
    EXPECT_EQ(service->abandoned.load(), i);
  }
  // Not yet ended: no duration counted.
  EXPECT_EQ(durations->Snapshot()[static_cast<std::size_t>(CallKind::kStop)].count, 0u);

  // Both calls now end on their own threads, at a moment the test does not control, so the two
  // counters are polled separately and no order between them is assumed.
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return service->abandoned.load() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return durations->Snapshot()[static_cast<std::size_t>(CallKind::kStop)].count == 2; }));
  // The time-outs are a running total and stay at 2, while the abandoned count has gone back to 0
  // with the end of the calls.
  EXPECT_EQ(service->timeouts.load(), 2u);
  // Each ended after at least its time limit.
  EXPECT_GE(durations->Snapshot()[static_cast<std::size_t>(CallKind::kStop)].sumSeconds, 0.04);
  // Counted under its own kind only.
  EXPECT_EQ(durations->Snapshot()[static_cast<std::size_t>(CallKind::kStart)].count, 0u);
}

TEST(TimedCallAccount, CallInTimeIsNeitherTimeoutNorAbandoned) {
  auto service = std::make_shared<ServiceCallStats>();
  auto durations = std::make_shared<CallDurations>();
  // The limit is far longer than the call needs, so a slow machine does not turn this into a
  // time-out.
  auto r = CallWithTimeLimit<int>(20s, [] { return 7; }, -1, {service, durations, CallKind::kInit});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(service->timeouts.load(), 0u);
  EXPECT_EQ(service->abandoned.load(), 0);
  // Read without waiting: for a call that ends in time, the duration must already be counted when
  // CallWithTimeLimit returns.
  EXPECT_EQ(durations->Snapshot()[static_cast<std::size_t>(CallKind::kInit)].count, 1u);
  // Without an account nothing is counted and nothing breaks.
  EXPECT_EQ(CallWithTimeLimit<int>(20s, [] { return 8; }, -1), 8);
}

// A bound belongs to its own bucket: 1ms falls in bucket 0 and 1001us in bucket 1. There is one
// bucket more than there are bounds, so 10s lands in the last bounded one and 11s in the extra one
// after it.
TEST(CallDurations, BucketsByUpperBound) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds took;
    std::size_t bucket;
  };
  const Case cases[] = {
      {"zero", 0ns, 0},
      {"on the first bound", 1ms, 0},
      {"just past the first bound", 1001us, 1},
      {"a quarter second", 250ms, 6},
      {"on the last bound", 10s, CallDurations::kBounds.size() - 1},
      {"past every bound", 11s, CallDurations::kBounds.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh histogram for each case, so the count and the sum come from this one observation.
    CallDurations d;
    d.Observe(CallKind::kOps, c.took);
    const auto h = d.Snapshot()[static_cast<std::size_t>(CallKind::kOps)];
    EXPECT_EQ(h.count, 1u);
    // The buckets are not cumulative: the observation shows in its own bucket and every other one
    // stays 0, including those with higher bounds.
    for (std::size_t b = 0; b < h.buckets.size(); ++b) EXPECT_EQ(h.buckets[b], b == c.bucket ? 1u : 0u) << b;
    EXPECT_DOUBLE_EQ(h.sumSeconds, std::chrono::duration<double>(c.took).count());
  }
}

TEST(StatusSummary, OneLinePerNode) {
  using S = tev::service::ServiceState;
  auto svc = [](const char* name, S state, std::int64_t abandoned = 0) {
    return NodeStats::Service{name, state, 0, abandoned};
  };
  struct Case {
    const char* name;
    NodeStats stats;
    std::string want;
  };
  NodeStats empty;
  NodeStats mixed;
  // The abandoned calls add up to 2 + 1 = 3, so a service that is no longer loaded still
  // contributes. States that no service is in are left out of the line.
  mixed.services = {svc("a", S::kRunning), svc("b", S::kError, 2), svc("c", S::kRunning), svc("d", S::kStopped),
                    svc("gone", S::kNotLoaded, 1)};
  NodeStats cluster;
  // This flag decides between "none" and a connection state for the controller. With it set and no
  // session the line says "disconnected"; the copy below differs only in controllerConnected.
  cluster.cluster = true;
  cluster.slaveLinksUp = 3;
  cluster.services = {svc("a", S::kStarting)};
  NodeStats connected = cluster;
  connected.controllerConnected = true;
  NodeStats isolated;
  isolated.services = {svc("a", S::kRunning), svc("b", S::kError)};
  isolated.isolatedServices = 2;
  isolated.hostRestarts = 3;
  // Either number being non-zero is enough to add the closing part with both, so one restart gives
  // "isolated: 0, host restarts: 1", while the other cases, with both at zero, end after the
  // abandoned calls.
  NodeStats restartsOnly;
  restartsOnly.hostRestarts = 1;
  const Case cases[] = {
      {"nothing loaded", empty, "services: none; controller: none; slaves up: 0; abandoned calls: 0"},
      {"states counted, abandoned calls summed", mixed,
       "services: 2 running, 1 error, 1 stopped, 1 not loaded; controller: none; slaves up: 0; abandoned calls: 3"},
      {"cluster without session", cluster,
       "services: 1 starting; controller: disconnected; slaves up: 3; abandoned calls: 0"},
      {"cluster with session", connected,
       "services: 1 starting; controller: connected; slaves up: 3; abandoned calls: 0"},
      {"isolated services and host restarts", isolated,
       "services: 1 running, 1 error; controller: none; slaves up: 0; abandoned calls: 0; isolated: 2, host restarts: 3"},
      {"host restarts of services no longer isolated", restartsOnly,
       "services: none; controller: none; slaves up: 0; abandoned calls: 0; isolated: 0, host restarts: 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusSummary(c.stats), c.want) << c.name;
}

}  // namespace
}  // namespace tev::node
