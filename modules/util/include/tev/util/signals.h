// Process-wide signal fan-out. The handled signals are blocked in every thread and taken by one
// waiting thread, which hands each signal to the subscribers of that signal. This lets several
// parts of the process (the daemon's stop queue, the file document store's closing tasks) react to
// the same SIGINT/SIGTERM/SIGHUP/SIGQUIT without fighting over handlers.
//
// SignalHub::Install must run in main() before any other thread exists, so every later thread
// inherits the blocked mask. A signal that arrives while nobody subscribes to it keeps its default
// effect (the process ends as if the signal had not been blocked).
//
// Thread-safety: Subscribe, Raise and Subscription destruction may be called from any thread.
// Callbacks run on the waiting thread, one at a time: keep them short (put into a queue, notify).
// The waiting thread is never joined, so everything it reads (the hub, the handled signals) is
// never destroyed, and stays valid through exit.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>
#include <chrono>

namespace tev::util {

class SignalHub {
 public:
  // Move-only token; destroying it removes the subscription (after any callback that is running).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class SignalHub;
    explicit Subscription(std::size_t id) : id_(id) {}
    std::size_t id_ = 0;
  };

  // SIGINT, SIGTERM, SIGHUP and SIGQUIT.
  static const std::vector<int>& HandledSignals();

  // Blocks the handled signals in the calling thread and starts the waiting thread. Idempotent.
  static void Install();
  static SignalHub& Instance();

  Subscription Subscribe(const std::vector<int>& signals, std::function<void(int)> callback);

  // Delivers `sig` to its subscribers as if the process had received it (used for in-process stop
  // requests and tests). Returns false when nobody subscribes to it.
  bool Raise(int sig);

 private:
  SignalHub() = default;
  void Remove(std::size_t id);
  void WaitLoop(sigset_t set);

  struct Entry {
    std::size_t id;
    std::vector<int> signals;
    std::function<void(int)> callback;
  };
  std::mutex mu_;                 // guards entries_ and next_id_
  std::mutex dispatch_mu_;        // held while callbacks run, so Remove can wait them out
  std::vector<Entry> entries_;
  std::size_t next_id_ = 1;
};

// A bounded queue of signals: the daemon's stop queue. Put never blocks: when the queue is full
// the signal is dropped, as one pending stop request is as good as ten.
//
// Thread-safe.
class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity) : capacity_(capacity) {}
  bool TryPut(int sig);
  int Wait();
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  std::size_t capacity_;
};

}  // namespace tev::util
