// What the node counts about itself, for the service manager's status line and the metrics
// endpoint: plugin call durations by call kind, each service's time-outs and abandoned calls, and
// a snapshot of the whole node (NodeStats) read on demand, and its one-line summary.
//
// Thread-safety: CallDurations and ServiceCallStats are plain atomics, safe from any thread; a
// plugin call adds to them from its own thread with no lock, so counting never slows a call
// beyond a few atomic increments. Both are held by shared_ptr, so a call abandoned at its time
// limit can still count its end after its record or the node is gone. NodeStats is a value.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tev/service/servicenode.h"

namespace tev::node {

// The kinds of plugin call the node times.
enum class CallKind : std::size_t { kInit, kStart, kStop, kOps, kConfigOps, kSharedData, kCount };

// "init", "start", "stop", "ops", "config_ops", "shared_data".
const char* CallKindName(CallKind kind);

// A histogram of plugin call durations per call kind, over fixed bucket bounds.
class CallDurations {
 public:
  // Upper bounds of the buckets in seconds; a last bucket without bound takes the rest.
  static constexpr std::array<double, 12> kBounds{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                  0.25,  0.5,   1,    2.5,   5,    10};

  struct Histogram {
    std::array<std::uint64_t, kBounds.size() + 1> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sumSeconds = 0;
  };

  void Observe(CallKind kind, std::chrono::nanoseconds took);
  // Each kind read field by field: a call counted meanwhile may show in one field and not yet in
  // another, never in the wrong kind.
  std::array<Histogram, static_cast<std::size_t>(CallKind::kCount)> Snapshot() const;

 private:
  struct Kind {
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> sumNanos{0};
  };
  std::array<Kind, static_cast<std::size_t>(CallKind::kCount)> kinds_;
};
using CallDurationsPtr = std::shared_ptr<CallDurations>;

// Counts one untimed plugin call's duration, from construction to destruction.
class CallTimer {
 public:
  CallTimer(CallDurations& durations, CallKind kind)
      : durations_(durations), kind_(kind), began_(std::chrono::steady_clock::now()) {}
  ~CallTimer() { durations_.Observe(kind_, std::chrono::steady_clock::now() - began_); }
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  CallDurations& durations_;
  const CallKind kind_;
  const std::chrono::steady_clock::time_point began_;
};

// One service's time-limited calls, kept by name across unload and load, so a call abandoned by an
// earlier load still counts until it ends.
struct ServiceCallStats {
  std::atomic<std::uint64_t> timeouts{0};
  // Calls whose time limit passed and whose thread still runs.
  std::atomic<std::int64_t> abandoned{0};
};
using ServiceCallStatsPtr = std::shared_ptr<ServiceCallStats>;

// After a time-out: warns on the runtime log how many abandoned calls of `service` still run
// (nothing when the last of them has just ended).
void WarnAbandonedCalls(const std::string& service, const ServiceCallStats& stats);

// Where a timed plugin call counts itself. Either pointer may be null.
struct CallAccount {
  ServiceCallStatsPtr service;
  CallDurationsPtr durations;
  CallKind kind = CallKind::kStart;
};

// The node as a whole, read at one moment (each field on its own: not one atomic snapshot).
struct NodeStats {
  struct Service {
    std::string name;
    tev::service::ServiceState state = tev::service::ServiceState::kNotLoaded;
    std::uint64_t timeouts = 0;
    std::int64_t abandoned = 0;
  };
  // Loaded services and, after them, services no longer loaded that still have abandoned calls
  // (state 0), by name.
  std::vector<Service> services;
  bool cluster = false;
  bool controllerConnected = false;
  std::uint64_t reregistrations = 0;  // registrations after the first
  std::size_t messagesBuffered = 0;
  std::uint64_t messagesDropped = 0;
  std::int64_t localStreams = 0;
  std::size_t slaveLinksUp = 0;
  std::size_t isolatedServices = 0;  // loaded services whose plugin runs in a plugin host
  std::uint64_t hostRestarts = 0;    // plugin hosts started again after one ended
  std::array<CallDurations::Histogram, static_cast<std::size_t>(CallKind::kCount)> callDurations{};

  std::int64_t AbandonedCalls() const;
};

// The lower-case word of a state: "not loaded", "loaded", "stopped", "starting", "running",
// "error". Also the label value of the metrics endpoint.
const char* StateWord(tev::service::ServiceState state);

// The one-line summary for the service manager's status line, for example "services: 2 running,
// 1 error; controller: connected; slaves up: 0; abandoned calls: 1". States without services are
// left out ("services: none" when there is none); a standalone node has "controller: none". With
// isolated services (or host restarts) "; isolated: 1, host restarts: 2" follows.
std::string StatusSummary(const NodeStats& stats);

}  // namespace tev::node
