// TaskPool runs the tasks it is given on worker threads: an idle worker takes a task, or a new
// worker is started when none is idle. Unbounded (the local stream server's commands), every task
// starts at once, so tasks never wait for each other; with `maxWorkers` (the controller session's
// notifications) at most that many run and the rest wait in arrival order, so the caller bounds
// the waiting ones itself (InFlightLimit). Workers that stay idle for a while end, so a burst
// leaves no threads behind. With Run, when no thread can be started and no worker exists, the task
// runs on the caller's thread instead: the caller is held up rather than the task dropped. Start
// leaves that choice to the caller (a stream's reader).
//
// Workers share the pool's state, so a task stuck in a plugin call that Shutdown gave up on may
// outlive the pool; tasks must own (or share) what they use.
//
// InFlightLimit bounds how many tasks of one source are in flight (the controller session's
// notifications): the reader takes a place before it reads the next one and the task gives it back.
//
// Thread-safety: Run, Start and Shutdown may be called from any thread (not from a task for Shutdown);
// InFlightLimit may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tev::nodeapi {

// Starts a task at once on a thread, as TaskPool::Start does: false (not run) when no thread can
// be had. What a user of the pool takes, so that a test can decide when a thread can be had.
using StartTask = std::function<bool(std::function<void()> task)>;

class TaskPool {
 public:
  static constexpr std::size_t kUnbounded = 0;
  explicit TaskPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30), std::size_t maxWorkers = kUnbounded);
  ~TaskPool();  // Shutdown without waiting

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (the task is not run) once shut down. Called from a task of this pool that ends right
  // after (handing on the next of a queue), a task that finds no other waiting is left for that
  // same worker rather than waking another.
  bool Run(std::function<void()> task);
  // Starts `task` now on an idle worker or a new thread, whoever calls: never left for the
  // calling worker, never run on the caller's thread. False (not run) when shut down, when the
  // pool is at its bound, or when no thread can be had.
  bool Start(std::function<void()> task);
  // Refuses new tasks and waits at most `grace` for the accepted ones to finish. False when some
  // are still running then; they are left to end on their own.
  bool Shutdown(std::chrono::nanoseconds grace);

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state);
  bool Submit(std::function<void()> task, bool mayDefer);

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
