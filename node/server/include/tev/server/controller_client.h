// ControllerClient is the node's view of the controller service in cluster mode: the unary calls
// that carry state reports, service messages and replies. The controller session owns the client
// and lends it (ControllerLoan) to the node and to its own tasks, which may outlive the session;
// the node calls it only while a session is connected. Implementations are thread-safe: calls
// come from many threads.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "tev/service/types.h"
#include "tev/util/err.h"

namespace tev::node {

class ControllerClient {
 public:
  virtual ~ControllerClient() = default;

  // Sends one service state report under `deadline`; the outcome is ignored by the node.
  virtual void UpdateServiceState(const std::string& nodeID, const std::string& serviceName,
                                  tev::service::ServiceState state, bool timeout, const std::string& err,
                                  std::chrono::nanoseconds deadline) = 0;

  // Sends one service message under `deadline`; a failure carries the call's error text.
  virtual Result<void> SendMessage(const std::string& nodeID, const std::string& serviceName,
                                   const std::string& messageType, const std::string& message,
                                   std::chrono::nanoseconds deadline) = 0;

  // Answers the notification `requestID` under `deadline`; the outcome is ignored.
  virtual void ReplyNotification(const std::string& requestID, const std::string& nodeID,
                                 const std::string& frameworkErr, const std::string& serviceResponse,
                                 const std::string& serviceErr, std::chrono::nanoseconds deadline) = 0;
};

using ControllerClientPtr = std::unique_ptr<ControllerClient>;

// A controller client lent by its owner to those that may outlive it: Call reaches the client
// until the owner ends the loan (End), which waits for the calls under way (each bounded by its
// deadline); later calls are dropped. Thread-safe.
class ControllerLoan {
 public:
  explicit ControllerLoan(ControllerClient& client) : client_(&client) {}
  ControllerLoan(const ControllerLoan&) = delete;
  ControllerLoan& operator=(const ControllerLoan&) = delete;

  // Runs fn(client) while the loan lasts; false once it has ended.
  template <class F>
  bool Call(F&& fn) const {
    std::shared_lock lock(mu_);
    if (!client_) return false;
    fn(*client_);
    return true;
  }
  void End() {
    std::unique_lock lock(mu_);
    client_ = nullptr;
  }

 private:
  mutable std::shared_mutex mu_;
  ControllerClient* client_;  // guarded by mu_; null once ended
};

using ControllerLoanPtr = std::shared_ptr<ControllerLoan>;

}  // namespace tev::node
