// Peer is one end of the socket pair between the daemon and a plugin host: length-prefixed
// frames (host.proto) both ways, calls in both directions with replies matched by id, so several
// calls may be in flight at once, and one-way stream items.
//
// Polling (a plugin host's end): after this end wrote a frame, on a busy link the next one usually
// follows within tens of microseconds, and waking a sleeping reader costs a good part of a round
// trip. So while the last frame read came within Limits::poll of the write before it, the reader
// polls the socket, yielding, until Limits::poll after the last write before it sleeps in the
// kernel. A quiet link, or a flooded one (data already waiting), does not poll; a busy one costs
// at most that long of one core per frame written. Zero turns polling off.
//
// Bounds: a frame longer than Limits::maxFrame ends the link (the peer is not speaking our
// protocol); at most Limits::maxInFlight incoming calls are served at once, each on the thread
// that read it (workers stay for the next call a while; a call served on the reader past a tick
// has reading passed to another thread by a watch thread of the peer, which sleeps while no calls
// come), and a call past that bound is answered at once with an error instead of queued; at
// most as many outgoing calls wait for replies, a call past that bound fails without being sent.
//
// The end: when the socket reaches its end (the other process exited, or Shutdown), the end
// handler runs once on the reading thread and gives the reason; every call still waiting is then
// answered with that reason, later calls fail with it at once, and AfterEnd runs (a call that
// waits for the end's reason must not be made while AfterEnd's caller is blocked by it).
//
// Threads: a new one for reading comes from the StartThread given to Make (a detached thread by
// default). When none can be had, the wish stands: the watch asks again on each tick, and the
// thread serving the call reads on itself once the call ends, so no frame waits for a thread.
//
// Thread-safety: every method may be called from any thread. Handlers run on the reading thread
// (items, the end) or on the thread that read the call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "node/host/proto/host.pb.h"
#include "tev/util/tick_watch.h"

namespace tev::host {

class FrameReader;

struct Limits {
  std::size_t maxFrame = 64u << 20;
  std::size_t maxInFlight = 256;
  std::chrono::microseconds poll{0};
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using CallHandler = std::function<tev_host::Reply(const tev_host::Call&)>;
  using ItemHandler = std::function<void(const tev_host::StreamItem&)>;
  // Gives the reason the link ended, in the words callers are answered with.
  using EndHandler = std::function<std::string()>;
  // Runs after every waiting call was answered, with the reason.
  using AfterEnd = std::function<void(const std::string& reason)>;
  using Clock = std::chrono::steady_clock;
  // Runs `run` on a new thread; false (not run) when no thread can be had. Called under the
  // peer's pool lock: it must not call back into the peer.
  using StartThread = std::function<bool(std::function<void()> run)>;
  // A detached std::thread; false when the system has none to give.
  static bool StartDetached(std::function<void()> run);

  // Takes ownership of `fd`, a connected stream socket. Nothing is read before Run.
  static std::shared_ptr<Peer> Make(int fd, Limits limits, StartThread startThread = StartDetached);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Starts the reading thread with these handlers; once only.
  void Run(CallHandler onCall, ItemHandler onItem, EndHandler onEnd, AfterEnd afterEnd = {});

  // Sends `call` and waits for its reply. `beforeSend` sees the call's id (a stream it opens is
  // named by it). When `deadline` passes first (or the frame cannot be written by then),
  // `onDeadline` runs once and the wait goes on: it is expected to end the link, whose end then
  // answers the call. An error is the end's reason or a refusal (too many calls in flight).
  std::expected<tev_host::Reply, std::string> Call(tev_host::Call call,
                                                   std::optional<Clock::time_point> deadline = std::nullopt,
                                                   const std::function<void()>& onDeadline = {},
                                                   const std::function<void(std::uint64_t)>& beforeSend = {});
  // One frame without a reply (Hello, Ready, stream items). False when it could not be written.
  bool Send(const tev_host::Frame& frame, std::optional<Clock::time_point> deadline = std::nullopt);
  // Reads one frame before Run (the first frame of a new link), up to `deadline`.
  std::expected<tev_host::Frame, std::string> ReadOne(std::optional<Clock::time_point> deadline);

