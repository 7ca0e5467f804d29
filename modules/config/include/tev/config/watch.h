// Watching one configuration file for changes: inotify on the file's directory (so that editors'
// rename-over saves and recreated files are seen), a poller that notices a symbolic link swapped
// to a new target (the mounted-configuration pattern, which may raise no event in the directory),
// and a debounce that coalesces a burst of events into one reload. The loader (loader.h) builds
// its WatchConfig on this; the pieces are usable by themselves.
//
// Thread safety: a FileWatch runs two threads of its own (the event loop, which also runs the
// debounced reload, and the link poller). Stop and Running may be called from any thread; Stop
// from inside the reload (the watch's own thread) only ends the watch, and the join happens at the
// next Stop from another thread or at destruction. Settle may be called from any thread but the
// watch's own. A Debounce may be shared by several watches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tev/util/err.h"

namespace tev::config {

// Operation bits of a change event.
enum class Op : std::uint32_t {
  Create = 1,
  Write = 2,
  Remove = 4,
  Rename = 8,
  Chmod = 16,
};

// What a change callback receives: the absolute path of the configuration file and, whatever
// happened on disk, Op::Write.
struct ChangeEvent {
  std::string Name;
  Op Operation = Op::Write;
};
using ChangeCallback = std::function<void(const ChangeEvent&)>;

struct WatchTimings {
  std::chrono::milliseconds debounce{100};  // from the first event of a burst to the reload
  std::chrono::milliseconds linkPoll{500};  // between two resolutions of the file's links
};

// At most one pending debounce among the watches that share it.
class Debounce {
 public:
  // True when the caller armed it (nothing was pending).
  bool TryArm() {
    std::lock_guard lock(timerMu_);
    if (pending_) return false;
    pending_ = true;
    return true;
  }
  void Clear() {
    std::lock_guard lock(timerMu_);
    pending_ = false;
  }

 private:
  std::mutex timerMu_;
  bool pending_ = false;  // guarded by timerMu_
};

class FileWatch {
 public:
  // Called on the watch's thread once a debounce expires and the file still exists, with the
  // absolute path of the file.
  using Fire = std::function<void(const std::string& file)>;

  // Watches `file` (made absolute). Returns once the directory is watched, or with the error that
  // prevented it (nothing then stays running).
  static Result<std::shared_ptr<FileWatch>> Start(const std::string& file, std::shared_ptr<Debounce> debounce,
                                                  Fire fire, WatchTimings timings = {});

  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Ends the watch (once; later calls do nothing more) and joins its threads, except when called
  // on one of them.
  void Stop();
  // False once the watch has ended: stopped, the file removed, or the watcher failed.
  bool Running() const { return running_.load(); }
  // Returns once the watch has handled every event raised before the call and, when it holds the
  // debounce, has run the reload that was pending (not waiting for the debounce to expire); or
  // once the watch has ended. Lets a caller (a test with a debounce too wide to expire) see a
  // burst's outcome without depending on how fast the burst was written. Not from the reload.
  void Settle();
  const std::string& file() const { return file_; }

 private:
  FileWatch(std::string file, std::shared_ptr<Debounce> debounce, Fire fire, WatchTimings timings);
  void EventLoop(std::optional<std::string> realFile);
  void LinkPoller(std::optional<std::string> last);
  void End();  // asks both threads to finish
  void Wake();

  const std::string file_;  // absolute and cleaned
  const std::string dir_;
  const std::shared_ptr<Debounce> debounce_;
  const Fire fire_;
  const WatchTimings timings_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                 // guarded by mu_
  bool loopEnded_ = false;                // guarded by mu_
  std::uint64_t settleAsked_ = 0;         // Settle calls so far; guarded by mu_
  std::uint64_t settleDone_ = 0;          // of those, the ones handled; guarded by mu_
  std::condition_variable settled_;       // signals settleDone_ and loopEnded_
  std::optional<std::string> linkSlot_;  // a new link target for the event loop; guarded by mu_
  std::atomic<bool> running_{false};

  std::mutex joinMu_;  // serialises joining the threads
  std::thread events_;
  std::thread poller_;
  std::thread::id eventsId_;  // events_'s, kept apart from the joins; set before Start returns
};

// Ends a watch when it goes out of scope (or at Stop). Obtained from Loader::WatchConfig.
class [[nodiscard]] WatchHandle {
 public:
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<FileWatch> watch) : watch_(std::move(watch)) {}
  WatchHandle(WatchHandle&&) noexcept = default;
  WatchHandle& operator=(WatchHandle&& other) noexcept {
    if (this != &other) {
      Stop();
      watch_ = std::move(other.watch_);
    }
    return *this;
  }
  ~WatchHandle() { Stop(); }

  void Stop() {
    if (watch_) watch_->Stop();
  }
  bool Running() const { return watch_ && watch_->Running(); }
  // FileWatch::Settle.
  void Settle() {
    if (watch_) watch_->Settle();
  }

 private:
  std::shared_ptr<FileWatch> watch_;
};

}  // namespace tev::config
