// Transport settings of the local stream server and their translation into gRPC server options.
// Plain values; safe to share between threads once built.
#pragma once

#include <chrono>
#include <cstdint>

#include <grpcpp/server_builder.h>

#include "tev/nodeconfig/conf.h"

namespace tev::nodeapi {

// grpc.cli of the node configuration, already converted to bytes and durations. A zero window or
// keepalive time means "transport default".
struct ServerTransportSettings {
  std::int64_t MaxRecvMsgSize = 1024LL * 1048576;
  std::int64_t MaxSendMsgSize = 1024LL * 1048576;
  std::chrono::milliseconds KeepaliveTime{5000};
  std::chrono::milliseconds KeepaliveTimeout{5000};
  std::chrono::milliseconds KeepaliveMinTime{1000};
  bool PermitWithoutStream = true;
  std::int64_t InitialWindowSize = 0;
  std::int64_t InitialConnWindowSize = 0;
};

// The settings of grpc.cli as validated by the configuration.
ServerTransportSettings CliServerSettings(const tev::nodeconfig::GrpcCliServer& cli);

// Message size limits, keepalive (no idle or age limit on connections), keepalive enforcement and,
// when set, fixed flow-control windows.
void ApplyServerTransportSettings(grpc::ServerBuilder& builder, const ServerTransportSettings& settings);

}  // namespace tev::nodeapi
