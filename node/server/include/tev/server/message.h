// MessageBuffer holds the service messages of a standalone node until a local stream takes them.
// Messages are kept oldest first, bounded in number (the oldest is dropped when full) and in age
// (expired entries are dropped when a new message arrives). One subscriber at a time drains the
// buffer through PumpMessages; a newer subscriber ends the older one. A message whose delivery
// fails goes back to the front, so the next subscriber receives it before anything newer.
//
// Thread-safety: every method may be called from any thread. The internal lock is never held
// while a message is handed to a subscriber, so a slow subscriber does not block senders.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

namespace tev::node {

// How a delivery or a whole pump ended. The stream server turns it into its transport's status.
struct DeliveryStatus {
  enum class Code {
    kOk,
    kCancelled,  // the pump's stop was requested ("context canceled")
    kReplaced,   // a newer subscriber took over ("replaced by new subscriber")
    kFailed,     // the subscriber could not deliver; `message` says why
  };
  Code code = Code::kOk;
  std::string message;

  bool ok() const { return code == Code::kOk; }
  static DeliveryStatus Ok() { return {}; }
  static DeliveryStatus Failed(std::string why) { return {Code::kFailed, std::move(why)}; }
};

class MessageBuffer {
 public:
  using Clock = std::chrono::steady_clock;
  // Delivers one message (service name, message type, message); a status other than OK is a
  // failed delivery and ends the pump. `more` tells that further messages are already waiting, so the
  // subscriber may hold this one back briefly and send them together.
  using SendFn = std::function<DeliveryStatus(const std::string& serviceName, const std::string& messageType,
                                            const std::string& message, bool more)>;
  using WarnFn = std::function<void(const std::string&)>;

  // maxSize and maxAge must be positive (the configuration checks them). warn receives the
  // drop warnings; now is the clock (injectable for tests).
  MessageBuffer(std::size_t maxSize, std::chrono::nanoseconds maxAge, WarnFn warn,
                std::function<Clock::time_point()> now = Clock::now);

  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Accepts one message; never fails.
  void SendMessage(const std::string& serviceName, const std::string& messageType, const std::string& message);

  // Delivers buffered messages, oldest first, until `stop` is requested (kCancelled "context
  // canceled"), a newer subscriber arrives (kReplaced "replaced by new subscriber") or send fails
  // (its status). Never returns OK.
  DeliveryStatus PumpMessages(std::stop_token stop, const SendFn& send);

  // Number of buffered messages (a message being delivered is not counted).
  std::size_t Size() const;
  // Messages dropped so far, for lack of room or for their age.
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct PendingMessage {
    std::string serviceName;
    std::string messageType;
    std::string message;
    Clock::time_point timestamp;
  };
  // One per subscriber; `fired` is guarded by mu_.
  struct Kick {
    bool fired = false;
  };

  const std::size_t maxSize_;
  const std::chrono::nanoseconds maxAge_;
  const WarnFn warn_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;  // msgBufLock: guards buf_ and kick_
  std::condition_variable_any notify_;
  std::deque<PendingMessage> buf_;
  std::shared_ptr<Kick> kick_;  // the current subscriber's, or none
  std::size_t waiting_ = 0;     // subscribers asleep on notify_; senders wake them only then
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tev::node
