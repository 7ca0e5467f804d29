// ControllerClient is the node's view of the controller service in cluster mode. The node owns
// one (made at creation through NodeOptions::makeControllerClient) and calls it only while a
// controller session is connected. Implementations are thread-safe: calls come from many threads.
#pragma once

#include <chrono>
#include <string>

#include "tev/service/types.h"

namespace tev::node {

class ControllerClient {
 public:
  virtual ~ControllerClient() = default;

  // Sends one service state report under `deadline`; the outcome is ignored by the node.
  virtual void UpdateServiceState(const std::string& nodeID, const std::string& serviceName,
                                  tev::service::ServiceState state, bool timeout, const std::string& err,
                                  std::chrono::nanoseconds deadline) = 0;
};

}  // namespace tev::node
