#include "tev/server/message.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "tev/server/node_errors.h"
#include "tev/server/server.h"
#include "tev/common/error_handler.h"
#include "tev/errors/codes.h"
#include "tev/log/log.h"

namespace tev::node {

MessageBuffer::MessageBuffer(std::size_t maxSize, std::chrono::nanoseconds maxAge, WarnFn warn,
                             std::function<Clock::time_point()> now)
    : maxSize_(maxSize), maxAge_(maxAge), warn_(std::move(warn)), now_(std::move(now)) {}

void MessageBuffer::SendMessage(const std::string& serviceName, const std::string& messageType,
                                const std::string& message) {
  const auto now = now_();
  std::size_t expired = 0;
  bool droppedForSpace = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Only messages older than maxAge go; one exactly that old stays. Expiry happens just here, so
    // old messages remain while nothing new is sent.
    const auto cutoff = now - maxAge_;
    while (!buf_.empty() && buf_.front().timestamp < cutoff) {
      buf_.pop_front();
      ++expired;
    }
    // Checked after the expired ones are gone, so a fresh message is lost only if the buffer is
    // still full. With a limit of 2 and [a, b] waiting, adding c leaves [b, c].
    if (buf_.size() >= maxSize_) {
      buf_.pop_front();
      droppedForSpace = true;
    }
    buf_.push_back(PendingMessage{serviceName, messageType, message, now});
    // Read under the lock: a pump that comes to wait later finds the message through its predicate
    // and needs no wake-up.
    wake = waiting_ > 0;
  }
  if (wake) notify_.notify_all();
  dropped_.fetch_add(expired + (droppedForSpace ? 1 : 0));
  // The callback runs without the lock, so a slow one does not hold up other senders or the pump.
  if (warn_) {
    if (expired > 0) warn_(fmt::format("[SendMessage] dropped {} expired messages from standalone buffer", expired));
    if (droppedForSpace) warn_("[SendMessage] standalone message buffer full, dropped oldest message");
  }
}

DeliveryStatus MessageBuffer::PumpMessages(std::stop_token stop, const SendFn& send) {
  auto kick = std::make_shared<Kick>();
  {
    std::lock_guard lock(mu_);
    // The newest subscriber wins. A pump that is inside send at this moment finishes that call and
    // sees the flag afterwards.
    if (kick_) kick_->fired = true;
    kick_ = kick;
  }
  notify_.notify_all();

  std::optional<PendingMessage> inFlight;
  // Every way out gives back an undelivered message and the subscriber slot, if still ours.
  struct Release {
    MessageBuffer& self;
    std::optional<PendingMessage>& inFlight;
    const std::shared_ptr<Kick>& kick;
    // The lock in the loop has its own inner scope and is released before this runs, so taking the
    // mutex again does not deadlock. It also covers a send that throws.
    ~Release() {
      std::lock_guard lock(self.mu_);
      if (inFlight) self.buf_.push_front(std::move(*inFlight));
      // A replaced pump finds another Kick here and must leave it alone.
      if (self.kick_ == kick) self.kick_.reset();
    }
  } release{*this, inFlight, kick};

  const DeliveryStatus replaced{DeliveryStatus::Code::kReplaced, "replaced by new subscriber"};
  bool more = false;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!kick->fired && buf_.empty()) {
        ++waiting_;
        notify_.wait(lock, stop, [&] { return kick->fired || !buf_.empty(); });
        --waiting_;
      }
      if (kick->fired) return replaced;
      // Checked before front(): a wait that ends without a kick or a message ended because of the
      // stop. A stop also wins over messages still queued, which stay for the next subscriber.
      if (stop.stop_requested()) return {DeliveryStatus::Code::kCancelled, "context canceled"};
      inFlight = std::move(buf_.front());
      buf_.pop_front();
      more = !buf_.empty();
    }
    // Sent without the lock, so services can add messages meanwhile.
    DeliveryStatus st = send(inFlight->serviceName, inFlight->messageType, inFlight->message, more);
    if (!st.ok()) return st;
    inFlight.reset();
  }
}

std::size_t MessageBuffer::Size() const {
  std::lock_guard lock(mu_);
  return buf_.size();
}

}  // namespace tev::node

// ---- TEVNode: outbound service messages ----

namespace tev::node {

tev::errors::Result<void> TEVNode::SendMessage(const std::string& serviceName, const std::string& messageType,
                                               const std::string& message) {
  if (conf().General.Mode == tev::nodeconfig::kModeCluster) {
    // Cluster mode: messages go to the controller only, over its session; nothing is kept.
    Result<void> sent = Fail("");
    const ControllerLoanPtr loan = isConnected_.load() ? controller() : nullptr;
    if (!loan || !loan->Call([&](ControllerClient& client) {
          sent = client.SendMessage(NodeID(), serviceName, messageType, message, conf().Controller.RpcTimeout);
        })) {
      return std::unexpected(tev::common::NewError(tev::errors::code::kNodeConnectFailed,
                                                   tev::errors::WithReason("tev node cannot reach tev controller")));
    }
    if (!sent) {
      return std::unexpected(InternalErr(sent.error().message()));
    }
    return {};
  }
  msgBuf_.SendMessage(serviceName, messageType, message);
  return {};
}

void TEVNode::logMessageBufferWarning(const std::string& text) { tev::log::R().Warn(text); }

DeliveryStatus TEVNode::PumpMessages(std::stop_token stop, const MessageBuffer::SendFn& send) {
  return msgBuf_.PumpMessages(std::move(stop), send);
}

}  // namespace tev::node
