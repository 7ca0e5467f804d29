#include "frame_sender.h"

#include <optional>
#include <utility>

namespace tev::nodeapi {

FrameSender::FrameSender(grpc::ServerContext* ctx, Stream* stream)
    : ctx_(ctx), stream_(stream), drain_([this](std::stop_token st) { Drain(st); }) {}

FrameSender::~FrameSender() { Close(); }

bool FrameSender::Send(const tev_local::MessageFromSlave& frame, bool coalesce) {
  grpc::WriteOptions options;
  if (coalesce) options.set_buffer_hint();
  std::lock_guard lock(sendMu_);
  if (closed_) return false;
  return stream_->Write(frame, options);
}

bool FrameSender::Push(tev_local::MessageFromSlave frame) {
  {
    std::lock_guard lock(queueMu_);
    if (drain_.get_stop_token().stop_requested() || queue_.size() >= kMaxQueuedPushes) return false;
    queue_.push_back(std::move(frame));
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
