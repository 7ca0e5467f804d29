#include "frame_sender.h"

#include <optional>
#include <system_error>
#include <utility>

namespace tev::nodeapi {

FrameSender::FrameSender(grpc::ServerContext* ctx, Stream* stream) : ctx_(ctx), stream_(stream) {}

FrameSender::~FrameSender() { Close(); }

bool FrameSender::Send(const tev_local::MessageFromSlave& frame, bool coalesce) {
  ++waitingSenders_;
  std::unique_lock lock(sendMu_);
  --waitingSenders_;
  if (closed_) return false;
  // A sender still waiting writes after this one and flushes both. Should it find the stream
  // closed, nothing more is sent on it anyway.
  grpc::WriteOptions options;
  if (coalesce || waitingSenders_.load() > 0) options.set_buffer_hint();
  return stream_->Write(frame, options);
}

bool FrameSender::Push(tev_local::MessageFromSlave frame) {
  {
    std::lock_guard lock(queueMu_);
    if (closing_ || queue_.size() >= kMaxQueuedPushes) return false;
    queue_.push_back(std::move(frame));
    if (!drain_.joinable()) {
      try {
        drain_ = std::jthread([this](std::stop_token st) { Drain(st); });
      } catch (const std::system_error&) {
        queue_.pop_back();
        return false;  // dropped, as when the queue is full
      }
      return true;
    }
  }
  queueCv_.notify_one();
  return true;
}

void FrameSender::Drain(std::stop_token stop) {
  for (;;) {
    std::optional<tev_local::MessageFromSlave> frame;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stopped
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    Send(*frame);  // a failed push is dropped
  }
}

void FrameSender::Close() {
  // Pushes still queued were sent before the stream ended; give them the same chance as any send.
  {
    std::lock_guard lock(queueMu_);
    closing_ = true;
  }
  drain_.request_stop();
  std::unique_lock lock(sendMu_, std::defer_lock);
  if (!lock.try_lock_for(kCloseGrace)) {
    // The peer does not take the frame being written; cancelling the call frees the writer.
    ctx_->TryCancel();
    lock.lock();
  }
  closed_ = true;
  lock.unlock();
  if (drain_.joinable()) drain_.join();
}

}  // namespace tev::nodeapi
