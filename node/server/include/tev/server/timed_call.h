// CallWithTimeLimit runs one plugin call on a thread of its own and waits for it at most `limit`.
// When the limit passes first, the caller goes on with std::nullopt; the thread is left running
// and its late result is dropped when it ends. The caller is never blocked past the limit (plus
// the cost of starting a thread), whatever the plugin does. With a CallAccount, the call's
// duration is counted when it ends, and a call left running counts as a time-out and as
// abandoned until it ends (atomics only; the slot's own lock orders the two).
//
// Thread-safe: each call owns its own shared state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tev/server/stats.h"

namespace tev::node {

// `fn` runs on the new thread and must not throw. `ifNoThread` is returned when no thread can be
// started (the system's limit on threads is reached), so the caller sees a failure rather than
// a time-out.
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
  try {
    std::thread([slot, account, fn = std::move(fn)] {
      const auto began = std::chrono::steady_clock::now();
      R r = fn();
      if (account.durations) account.durations->Observe(account.kind, std::chrono::steady_clock::now() - began);
      std::lock_guard lock(slot->mu);
      slot->result.emplace(std::move(r));
      if (slot->abandoned && account.service) account.service->abandoned.fetch_sub(1);
      slot->cv.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return ifNoThread;
  }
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
