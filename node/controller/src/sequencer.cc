#include "tev/controller/sequencer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tev/nodeapi/task_pool.h"

namespace tev::controller {

struct CommandSequencer::State {
  State(std::size_t workers, std::size_t maxShared)
      : maxSharedPerKey(maxShared), pool(std::chrono::seconds(30), workers) {}

  struct Item {
    Kind kind;
    Task task;
    Bound bound;
  };
  struct Queue {
    std::deque<Item> waiting;
    std::size_t shared = 0;  // shared tasks handed to the pool and not finished
    bool exclusive = false;  // an exclusive task handed to the pool and not finished
  };

  const std::size_t maxSharedPerKey;
  std::mutex mu;
  std::condition_variable sharedDone;
  std::map<std::string, Queue> queues;  // guarded by mu; a key goes when idle and empty
  std::atomic<bool> closed{false};
  tev::nodeapi::TaskPool pool;
};

namespace {

using State = CommandSequencer::State;

void Dispatch(const std::shared_ptr<State>& st, const std::string& key, State::Queue& q,
              std::vector<std::function<void()>>& out);

// Ends one task of `key` and hands the pool what may run next.
void Finished(const std::shared_ptr<State>& st, const std::string& key, CommandSequencer::Kind kind) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(st->mu);
    auto it = st->queues.find(key);
    State::Queue& q = it->second;
    if (kind == CommandSequencer::Kind::kShared) {
      --q.shared;
      st->sharedDone.notify_all();
    } else {
      q.exclusive = false;
    }
    Dispatch(st, key, q, ready);
    if (q.waiting.empty() && q.shared == 0 && !q.exclusive) st->queues.erase(it);
  }
  for (auto& task : ready) st->pool.Run(std::move(task));
}

// Under st->mu: takes from the front of `q` what may start now.
void Dispatch(const std::shared_ptr<State>& st, const std::string& key, State::Queue& q,
              std::vector<std::function<void()>>& out) {
  using Kind = CommandSequencer::Kind;
  while (!q.waiting.empty() && !q.exclusive) {
    State::Item& front = q.waiting.front();
    if (front.kind == Kind::kShared) {
      if (q.shared >= st->maxSharedPerKey) return;
      ++q.shared;
      out.push_back([st, key, task = std::move(front.task)] {
        if (!st->closed) task(true);
        Finished(st, key, Kind::kShared);
      });
    } else {
      q.exclusive = true;
      out.push_back([st, key, task = std::move(front.task), bound = std::move(front.bound)] {
        bool inTime = true;
        if (!st->closed) {
          const auto limit = bound ? bound() : std::nullopt;
          std::unique_lock lock(st->mu);
          State::Queue& mine = st->queues.at(key);  // kept while this task is exclusive
          auto earlierDone = [&] { return mine.shared == 0 || st->closed; };
          if (limit) {
            inTime = st->sharedDone.wait_for(lock, *limit, earlierDone);
          } else {
            st->sharedDone.wait(lock, earlierDone);
          }
        }
        if (!st->closed) task(inTime);
        Finished(st, key, Kind::kExclusive);
      });
    }
    q.waiting.pop_front();
  }
}

}  // namespace

CommandSequencer::CommandSequencer(std::size_t workers, std::size_t maxSharedPerKey)
    : state_(std::make_shared<State>(workers, maxSharedPerKey)) {}

CommandSequencer::~CommandSequencer() { Close(std::chrono::nanoseconds(0)); }

void CommandSequencer::Submit(const std::string& key, Kind kind, Task task, Bound bound) {
  if (state_->closed) return;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(state_->mu);
    State::Queue& q = state_->queues[key];
    q.waiting.push_back({kind, std::move(task), std::move(bound)});
    Dispatch(state_, key, q, ready);
  }
  for (auto& t : ready) state_->pool.Run(std::move(t));
}

bool CommandSequencer::Close(std::chrono::nanoseconds grace) {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->sharedDone.notify_all();
  }
  return state_->pool.Shutdown(grace);
}

}  // namespace tev::controller
