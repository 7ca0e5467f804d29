#include "stream_commands.h"

#include <algorithm>
#include <utility>

#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::nodeapi {

using tev_local::MessageFromMaster;

ReadingWatch::ReadingWatch(const StartTask& start) : start_(start), ticks_([this] { return Tick(); }) {}

ReadingWatch::~ReadingWatch() {
  Stop();
  // Orders the streams' last Remove (on their handlers, which the server waited for) before the
  // list goes: a sleeping watch took the lock no more after it.
  std::lock_guard lock(mu_);
}

void ReadingWatch::Add(StreamCommands* stream) {
  std::lock_guard lock(mu_);
  streams_.push_back(stream);
}

void ReadingWatch::Remove(StreamCommands* stream) {
  std::lock_guard lock(mu_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

bool ReadingWatch::Tick() {
  std::lock_guard lock(mu_);
  bool carrying = false;
  for (StreamCommands* s : streams_) {
    const std::uint64_t role = s->role_.load();
    if ((role & 3) != StreamCommands::kCarrying) continue;
    carrying = true;
    const std::uint64_t episode = role >> 2;
    // Seen for the first time: it may have begun just now. Still there a tick later: hand over.
    if (s->seenEpisode_ != episode) {
      s->seenEpisode_ = episode;
      continue;
    }
    if (s->handOverFor_ == episode) continue;
    // Tried again on the next tick when no thread can be had now.
    if (start_([self = s->shared_from_this(), episode] { self->TakeOver(episode); })) s->handOverFor_ = episode;
  }
  return carrying;
}

StreamCommands::StreamCommands(grpc::ServerContext* ctx, GrpcStream* stream, std::shared_ptr<FrameSender> sender,
                               std::shared_ptr<tev::node::TEVNode> node, const StartTask& start, ReadingWatch& watch,
                               const std::atomic<bool>& stopping, Handler handle, std::size_t maxInFlight)
    : ctx_(ctx),
      stream_(stream),
      sender_(std::move(sender)),
      node_(std::move(node)),
      start_(start),
      watch_(watch),
      stopping_(stopping),
      handle_(handle),
      maxInFlight_(maxInFlight) {}

void StreamCommands::Serve() {
  watch_.Add(this);
  Read(true);
  {
    std::unique_lock lock(mu_);
    endedCv_.wait(lock, [&] { return ended_; });
  }
  watch_.Remove(this);
}

void StreamCommands::Read(bool onHandler) {
  while (Acquire()) {
    MessageFromMaster cmd;
    if (!stream_->Read(&cmd)) {
      Release();
      break;
    }
    if (onHandler) {
      if (start_([self = shared_from_this()] { self->Read(false); })) {
        Dispatch(std::move(cmd));
        return;
      }
      if (!Dispatch(std::move(cmd))) break;  // no thread for reading: read on here
      continue;
    }
    if (taken_.load() == 1) {  // only the command just read: none other runs
      const std::uint64_t episode = (role_.load() >> 2) + 1;
      role_.store(episode << 2 | kCarrying);
      watch_.Begun();
      Carry(cmd);
      std::uint64_t carrying = episode << 2 | kCarrying;
      if (role_.compare_exchange_strong(carrying, episode << 2 | kReading)) continue;
      return;  // reading was handed over meanwhile
    }
    if (!Dispatch(std::move(cmd))) break;
  }
  End();
}

void StreamCommands::TakeOver(std::uint64_t episode) {
  std::uint64_t carrying = episode << 2 | kCarrying;
  // The command ended first: its thread reads on.
  if (!role_.compare_exchange_strong(carrying, episode << 2 | kHandedOver)) return;
  Read(false);
}

// The command on a pool thread of its own; here when none can be had, which holds reading back
// rather than dropping the command. False when the server stops and the command was not taken.
bool StreamCommands::Dispatch(MessageFromMaster cmd) {
  if (stopping_.load()) return NotTaken(cmd);
  auto task = [self = shared_from_this(), cmd = std::move(cmd)] { self->Carry(cmd); };
  if (start_(task)) return true;
  if (stopping_.load()) {
    Release();
    return false;
  }
  task();
  return true;
}

bool StreamCommands::NotTaken(const MessageFromMaster& cmd) {
  Release();
  tev::log::R().Warnf("standalone server: stopping, command {} for service {} not taken",
                      tev::util::Quote(cmd.tev_command()), cmd.service_name());
  return false;
}

void StreamCommands::Carry(const MessageFromMaster& cmd) {
  handle_(*node_, cmd, *sender_);
  Release();
}

// False once the server stops or the stream is cancelled, which is asked every 50 ms while all
// places are taken: a cancellation comes without a notice.
bool StreamCommands::Acquire() {
  for (std::size_t n = taken_.load(); n < maxInFlight_;) {
    if (taken_.compare_exchange_weak(n, n + 1)) return true;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_.load() || ctx_->IsCancelled()) return false;
    std::size_t n = taken_.load();
    if (n < maxInFlight_ && taken_.compare_exchange_strong(n, n + 1)) return true;
    freed_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void StreamCommands::Release() {
  if (taken_.fetch_sub(1) == maxInFlight_) {
    std::lock_guard lock(mu_);  // the reader either sees the place or waits before this notice
    freed_.notify_one();
  }
}

void StreamCommands::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  endedCv_.notify_all();
}

}  // namespace tev::nodeapi
