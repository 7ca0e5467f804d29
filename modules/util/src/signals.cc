/*
 * Turns process signals into ordinary callbacks. A detached thread collects blocked signals with
 * sigwait and dispatches each to the subscribers registered for it, falling back to the default
 * action when there are none. Subscriptions remove their entry by id, and a bounded queue lets a
 * callback hand a signal to a waiting thread.
 */
#include "tev/util/signals.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace tev::util {
namespace {

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : SignalHub::HandledSignals()) sigaddset(&set, s);
  return set;
}

}  // namespace

const std::vector<int>& SignalHub::HandledSignals() {
  // Never destroyed, like the hub: the detached waiting thread runs on through static destruction.
  static const auto* signals = new std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  return *signals;
}

SignalHub& SignalHub::Instance() {
  // Never destroyed: the waiting thread may outlive static destruction at exit.
  static SignalHub* hub = new SignalHub();
  return *hub;
}

void SignalHub::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = HandledSet();
    // sigwait needs the signals blocked, and new threads inherit the mask of their creator. Call
    // this before starting other threads, or a signal may be delivered to one that has not blocked
    // it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    SignalHub& hub = Instance();
    std::thread([&hub, set] { hub.WaitLoop(set); }).detach();
  });
}

void SignalHub::WaitLoop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!Raise(sig)) {
      // Nobody listens: give the signal its default effect.
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      // A signal raised while blocked would only stay pending, so it is unblocked for this thread
      // first. If the process survives, blocking is restored for the next sigwait.
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      pthread_sigmask(SIG_BLOCK, &one, nullptr);
    }
  }
}

SignalHub::Subscription SignalHub::Subscribe(const std::vector<int>& signals, std::function<void(int)> callback) {
  std::lock_guard lock(mu_);
  const std::size_t id = next_id_++;
  entries_.push_back(Entry{id, signals, std::move(callback)});
  return Subscription(id);
}

bool SignalHub::Raise(int sig) {
  // Held through the callbacks, so Remove waits for a dispatch running on another thread.
  std::lock_guard dispatch(dispatch_mu_);
  std::vector<std::function<void(int)>> targets;
  {
    // Callbacks are copied and run after mu_ is released, so one may call Subscribe.
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (std::find(e.signals.begin(), e.signals.end(), sig) != e.signals.end()) targets.push_back(e.callback);
    }
  }
  for (auto& cb : targets) cb(sig);
  return !targets.empty();
}

void SignalHub::Remove(std::size_t id) {
  // Same lock order as Raise, which avoids a deadlock between the two.
  std::lock_guard dispatch(dispatch_mu_);
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

SignalHub::Subscription& SignalHub::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    id_ = other.id_;
    // Id 0 means no subscription, so the moved-from object removes nothing.
    other.id_ = 0;
  }
  return *this;
}

void SignalHub::Subscription::Reset() {
  if (id_ != 0) {
    SignalHub::Instance().Remove(id_);
    id_ = 0;
  }
}

bool SignalQueue::TryPut(int sig) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) return false;
    queue_.push_back(sig);
  }
  cv_.notify_one();
  return true;
}

int SignalQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty(); });
  int sig = queue_.front();
  queue_.pop_front();
  return sig;
}

std::optional<int> SignalQueue::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // False means the queue was still empty at the timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  int sig = queue_.front();
  queue_.pop_front();
  return sig;
}

}  // namespace tev::util
