#include "task_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace tev::nodeapi {

bool TaskPool::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (shutdown_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    std::thread([this] { Work(); }).detach();
    ++workers_;
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  return true;
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // the task's captures go before the pool may end
      lock.lock();
      continue;
    }
    if (shutdown_) break;
    ++idle_;
    bool woken = wake_.wait_for(lock, idleExit_, [&] { return !tasks_.empty() || shutdown_; });
    --idle_;
    if (!woken) break;  // idle for too long
  }
  if (--workers_ == 0) done_.notify_all();
}

void TaskPool::Shutdown() {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  wake_.notify_all();
  done_.wait(lock, [&] { return workers_ == 0; });
}

}  // namespace tev::nodeapi
