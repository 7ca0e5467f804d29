// FrameSender is the one way out of a local stream: every frame of the stream is written under its
// send lock (safeSend), so frames never interleave on the wire even though the reading task,
// command tasks, the message pump and the state pushes all send.
//
// State pushes arrive from lifecycle code anywhere in the daemon, possibly while it holds service
// locks, so Push never waits for the peer: it queues the frame for a drain task and drops it when
// the queue is full (a peer that does not read). The drain task starts with the first push, so an
// idle stream costs no thread of its own here.
//
// Replies that are ready together go out together: a frame written while another Send waits for
// the lock is only buffered (buffer_hint), and the last of them flushes the lot, so a burst costs
// one flush instead of one per frame.
//
// Close ends the stream's sending side: it waits for a write in progress (cancelling the call when
// the peer does not take it within the grace period) and turns every later send into a no-op
// failure, so tasks that outlive the stream never touch it.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "tev/proto/local.h"

namespace tev::nodeapi {

class FrameSender {
 public:
  using Stream = grpc::ServerReaderWriterInterface<tev_local::MessageFromSlave, tev_local::MessageFromMaster>;

  static constexpr std::size_t kMaxQueuedPushes = 4096;
  static constexpr std::chrono::seconds kCloseGrace{5};

  FrameSender(grpc::ServerContext* ctx, Stream* stream);
  ~FrameSender();  // closes

  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // safeSend: writes one frame under the send lock; false when the stream is closed or broken.
  // With `coalesce` the transport may hold the frame until the next write that is not coalesced
  // (for a burst whose last frame follows at once).
  bool Send(const tev_local::MessageFromSlave& frame, bool coalesce = false);
  // Queues a frame for the drain task; never blocks on the peer. False when dropped.
  bool Push(tev_local::MessageFromSlave frame);
  void Close();

 private:
  void Drain(std::stop_token stop);

  grpc::ServerContext* const ctx_;
  Stream* const stream_;

  std::timed_mutex sendMu_;  // the send lock; guards stream_ writes and closed_
  bool closed_ = false;
  std::atomic<int> waitingSenders_{0};  // Send calls waiting for sendMu_

  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<tev_local::MessageFromSlave> queue_;
  bool closing_ = false;  // guarded by queueMu_: no more pushes, no drain started
  std::jthread drain_;    // started by the first push, under queueMu_
};

}  // namespace tev::nodeapi
