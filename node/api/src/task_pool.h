// TaskPool runs every task it is given at once on a thread of its own: an idle worker takes it,
// or a new worker is started when none is idle, so tasks never wait for each other. Workers that
// stay idle for a while end, so a burst leaves no threads behind. Reusing workers saves a thread
// start per command on the local stream. When no thread can be started, the task runs on the
// caller's thread instead: the caller (a stream's reader) is held up rather than the task dropped.
//
// Workers share the pool's state, so a task stuck in a plugin call that Shutdown gave up on may
// outlive the pool; tasks must own (or share) what they use.
//
// InFlightLimit bounds how many tasks of one stream are in flight: the reader takes a place before
// it reads the next command and the command's task gives it back.
//
// Thread-safety: Run and Shutdown may be called from any thread (not from a task for Shutdown);
// InFlightLimit may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tev::nodeapi {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~TaskPool();  // Shutdown without waiting

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (the task is not run) once shut down.
  bool Run(std::function<void()> task);
  // Refuses new tasks and waits at most `grace` for the accepted ones to finish. False when some
  // are still running then; they are left to end on their own.
  bool Shutdown(std::chrono::nanoseconds grace);

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

class InFlightLimit {
 public:
  explicit InFlightLimit(std::size_t max) : max_(max) {}

  // Takes a place, waiting while all are taken. Gives up (false, nothing taken) once `stop`
  // returns true; it is asked every `poll` while waiting, for stops that come without a notice
  // (a stream's cancellation).
  bool Acquire(const std::function<bool()>& stop,
               std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  void Release();

 private:
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t taken_ = 0;
};

}  // namespace tev::nodeapi
