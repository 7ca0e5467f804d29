// Plain gRPC counterparts of the local stream server for the benchmark: the same method and frame
// types, with no node behind them.
//  - "OPERATIONS": answered at once on the reading thread with a reply frame carrying the
//    command's id and a fixed response text (an echo of the same frame sizes).
//  - "FLOOD": service_params is a count n; the server writes n message frames, each a copy of
//    the configured message, from the reading thread.
#pragma once

#include <string>

#include "tev/proto/local_grpc.h"

namespace tev::bench {

class PlainStreamService final : public tev_local::ServiceNode::Service {
 public:
  PlainStreamService(std::string response, tev_local::SendMessageRequest message)
      : response_(std::move(response)), message_(std::move(message)) {}

  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream) override;

 private:
  const std::string response_;
  const tev_local::SendMessageRequest message_;
};

}  // namespace tev::bench
