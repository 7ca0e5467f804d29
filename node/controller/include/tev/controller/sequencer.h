// CommandSequencer runs the controller's commands on a bounded pool of workers, one service at a
// time in arrival order: commands of one service (the key) run one after the other, commands of
// different services side by side. Shared commands (OPERATIONS, which the node runs on the
// record's read side) of one service may run together, at most maxSharedPerKey at once, but never
// together with an exclusive one (every other command): a shared command waits for the exclusive
// ones before it, and an exclusive one waits for everything before it.
//
// An exclusive command may bound its wait for the shared ones before it (an operation that never
// returns would hold it forever): it then runs with `inTime` false when they did not all end
// within the bound, and must not touch what they hold.
//
// Nothing here bounds how many commands wait; the caller does (the session reads the next
// notification only once one of its places is free). Tasks run on the pool's workers and share
// the sequencer's state, so a task stuck in a plugin call may outlive the sequencer.
//
// Thread-safety: Submit and Close may be called from any thread; tasks must not call Close.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tev::controller {

class CommandSequencer {
 public:
  enum class Kind { kShared, kExclusive };
  // The task; `inTime` is false only for an exclusive one whose bound passed first.
  using Task = std::function<void(bool inTime)>;
  // Asked when an exclusive task's turn comes: how long it waits for the shared ones before it
  // (nothing: as long as they take).
  using Bound = std::function<std::optional<std::chrono::nanoseconds>()>;

  CommandSequencer(std::size_t workers, std::size_t maxSharedPerKey);
  ~CommandSequencer();  // Close without waiting
  CommandSequencer(const CommandSequencer&) = delete;
  CommandSequencer& operator=(const CommandSequencer&) = delete;

  // Queues `task` behind the earlier tasks of `key`. Dropped once closed.
  void Submit(const std::string& key, Kind kind, Task task, Bound bound = {});
  // Tasks that have not started are dropped; waits at most `grace` for the running ones. False
  // when some still run then.
  bool Close(std::chrono::nanoseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tev::controller
