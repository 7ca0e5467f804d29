// CallWithTimeLimit runs one plugin call on a thread of its own and waits for it at most `limit`.
// When the limit passes first, the caller goes on with std::nullopt; the thread is left running
// and its late result is dropped when it ends. The caller is never blocked past the limit (plus
// the cost of handing the call to a thread), whatever the plugin does. With a CallAccount, the
// call's duration is counted when it ends, and a call left running counts as a time-out and as
// abandoned until it ends (atomics only; the slot's own lock orders the two).
//
// The threads are reused: a call goes to an idle thread of CallThreads, never to a busy one, so a
// call that hangs keeps its thread and the next call gets another (a new one when none is idle).
// Starting a thread per call cost more than most plugin calls.
//
// Thread-safe: each call owns its own shared state; CallThreads may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tev/server/stats.h"

namespace tev::node {

// Threads that each run one task at a time, reused from call to call. A task is given only to an
// idle thread or to a new one, so tasks never wait for each other. At most `maxThreads` exist at
// once (busy and idle); a thread idle for `idleExit` ends, so a burst leaves no threads behind.
// A task's captures are released before its thread counts as idle again.
class CallThreads {
 public:
  CallThreads(std::size_t maxThreads, std::chrono::milliseconds idleExit);
  ~CallThreads();  // idle threads end at once; busy ones end after their task

  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

  // False, with `task` not run, when no thread is idle and no new one can be had (the bound, or
  // the system's limit on threads).
  bool Run(std::function<void()> task);

  // Threads that exist now, busy or idle, and the idle ones among them.
  std::size_t Threads() const;
  std::size_t Idle() const;

  // The threads plugin calls run on: one set for the whole process, never destroyed, since a call
  // that was abandoned may end after everything else.
  static CallThreads& ForPluginCalls();
  static constexpr std::size_t kMaxPluginCallThreads = 4096;

 private:
  struct Shared;
  struct Worker;
  static void Loop(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> self);

  std::shared_ptr<Shared> shared_;
};

// `fn` runs on another thread and must not throw. `ifNoThread` is returned when no thread can be
// had, so the caller sees a failure rather than a time-out.
template <class R>
std::optional<R> CallWithTimeLimit(std::chrono::nanoseconds limit, std::function<R()> fn, R ifNoThread,
                                   CallAccount account = {}) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  const bool started = CallThreads::ForPluginCalls().Run([slot, account, fn = std::move(fn)] {
    const auto began = std::chrono::steady_clock::now();
    R r = fn();
    if (account.durations) account.durations->Observe(account.kind, std::chrono::steady_clock::now() - began);
    std::lock_guard lock(slot->mu);
    slot->result.emplace(std::move(r));
    if (slot->abandoned && account.service) account.service->abandoned.fetch_sub(1);
    slot->cv.notify_one();
  });
  if (!started) return ifNoThread;
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->result.has_value(); })) {
    slot->abandoned = true;
    if (account.service) {
      account.service->timeouts.fetch_add(1);
      account.service->abandoned.fetch_add(1);
    }
    return std::nullopt;
  }
  return std::move(slot->result);
}

}  // namespace tev::node
