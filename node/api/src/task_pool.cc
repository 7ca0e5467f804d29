#include "tev/nodeapi/task_pool.h"

#include <deque>
#include <system_error>
#include <thread>
#include <utility>

namespace tev::nodeapi {

struct TaskPool::State {
  State(std::chrono::milliseconds idle, std::size_t max) : idleExit(idle), maxWorkers(max) {}
  const std::chrono::milliseconds idleExit;
  const std::size_t maxWorkers;  // 0: no bound
  std::mutex mu;
  std::condition_variable wake;  // tasks queued or shutdown
  std::condition_variable done;  // no task left
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
  std::size_t workers = 0;
  std::size_t pending = 0;  // accepted and not finished: queued or running
  bool shutdown = false;
};

namespace {
// The pool whose task this thread is running, if any.
thread_local const void* tlsWorkerOf = nullptr;
}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idleExit, std::size_t maxWorkers)
    : state_(std::make_shared<State>(idleExit, maxWorkers)) {}

TaskPool::~TaskPool() { Shutdown(std::chrono::nanoseconds(0)); }

bool TaskPool::Run(std::function<void()> task) { return Submit(std::move(task), true); }

bool TaskPool::Start(std::function<void()> task) { return Submit(std::move(task), false); }

bool TaskPool::Submit(std::function<void()> task, bool mayDefer) {
  std::unique_lock lock(state_->mu);
  if (state_->shutdown) return false;
  ++state_->pending;
  state_->tasks.push_back(std::move(task));
  // A task that hands on one more task as it ends (the next command of its queue) is followed by
  // that task on the same worker: waking another one would only cost a switch.
  if (mayDefer && tlsWorkerOf == state_.get() && state_->tasks.size() == 1) return true;
  if (state_->idle >= state_->tasks.size()) {
    state_->wake.notify_one();
    return true;
  }
  const bool full = state_->maxWorkers != kUnbounded && state_->workers >= state_->maxWorkers;
  if (!full) {
    try {
      std::thread([state = state_] { Work(state); }).detach();
      ++state_->workers;
      return true;
    } catch (const std::system_error&) {
    }
  }
  if (!mayDefer) {
    state_->tasks.pop_back();
    if (--state_->pending == 0) state_->done.notify_all();
    return false;
  }
  if (full) return true;  // a busy worker takes it when done
  // A worker that exists takes it in turn.
  if (state_->workers > 0 && state_->maxWorkers != kUnbounded) return true;
  // No thread to be had: run it here, which also stops the caller from taking more.
  auto own = std::move(state_->tasks.back());
  state_->tasks.pop_back();
  lock.unlock();
  own();
  own = nullptr;
  lock.lock();
  if (--state_->pending == 0) state_->done.notify_all();
  return true;
}

void TaskPool::Work(const std::shared_ptr<State>& state) {
  tlsWorkerOf = state.get();
  std::unique_lock lock(state->mu);
  for (;;) {
    if (!state->tasks.empty()) {
      auto task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // the task's captures go before it counts as finished
      lock.lock();
      if (--state->pending == 0) state->done.notify_all();
      continue;
    }
    if (state->shutdown) break;
    ++state->idle;
    bool woken = state->wake.wait_for(lock, state->idleExit, [&] { return !state->tasks.empty() || state->shutdown; });
    --state->idle;
    if (!woken) break;  // idle for too long
  }
  --state->workers;
}

bool TaskPool::Shutdown(std::chrono::nanoseconds grace) {
  std::unique_lock lock(state_->mu);
  state_->shutdown = true;
  state_->wake.notify_all();
  return state_->done.wait_for(lock, grace, [&] { return state_->pending == 0; });
}

bool InFlightLimit::Acquire(const std::function<bool()>& stop, std::chrono::milliseconds poll) {
  std::unique_lock lock(mu_);
  while (taken_ >= max_) {
    if (stop()) return false;
    freed_.wait_for(lock, poll);
  }
  ++taken_;
  return true;
}

void InFlightLimit::Release() {
  {
    std::lock_guard lock(mu_);
    --taken_;
  }
  freed_.notify_one();
}

}  // namespace tev::nodeapi
