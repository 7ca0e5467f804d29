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

}  // namespace

// How long a caller spins for its reply before it blocks.
constexpr auto kSpin = std::chrono::microseconds(50);

// A worker without a call for this long ends.
constexpr auto kIdleWorker = std::chrono::seconds(30);

namespace {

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

// Frames off the socket through a buffer, so a small frame costs one read rather than two.
class FrameReader {
 public:
  FrameReader(int fd, std::size_t maxFrame) : fd_(fd), maxFrame_(maxFrame) {}

  std::expected<tev_host::Frame, std::string> Next() {
    if (!fill(kHeader)) return std::unexpected("end of stream");
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) |
                            std::size_t{h[3]};
    if (len > maxFrame_) {
      return std::unexpected("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                             std::to_string(maxFrame_));
    }
    if (!fill(kHeader + len)) return std::unexpected("end of stream");
    tev_host::Frame frame;
    const bool parsed = frame.ParseFromArray(buf_.data() + pos_ + kHeader, static_cast<int>(len));
    pos_ += kHeader + len;
    if (!parsed) return std::unexpected("malformed frame");
    return frame;
  }

 private:
  // At least `need` unread bytes in the buffer; false at the end of the stream.
  bool fill(std::size_t need) {
    if (buf_.size() - pos_ >= need) return true;
    buf_.erase(0, pos_);
    pos_ = 0;
    while (buf_.size() < need) {
      const std::size_t have = buf_.size();
      buf_.resize(std::max(need, have + kChunk));
      ssize_t n = ::recv(fd_, buf_.data() + have, buf_.size() - have, 0);
      if (n < 0 && errno == EINTR) n = 0;
      else if (n <= 0) {
        buf_.resize(have);
        return false;
      }
      buf_.resize(have + static_cast<std::size_t>(n));
    }
    return true;
  }

  static constexpr std::size_t kChunk = 64u << 10;
  const int fd_;
  const std::size_t maxFrame_;
  std::string buf_;
  std::size_t pos_ = 0;
};

Peer::Peer(int fd, Limits limits) : fd_(fd), limits_(limits) {}

std::shared_ptr<Peer> Peer::Make(int fd, Limits limits) { return std::shared_ptr<Peer>(new Peer(fd, limits)); }

Peer::~Peer() { ::close(fd_); }

void Peer::Run(CallHandler onCall, ItemHandler onItem, EndHandler onEnd, AfterEnd afterEnd) {
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
  }
  onCall_ = std::move(onCall);
  onItem_ = std::move(onItem);
  onEnd_ = std::move(onEnd);
  afterEnd_ = std::move(afterEnd);
  reader_ = std::make_unique<FrameReader>(fd_, limits_.maxFrame);
  // Each thread owns a reference, so the peer lives until its end is handled.
  std::thread([self = shared_from_this()] { self->worker(true); }).detach();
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
  std::unique_lock lock(sendMu_, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    return false;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // Without a deadline the send may block; with one it waits only as long.
    if (deadline) {
      pollfd pfd{fd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, MillisUntil(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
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
  // Most replies come within a few tens of microseconds: a short spin answers them without the
  // cost of being woken; a longer wait blocks.
  for (const auto spinUntil = Clock::now() + kSpin; !pending->ready.load(std::memory_order_acquire) &&
                                                   Clock::now() < spinUntil;) {
    std::this_thread::yield();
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

void Peer::worker(bool leading) {
  for (;;) {
    if (!leading && !waitToLead()) return;
    auto call = leadUntilCall();
    if (!call) return;
    serve(onCall_, call->first, call->second);
    {
      std::lock_guard lock(poolMu_);
      --serving_;
    }
    leading = false;
  }
}

bool Peer::waitToLead() {
  std::unique_lock lock(poolMu_);
  ++idle_;
  const bool woken = poolCv_.wait_for(lock, kIdleWorker, [&] { return leaderWanted_ || poolClosed_; });
  --idle_;
  if (!woken || poolClosed_) return false;
  leaderWanted_ = false;
  return true;
}

bool Peer::handOff() {
  std::lock_guard lock(poolMu_);
  if (serving_ >= limits_.maxInFlight) return false;
  leaderWanted_ = true;
  if (idle_ > 0) {
    poolCv_.notify_one();
  } else {
    try {
      std::thread([self = shared_from_this()] { self->worker(false); }).detach();
    } catch (const std::system_error&) {
      leaderWanted_ = false;
      return false;
    }
  }
  ++serving_;
  return true;
}

std::optional<std::pair<std::uint64_t, tev_host::Call>> Peer::leadUntilCall() {
  for (;;) {
    auto frame = reader_->Next();
    if (!frame) {
      end();
      return std::nullopt;
    }
    switch (frame->body_case()) {
      case tev_host::Frame::kReply: {
        std::lock_guard lock(mu_);
        auto it = pending_.find(frame->id());
        if (it != pending_.end()) {
          it->second->result.emplace(std::move(*frame->mutable_reply()));
          it->second->ready.store(true, std::memory_order_release);
          pending_.erase(it);
          cv_.notify_all();
        }
        break;
      }
      case tev_host::Frame::kCall: {
        // The call is served on this thread; another one reads on meanwhile.
        if (handOff()) return std::make_pair(frame->id(), std::move(*frame->mutable_call()));
        tev_host::Frame out;
        out.set_id(frame->id());
        out.mutable_reply()->mutable_error()->add_chain()->set_message(
            "too many calls in flight (" + std::to_string(limits_.maxInFlight) + ")");
        writeFrame(out, std::nullopt);
        break;
      }
      case tev_host::Frame::kItem:
        if (onItem_) onItem_(frame->item());
        break;
      default:
        break;  // Hello and Ready come only first, through ReadOne
    }
  }
}

void Peer::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    endReason_ = "link ended";
  }
  ::shutdown(fd_, SHUT_RDWR);
  {
    // Waiting workers go; busy ones end after their call.
    std::lock_guard lock(poolMu_);
    poolClosed_ = true;
    poolCv_.notify_all();
  }
  std::string reason = onEnd_ ? onEnd_() : "link ended";
  {
    std::lock_guard lock(mu_);
    endReason_ = reason;
    for (auto& [id, pending] : pending_) {
      pending->result.emplace(std::unexpected(reason));
      pending->ready.store(true, std::memory_order_release);
    }
    pending_.clear();
    endDone_ = true;
    cv_.notify_all();
  }
  if (afterEnd_) afterEnd_(reason);
}

}  // namespace tev::host
