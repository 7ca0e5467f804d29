// TaskPool runs every task it is given at once on a thread of its own: an idle worker takes it,
// or a new worker is started when none is idle, so tasks never wait for each other. Workers that
// stay idle for a while end, so a burst leaves no threads behind. Reusing workers saves a thread
// start per command on the local stream.
//
// Thread-safety: Run and Shutdown may be called from any thread (not from a task for Shutdown).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tev::nodeapi {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30)) : idleExit_(idleExit) {}
  ~TaskPool() { Shutdown(); }

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False (the task is dropped) once shut down, or when no thread can be started.
  bool Run(std::function<void()> task);
  // Refuses new tasks and waits until every accepted task has finished and every worker ended.
  void Shutdown();

 private:
  void Work();

  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable wake_;  // tasks queued or shutdown
  std::condition_variable done_;  // a worker ended
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  std::size_t workers_ = 0;
  bool shutdown_ = false;
};

}  // namespace tev::nodeapi
