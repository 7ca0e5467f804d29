// CallWithTimeLimit runs one plugin call on a thread of its own and waits for it at most `limit`.
// When the limit passes first, the caller goes on with std::nullopt; the thread is left running
// and its late result is dropped when it ends. The caller is never blocked past the limit (plus
// the cost of starting a thread), whatever the plugin does.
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

namespace tev::node {

// `fn` runs on the new thread and must not throw. `ifNoThread` is returned when no thread can be
// started (the system's limit on threads is reached), so the caller sees a failure rather than
// a time-out.
template <class R>
std::optional<R> CallWithTimeLimit(std::chrono::nanoseconds limit, std::function<R()> fn, R ifNoThread) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, fn = std::move(fn)] {
      R r = fn();
      std::lock_guard lock(slot->mu);
      slot->result.emplace(std::move(r));
      slot->cv.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return ifNoThread;
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->result.has_value(); })) return std::nullopt;
  return std::move(slot->result);
}

}  // namespace tev::node
