#include "tev/host/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace tev::host {

// How long a caller spins for its reply before it blocks.
constexpr auto kSpin = std::chrono::microseconds(50);

// A worker without a call for this long ends.
constexpr auto kIdleWorker = std::chrono::seconds(30);

namespace {

constexpr std::size_t kHeader = 4;

// The body length a frame's header gives, or why the frame is refused.
std::expected<std::size_t, std::string> BodyLength(const unsigned char* h, std::size_t maxFrame) {
  const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) |
                          std::size_t{h[3]};
  if (len > maxFrame) {
    return std::unexpected("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                           std::to_string(maxFrame));
  }
  return len;
}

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
  const auto len = BodyLength(header, maxFrame);
  if (!len) return std::unexpected(len.error());
  std::string body(*len, '\0');
  if (!ReadAll(fd, body.data(), *len, deadline)) return std::unexpected("end of stream");
  tev_host::Frame frame;
  if (!frame.ParseFromString(body)) return std::unexpected("malformed frame");
  return frame;
}

}  // namespace

// Frames off the socket through a buffer, so a small frame costs one read rather than two. The
// buffer is never cleared before a read (a zero-filled 64 KiB per frame cost more than the read).
class FrameReader {
 public:
  FrameReader(int fd, std::size_t maxFrame, std::chrono::microseconds poll, const std::atomic<Peer::Clock::rep>& lastWrite)
      : fd_(fd), maxFrame_(maxFrame), poll_(poll), lastWrite_(lastWrite) {}

