/*
 * Watches a file's directory and reports changes to the file through a callback, after a delay
 * that gathers bursts. The event loop does the deciding: a directory event or a link target left
 * by the poller arms the debounce, and its expiry, or a waiting Settle, runs the callback. The
 * poller only resolves the path at intervals and passes a new target over under the mutex, waking
 * the loop through an eventfd. Either thread's exit path goes through the same stop flag, so
 * ending the loop ends the poller too.
 */
#include "tev/config/watch.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tev::config {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDirEvents =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

Err SysError(const std::string& what, int err) { return Err(what + ": " + std::strerror(err)); }

// The file behind every symbolic link, or nothing when it cannot be resolved.
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Purely textual, with links left alone, so an event's path can be compared with file_:
// "/etc/app/" becomes "/etc/app", while "/" stays.
std::string Clean(const std::string& path) {
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace

FileWatch::FileWatch(std::string file, std::shared_ptr<Debounce> debounce, Fire fire, WatchTimings timings)
    : file_(std::move(file)),
      dir_(fs::path(file_).parent_path().string()),
      debounce_(std::move(debounce)),
      fire_(std::move(fire)),
      timings_(timings) {}

Result<std::shared_ptr<FileWatch>> FileWatch::Start(const std::string& file, std::shared_ptr<Debounce> debounce,
                                                    Fire fire, WatchTimings timings) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return Fail(Err(ec.message()));
  std::shared_ptr<FileWatch> w(new FileWatch(Clean(absolute.string()), std::move(debounce), std::move(fire), timings));
  w->inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotifyFd_ < 0) return Fail(SysError("inotify_init1", errno));
  w->wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wakeFd_ < 0) return Fail(SysError("eventfd", errno));
  // Resolved before the directory is watched: a link swapped in between still differs from this
  // value, so the poller notices it.
  std::optional<std::string> realFile = Resolve(w->file_);
  if (::inotify_add_watch(w->inotifyFd_, w->dir_.c_str(), kDirEvents) < 0) {
    return Fail(SysError(w->dir_, errno));
  }
  // Set before the threads start, or a loop that ended at once would have its false overwritten.
  w->running_ = true;
  w->poller_ = std::thread(&FileWatch::LinkPoller, w.get(), realFile);
  w->events_ = std::thread(&FileWatch::EventLoop, w.get(), realFile);
  w->eventsId_ = w->events_.get_id();
  return w;
}

FileWatch::~FileWatch() {
  Stop();
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void FileWatch::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void FileWatch::End() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  Wake();
}

void FileWatch::Stop() {
  End();
  std::lock_guard lock(joinMu_);
  const auto self = std::this_thread::get_id();
  for (std::thread* t : {&events_, &poller_}) {
    // A thread cannot join itself, so its own entry stays joinable for a later call; one already
    // joined is skipped.
    if (t->joinable() && t->get_id() != self) t->join();
  }
}

void FileWatch::Settle() {
  std::unique_lock lock(mu_);
  if (loopEnded_ || std::this_thread::get_id() == eventsId_) return;
  // One pass can serve several callers: with tickets 1 and 2 outstanding, the loop records 2 and
  // both waits end.
  const std::uint64_t ticket = ++settleAsked_;
  Wake();
  settled_.wait(lock, [&] { return loopEnded_ || settleDone_ >= ticket; });
}

void FileWatch::LinkPoller(std::optional<std::string> last) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (cv_.wait_for(lock, timings_.linkPoll, [this] { return stopping_; })) return;
    // Resolving touches the file system, so the mutex is released meanwhile and the event loop is
    // not held up.
    lock.unlock();
    std::optional<std::string> now = Resolve(file_);
    lock.lock();
    if (!now || now == last) continue;
    last = now;
    if (!linkSlot_) {  // one slot: a target not yet taken is replaced by nothing newer
      linkSlot_ = std::move(now);
      Wake();
    }
  }
}

void FileWatch::EventLoop(std::optional<std::string> realFile) {
  bool armed = false;  // this watch holds the debounce, which expires at `deadline`
  Clock::time_point deadline{};
  auto arm = [&] {
    // Later events leave the deadline alone: with a 100 ms debounce, events at 0 and 80 ms give
    // one reload at about 100 ms.
    if (armed || !debounce_->TryArm()) return;
    armed = true;
    deadline = Clock::now() + timings_.debounce;
  };
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  bool ended = false;
  while (!ended) {
    // The Settle calls made before this pass: every event they wait for is in the kernel's queue
    // already, so the reads below see it.
    std::uint64_t settling = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      if (settleAsked_ > settleDone_) settling = settleAsked_;
      if (linkSlot_) {
        realFile = std::move(linkSlot_);
        // A moved-from optional still holds a value; without the reset the poller would find the
        // slot taken for good.
        linkSlot_.reset();
        arm();
      }
    }
    int timeout = -1;
    if (settling != 0) {
      timeout = 0;
    } else if (armed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // Rounded up so that 0.4 ms left waits 1 ms instead of spinning, and kept from going
      // negative, which would block indefinitely.
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;  // the watcher failed
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      for (;;) {
        const ssize_t len = ::read(inotifyFd_, buf, sizeof buf);
        if (len < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so this ends the drain once the queue is empty, which
        // Settle relies on.
        if (len <= 0) break;
        for (ssize_t off = 0; off < len;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          // An overflow loses events; a removed directory ends the event stream.
          if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
            ended = true;
            break;
          }
          const std::string path = ev->len > 0 ? dir_ + "/" + ev->name : dir_;
          const bool concerns = Clean(path) == file_;
          std::optional<std::string> resolved = Resolve(file_);
          // Another name matters only if it moves the target, as when a sibling link "data" in the
          // file's path switches from "v1" to "v2".
          if (!concerns && (!resolved || resolved == realFile)) continue;
          if (resolved) realFile = std::move(resolved);
          arm();
        }
        if (ended) break;
      }
    }
    if (!ended && armed && (settling != 0 || Clock::now() >= deadline)) {
      armed = false;
      // Released before the callback, so watches sharing the debounce can arm while the reload
      // runs.
      debounce_->Clear();
      struct stat st;
      if (::lstat(file_.c_str(), &st) != 0) break;  // the file is gone: watching ends
      fire_(file_);
    }
    if (settling != 0) {
      {
        std::lock_guard lock(mu_);
        // Takes the count read at the start of the pass; calls made since then wait for the next
        // one.
        settleDone_ = settling;
      }
      settled_.notify_all();
    }
  }
  // Left pending, a shared debounce would refuse every other watch from then on.
  if (armed) debounce_->Clear();
  running_ = false;
  {
    std::lock_guard lock(mu_);
    loopEnded_ = true;
  }
  settled_.notify_all();
  End();
}

}  // namespace tev::config
