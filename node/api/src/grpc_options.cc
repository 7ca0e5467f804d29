#include "tev/nodeapi/grpc_options.h"

#include <algorithm>
#include <climits>

#include <grpc/grpc.h>

namespace tev::nodeapi {
namespace {

int ClampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

}  // namespace

ServerTransportSettings CliServerSettings(const tev::nodeconfig::GrpcCliServer& cli) {
  ServerTransportSettings s;
  s.MaxRecvMsgSize = cli.MaxRecvMsgSize;
  s.MaxSendMsgSize = cli.MaxSendMsgSize;
  s.KeepaliveTime = cli.Keepalive.Time;
  s.KeepaliveTimeout = cli.Keepalive.Timeout;
  s.KeepaliveMinTime = cli.Keepalive.MinTime;
  s.PermitWithoutStream = cli.Keepalive.PermitWithoutStream;
  s.InitialWindowSize = cli.InitialWindowSize;
  s.InitialConnWindowSize = cli.InitialConnWindowSize;
  return s;
}

void ApplyServerTransportSettings(grpc::ServerBuilder& builder, const ServerTransportSettings& s) {
  builder.SetMaxReceiveMessageSize(ClampInt(s.MaxRecvMsgSize));
  builder.SetMaxSendMessageSize(ClampInt(s.MaxSendMsgSize));

  if (s.KeepaliveTime.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, ClampInt(s.KeepaliveTime.count()));
  }
  if (s.KeepaliveTimeout.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ClampInt(s.KeepaliveTimeout.count()));
  }
  // Enforcement: peers pinging more often than min_time collect strikes and are sent away.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             ClampInt(s.KeepaliveMinTime.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, s.PermitWithoutStream ? 1 : 0);

  // A configured window is fixed: no bandwidth-delay probing that would grow it. The transport
  // sizes the connection window from the stream windows; switching growth off keeps it fixed too.
  if (s.InitialWindowSize > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, ClampInt(s.InitialWindowSize));
  }
  if (s.InitialWindowSize > 0 || s.InitialConnWindowSize > 0) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  }
}

}  // namespace tev::nodeapi
