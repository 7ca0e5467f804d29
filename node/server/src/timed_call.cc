#include "tev/server/timed_call.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace tev::node {

struct CallThreads::Worker {
  std::condition_variable wake;  // a task was given, or the set is going away
  std::function<void()> task;    // guarded by Shared::mu
};

struct CallThreads::Shared {
  Shared(std::size_t max, std::chrono::milliseconds idle) : maxThreads(max), idleExit(idle) {}
  const std::size_t maxThreads;
  const std::chrono::milliseconds idleExit;
  mutable std::mutex mu;
  // The idle workers, the most recently idle last: it is taken first, so the others time out
  // when fewer threads are needed.
  std::vector<std::shared_ptr<Worker>> idle;
  std::size_t threads = 0;
  bool closing = false;
};

CallThreads::CallThreads(std::size_t maxThreads, std::chrono::milliseconds idleExit)
    : shared_(std::make_shared<Shared>(maxThreads, idleExit)) {}

CallThreads::~CallThreads() {
  std::vector<std::shared_ptr<Worker>> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
    idle.swap(shared_->idle);
  }
  for (const auto& w : idle) w->wake.notify_one();
}

bool CallThreads::Run(std::function<void()> task) {
  std::unique_lock lock(shared_->mu);
  if (shared_->closing) return false;
  if (!shared_->idle.empty()) {
    auto w = std::move(shared_->idle.back());
    shared_->idle.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->wake.notify_one();
    return true;
  }
  if (shared_->threads >= shared_->maxThreads) return false;
  auto w = std::make_shared<Worker>();
  w->task = std::move(task);
  ++shared_->threads;
  try {
    std::thread(&CallThreads::Loop, shared_, w).detach();
  } catch (const std::system_error&) {
    --shared_->threads;
    return false;
  }
  return true;
}

std::size_t CallThreads::Threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

std::size_t CallThreads::Idle() const {
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

void CallThreads::Loop(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> self) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    auto task = std::move(self->task);
    self->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;  // the plugin objects it holds go before the thread may be given another call
    lock.lock();
    if (shared->closing) break;
    shared->idle.push_back(self);
    const bool given = self->wake.wait_for(lock, shared->idleExit, [&] { return self->task != nullptr || shared->closing; });
    if (self->task) continue;  // given a task, even at the moment of timing out or closing
    if (given) break;          // closing: the destructor took the idle list
    // Idle too long: leave the list, unless Run took this worker meanwhile (then it has a task).
    auto& idle = shared->idle;
    idle.erase(std::remove(idle.begin(), idle.end(), self), idle.end());
    break;
  }
  --shared->threads;
}

CallThreads& CallThreads::ForPluginCalls() {
  static auto* threads = new CallThreads(kMaxPluginCallThreads, std::chrono::seconds(30));  // never destroyed
  return *threads;
}

}  // namespace tev::node