  // Ends the link from this side: the reading thread sees the end soon after.
  void Shutdown();
  bool ended() const;
  // The end's reason once WaitEnded returned.
  std::string endReason() const;
  // Blocks until the reading thread has run the end handler and answered every waiting call.
  void WaitEnded();

 private:
  Peer(int fd, Limits limits, StartThread startThread);

  struct Pending {
    std::optional<std::expected<tev_host::Reply, std::string>> result;  // guarded by mu_
    std::atomic<bool> ready{false};  // set after result, for a caller that spins
  };

  // One thread at a time reads (it holds the reading role). A call read while no other runs is
  // served by the thread that read it, which then reads on: a call and its reply wake no other
  // thread. Should that call still run a tick later, the watch passes reading to another thread,
  // so a slow or hung call holds back later frames by no more than that. A call read while others
  // run is served on the thread that read it, another one reading on at once.
  void worker(bool leading);
  bool waitToLead();
  // Another thread becomes the reader (a waiting worker, or a new one); false when none can be had.
  bool passReading();
  bool passReadingLocked();  // poolMu_ held
  // Reads as the reader; the next call to serve with reading passed on, or nothing once the link
  // ended or (`handedOver`) reading was handed over while this thread served a call.
  std::optional<std::pair<std::uint64_t, tev_host::Call>> leadUntilCall(bool& handedOver);
  // Serves a call on the reader, watched; true when this thread still holds the reading role.
  bool carry(std::uint64_t id, const tev_host::Call& call);
  // One tick of the watch; true while a call is served on the reader.
  bool watchTick();
  void end();
  void serve(const CallHandler& onCall, std::uint64_t id, const tev_host::Call& call);
  bool writeFrame(const tev_host::Frame& frame, std::optional<Clock::time_point> deadline);

  const int fd_;
  const Limits limits_;
  const StartThread startThread_;
  std::timed_mutex sendMu_;  // one frame at a time on the socket
  std::atomic<Clock::rep> lastWrite_{0};  // when the last frame went out, for the reader's poll

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::uint64_t nextId_ = 1;
  bool ended_ = false;
  bool endDone_ = false;
  std::string endReason_;
  bool running_ = false;

  // Set by Run, read by the workers afterwards.
  CallHandler onCall_;
  ItemHandler onItem_;
  EndHandler onEnd_;
  AfterEnd afterEnd_;
  std::unique_ptr<FrameReader> reader_;  // used by the current reader only
  // Ticks while a call is served on the reader, sleeps a while after; stopped by the end.
  std::unique_ptr<tev::util::TickWatch> watch_;

  // The workers; one waiting longer than a while without being needed ends.
  std::mutex poolMu_;  // guards what follows
  std::condition_variable poolCv_;
  std::size_t idle_ = 0;       // workers waiting to read
  std::size_t serving_ = 0;    // calls being served
  bool leaderWanted_ = false;  // a waiting worker is to become the reader
  bool poolClosed_ = false;    // the link ended
  bool spawnFailed_ = false;   // reading wanted but no thread could be had: the watch tries again
  std::uint64_t watchSeen_ = ~std::uint64_t{0};  // the role the watch saw Carrying on its last tick

  // The reading role: episode << 2 | state. The reader serving a call moves it Reading to Carrying
  // and back; the watch moves a Carrying seen on two ticks to HandedOver and passes reading on.
  static constexpr std::uint64_t kReading = 0, kCarrying = 1, kHandedOver = 2;
  std::atomic<std::uint64_t> role_{kReading};
};

using PeerPtr = std::shared_ptr<Peer>;

}  // namespace tev::host