  std::expected<tev_host::Frame, std::string> Next() {
    if (!fill(kHeader)) return std::unexpected("end of stream");
    const auto length = BodyLength(reinterpret_cast<const unsigned char*>(buf_.get() + begin_), maxFrame_);
    if (!length) return std::unexpected(length.error());
    const std::size_t len = *length;
    if (!fill(kHeader + len)) return std::unexpected("end of stream");
    tev_host::Frame frame;
    const bool parsed = frame.ParseFromArray(buf_.get() + begin_ + kHeader, static_cast<int>(len));
    begin_ += kHeader + len;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // One big frame does not keep its buffer for the life of the link.
      if (cap_ > kChunk) {
        buf_ = std::make_unique_for_overwrite<char[]>(kChunk);
        cap_ = kChunk;
      }
    }
    if (!parsed) return std::unexpected("malformed frame");
    return frame;
  }

 private:
  // At least `need` unread bytes in the buffer; false at the end of the stream.
  bool fill(std::size_t need) {
    if (end_ - begin_ >= need) return true;
    if (cap_ - begin_ < need) {
      const std::size_t have = end_ - begin_;
      if (cap_ < need) {
        auto bigger = std::make_unique_for_overwrite<char[]>(need);
        std::memcpy(bigger.get(), buf_.get() + begin_, have);
        buf_ = std::move(bigger);
        cap_ = need;
      } else {
        std::memmove(buf_.get(), buf_.get() + begin_, have);
      }
      begin_ = 0;
      end_ = have;
    }
    while (end_ - begin_ < need) {
      ssize_t n = readSome();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  // One read into the free part of the buffer: polled first while the link is busy.
  ssize_t readSome() {
    char* to = buf_.get() + end_;
    const std::size_t room = cap_ - end_;
    using Clock = Peer::Clock;
    const Clock::time_point wrote{Clock::duration(lastWrite_.load(std::memory_order_relaxed))};
    if (busy_) {
      for (const auto until = wrote + poll_; Clock::now() < until;) {
        ssize_t n = ::recv(fd_, to, room, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
        std::this_thread::yield();
      }
    }
    ssize_t n = ::recv(fd_, to, room, 0);
    // Measured from the write before this read began: a later write is an answer to what comes.
    busy_ = poll_.count() > 0 && Clock::now() - wrote < poll_;
    return n;
  }

  static constexpr std::size_t kChunk = 64u << 10;
  const int fd_;
  const std::size_t maxFrame_;
  std::unique_ptr<char[]> buf_ = std::make_unique_for_overwrite<char[]>(kChunk);
  std::size_t cap_ = kChunk;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  const std::chrono::microseconds poll_;
  const std::atomic<Peer::Clock::rep>& lastWrite_;
  bool busy_ = false;  // the last read's data came within poll_ of the write before it
};

Peer::Peer(int fd, Limits limits, StartThread startThread)
    : fd_(fd), limits_(limits), startThread_(std::move(startThread)) {}

std::shared_ptr<Peer> Peer::Make(int fd, Limits limits, StartThread startThread) {
  return std::shared_ptr<Peer>(new Peer(fd, limits, std::move(startThread)));
}

bool Peer::StartDetached(std::function<void()> run) {
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

Peer::~Peer() {
  if (watch_) watch_->Stop();  // already, unless Run failed to start the reader
  ::close(fd_);
}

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
  reader_ = std::make_unique<FrameReader>(fd_, limits_.maxFrame, limits_.poll, lastWrite_);
  // Stopped by the end, which the reading threads' references keep the peer alive for.
  watch_ = std::make_unique<tev::util::TickWatch>([this] { return watchTick(); });
  // Each reading thread owns a reference, so the peer lives until its end is handled.
  std::thread([self = shared_from_this()] { self->worker(true); }).detach();
}

bool Peer::writeFrame(const tev_host::Frame& frame, std::optional<Clock::time_point> deadline) {
  const std::size_t len = frame.ByteSizeLong();
  if (len > limits_.maxFrame) return false;
  std::string data(kHeader + len, '\0');
  data[0] = static_cast<char>((len >> 24) & 0xff);
  data[1] = static_cast<char>((len >> 16) & 0xff);
  data[2] = static_cast<char>((len >> 8) & 0xff);
  data[3] = static_cast<char>(len & 0xff);
  if (!frame.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(data.data() + kHeader))) return false;
  std::unique_lock lock(sendMu_, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    return false;
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // Without a deadline the send may block; with one it waits for room only as long, and only
    // when there is none (the common small frame goes in one call).
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!deadline) continue;
      pollfd pfd{fd_, POLLOUT, 0};
      int r = ::poll(&pfd, 1, MillisUntil(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  lastWrite_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
    bool handedOver = false;
    auto call = leadUntilCall(handedOver);
    leading = false;
    if (handedOver) continue;
    if (!call) return;
    serve(onCall_, call->first, call->second);
    std::lock_guard lock(poolMu_);
    --serving_;
  }
}

bool Peer::waitToLead() {
  std::unique_lock lock(poolMu_);
  ++idle_;
  const bool woken = poolCv_.wait_for(lock, kIdleWorker, [&] { return leaderWanted_ || poolClosed_; });
  --idle_;
  if (!woken || poolClosed_) return false;
  leaderWanted_ = false;
  spawnFailed_ = false;
  return true;
}

bool Peer::passReadingLocked() {
  leaderWanted_ = true;
  if (idle_ > 0) {
    poolCv_.notify_one();
    return true;
  }
  if (!startThread_([self = shared_from_this()] { self->worker(false); })) {
    spawnFailed_ = true;
    return false;
  }
  spawnFailed_ = false;
  return true;
}

bool Peer::passReading() {
  std::lock_guard lock(poolMu_);
  if (passReadingLocked()) return true;
  leaderWanted_ = false;  // the reader reads on itself
  return false;
}

bool Peer::carry(std::uint64_t id, const tev_host::Call& call) {
  const std::uint64_t episode = (role_.load() >> 2) + 1;
  std::uint64_t carrying = episode << 2 | kCarrying;
  role_.store(carrying);
  watch_->Begun();
  serve(onCall_, id, call);
  {
    std::lock_guard lock(poolMu_);
    --serving_;
  }
  return role_.compare_exchange_strong(carrying, episode << 2 | kReading);
}

bool Peer::watchTick() {
  std::lock_guard lock(poolMu_);
  if (poolClosed_) return false;
  if (spawnFailed_ && leaderWanted_ && idle_ == 0) passReadingLocked();
  std::uint64_t role = role_.load();
  const bool carrying = (role & 3) == kCarrying;
  // Seen for the first time: it may have begun just now. Still there a tick later: hand over.
  if (carrying && role != watchSeen_) {
    watchSeen_ = role;
  } else if (carrying && role_.compare_exchange_strong(role, (role & ~std::uint64_t{3}) | kHandedOver)) {
    // Without a thread now, the wish stands: the next worker free (the carrier at the latest)
    // reads, and the next tick tries a new thread again.
    passReadingLocked();
  }
  return carrying;
}

std::optional<std::pair<std::uint64_t, tev_host::Call>> Peer::leadUntilCall(bool& handedOver) {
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
        std::size_t others = 0;
        {
          std::lock_guard lock(poolMu_);
          others = serving_;
          if (others < limits_.maxInFlight) ++serving_;
        }
        if (others >= limits_.maxInFlight) {
          tev_host::Frame out;
          out.set_id(frame->id());
          out.mutable_reply()->mutable_error()->add_chain()->set_message(
              "too many calls in flight (" + std::to_string(limits_.maxInFlight) + ")");
          writeFrame(out, std::nullopt);
          break;
        }
        // Beside other calls another thread reads on at once; alone, or without a thread to
        // read, the call is served here and the watch passes reading on should it last.
        if (others > 0 && passReading()) return std::make_pair(frame->id(), std::move(*frame->mutable_call()));
        if (!carry(frame->id(), frame->call())) {
          handedOver = true;
          return std::nullopt;
        }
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
  watch_->Stop();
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
