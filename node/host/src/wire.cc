#include "tev/host/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace tev::host {
namespace {

constexpr std::size_t kHeader = 4;

int MillisUntil(std::optional<Peer::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Peer::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads exactly `len` bytes; false at the end of the stream, on an error or past the deadline.
bool ReadAll(int fd, char* p, std::size_t len, std::optional<Peer::Clock::time_point> deadline) {
  while (len > 0) {
    if (deadline) {
      pollfd pfd{fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, MillisUntil(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    ssize_t n = ::recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<tev_host::Frame, std::string> ReadFrame(int fd, std::size_t maxFrame,
                                                      std::optional<Peer::Clock::time_point> deadline) {
  unsigned char header[kHeader];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), kHeader, deadline)) return std::unexpected("end of stream");
  const std::size_t len = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (len > maxFrame) {
    return std::unexpected("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                           std::to_string(maxFrame));
  }
  std::string body(len, '\0');
  if (!ReadAll(fd, body.data(), len, deadline)) return std::unexpected("end of stream");
  tev_host::Frame frame;
  if (!frame.ParseFromString(body)) return std::unexpected("malformed frame");
  return frame;
}

}  // namespace

std::shared_ptr<Peer> Peer::Make(int fd, Limits limits) { return std::shared_ptr<Peer>(new Peer(fd, limits)); }

Peer::~Peer() { ::close(fd_); }

void Peer::Run(CallHandler onCall, ItemHandler onItem, EndHandler onEnd, AfterEnd afterEnd) {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  // The thread owns a reference, so the peer lives until its end is handled.
  std::thread([self = shared_from_this(), onCall = std::move(onCall), onItem = std::move(onItem),
               onEnd = std::move(onEnd), afterEnd = std::move(afterEnd)]() mutable {
    self->readLoop(std::move(onCall), std::move(onItem), std::move(onEnd));
    if (afterEnd) afterEnd(self->endReason());
  }).detach();
}

bool Peer::writeFrame(const tev_host::Frame& frame, std::optional<Clock::time_point> deadline) {
  std::string body;
  if (!frame.SerializeToString(&body) || body.size() > limits_.maxFrame) return false;
  const std::size_t len = body.size();
  std::string data(kHeader, '\0');
  data[0] = static_cast<char>((len >> 24) & 0xff);
  data[1] = static_cast<char>((len >> 16) & 0xff);
  data[2] = static_cast<char>((len >> 8) & 0xff);
  data[3] = static_cast<char>(len & 0xff);
  data += body;
  std::lock_guard lock(sendMu_);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    pollfd pfd{fd_, POLLOUT, 0};
    int r = ::poll(&pfd, 1, MillisUntil(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Peer::Send(const tev_host::Frame& frame, std::optional<Clock::time_point> deadline) {
  return writeFrame(frame, deadline);
}

std::expected<tev_host::Frame, std::string> Peer::ReadOne(std::optional<Clock::time_point> deadline) {
  return ReadFrame(fd_, limits_.maxFrame, deadline);
}

std::expected<tev_host::Reply, std::string> Peer::Call(tev_host::Call call, std::optional<Clock::time_point> deadline,
                                                       const std::function<void()>& onDeadline,
                                                       const std::function<void(std::uint64_t)>& beforeSend) {
  auto pending = std::make_shared<Pending>();
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mu_);
    if (ended_) {
      cv_.wait(lock, [&] { return endDone_; });
      return std::unexpected(endReason_);
    }
    if (pending_.size() >= limits_.maxInFlight) {
      return std::unexpected("too many calls in flight (" + std::to_string(limits_.maxInFlight) + ")");
    }
    id = nextId_++;
    pending_.emplace(id, pending);
  }
  if (beforeSend) beforeSend(id);
  tev_host::Frame frame;
  frame.set_id(id);
  *frame.mutable_call() = std::move(call);
  bool fired = false;
  auto fire = [&] {
    if (!fired && onDeadline) onDeadline();
    fired = true;
  };
  if (!writeFrame(frame, deadline)) {
    // A frame cut short leaves the stream unreadable: only the end of the link answers now.
    fire();
    if (!onDeadline) Shutdown();
  }
  std::unique_lock lock(mu_);
  auto done = [&] { return pending->result.has_value(); };
  if (deadline && !fired) {
    if (!cv_.wait_until(lock, *deadline, done)) {
      lock.unlock();
      fire();
      lock.lock();
    }
  }
  cv_.wait(lock, done);
  return std::move(*pending->result);
}

void Peer::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Peer::endReason() const {
  std::lock_guard lock(mu_);
  return endReason_;
}

bool Peer::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Peer::WaitEnded() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return endDone_; });
}

void Peer::serve(const CallHandler& onCall, std::uint64_t id, const tev_host::Call& call) {
  tev_host::Frame frame;
  frame.set_id(id);
  *frame.mutable_reply() = onCall(call);
  writeFrame(frame, std::nullopt);
}

void Peer::readLoop(CallHandler onCall, ItemHandler onItem, EndHandler onEnd) {
  auto handler = std::make_shared<CallHandler>(std::move(onCall));
  for (;;) {
    auto frame = ReadFrame(fd_, limits_.maxFrame, std::nullopt);
    if (!frame) break;
    switch (frame->body_case()) {
      case tev_host::Frame::kReply: {
        std::lock_guard lock(mu_);
        auto it = pending_.find(frame->id());
        if (it != pending_.end()) {
          it->second->result.emplace(std::move(*frame->mutable_reply()));
          pending_.erase(it);
          cv_.notify_all();
        }
        break;
      }
      case tev_host::Frame::kCall: {
        bool admitted = false;
        {
          std::lock_guard lock(mu_);
          if (serving_ < limits_.maxInFlight) {
            ++serving_;
            admitted = true;
          }
        }
        auto refuse = [&](const std::string& why) {
          tev_host::Frame out;
          out.set_id(frame->id());
          out.mutable_reply()->mutable_error()->add_chain()->set_message(why);
          writeFrame(out, std::nullopt);
        };
        if (!admitted) {
          refuse("too many calls in flight (" + std::to_string(limits_.maxInFlight) + ")");
          break;
        }
        try {
          std::thread([self = shared_from_this(), handler, id = frame->id(), call = std::move(*frame->mutable_call())] {
            self->serve(*handler, id, call);
            std::lock_guard lock(self->mu_);
            --self->serving_;
          }).detach();
        } catch (const std::system_error& e) {
          {
            std::lock_guard lock(mu_);
            --serving_;
          }
          refuse(std::string("cannot start a thread for the call: ") + e.what());
        }
        break;
      }
      case tev_host::Frame::kItem:
        if (onItem) onItem(frame->item());
        break;
      default:
        break;  // Hello and Ready come only first, through ReadOne
    }
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    endReason_ = "link ended";
  }
  ::shutdown(fd_, SHUT_RDWR);
  std::string reason = onEnd ? onEnd() : "link ended";
  std::lock_guard lock(mu_);
  endReason_ = reason;
  for (auto& [id, pending] : pending_) pending->result.emplace(std::unexpected(reason));
  pending_.clear();
  endDone_ = true;
  cv_.notify_all();
}

}  // namespace tev::host
