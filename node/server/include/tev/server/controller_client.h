// ControllerClient is the node's view of the controller service in cluster mode: the unary calls
// that carry state reports, service messages and replies. The node owns one (made at creation
// through NodeOptions::makeControllerClient) and calls it only while a controller session is
// connected; the session itself (registration and the notification stream) lives with the
// implementation. Implementations are thread-safe: calls come from many threads.
#pragma once

#include <chrono>
#include <memory>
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

}  // namespace tev::node
