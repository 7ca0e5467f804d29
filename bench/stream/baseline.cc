/*
 * Handles one command fully before reading the next, so a stream's replies follow command order;
 * commands of other kinds get no answer.
 */
#include "baseline.h"

#include <cstdlib>

namespace tev::bench {

grpc::Status PlainStreamService::Stream(
    grpc::ServerContext*, grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream) {
  tev_local::MessageFromMaster in;
  while (stream->Read(&in)) {
    if (in.tev_command() == "OPERATIONS") {
      tev_local::MessageFromSlave out;
      auto* reply = out.mutable_reply();
      reply->set_request_id(in.id());
      reply->set_service_response(response_);
      if (!stream->Write(out)) break;
    } else if (in.tev_command() == "FLOOD") {
      // Empty or non-numeric text parses as 0, which, like a negative count, writes nothing.
      long n = std::strtol(in.service_params().c_str(), nullptr, 10);
      // Filled once, then reused for all n writes.
      tev_local::MessageFromSlave out;
      *out.mutable_message() = message_;
      for (long i = 0; i < n; ++i) {
        if (!stream->Write(out)) return grpc::Status::OK;
      }
    }
  }
  return grpc::Status::OK;
}

}  // namespace tev::bench
