#include "tev/common/grpc_client.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <grpc/grpc.h>

#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::common {
namespace {

constexpr std::int64_t kMB = 1048576;

int ClampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

std::string WindowText(std::int64_t window) {
  return window == 0 ? "grpc-default" : fmt::format("{}MB", window / kMB);
}

// The client settings both kinds of link share; `gzip` only for the controller.
grpc::ChannelArguments ChannelArgs(std::int64_t maxRecv, std::int64_t maxSend, bool gzip,
                                   const tev::nodeconfig::GrpcClientKeepalive& ka, std::int64_t window,
                                   std::int64_t connWindow, std::chrono::milliseconds maxBackoff) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(ClampInt(maxRecv));
  args.SetMaxSendMessageSize(ClampInt(maxSend));
  if (gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  if (ka.Time.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ClampInt(std::chrono::milliseconds(ka.Time).count()));
  }
  if (ka.Timeout.count() > 0) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ClampInt(std::chrono::milliseconds(ka.Timeout).count()));
  }
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, ka.PermitWithoutStream ? 1 : 0);
  // Both streams are quiet between commands: keep pinging through them.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A configured window is fixed: no bandwidth-delay probing that would grow it. The transport
  // sizes the connection window from the stream windows; switching growth off keeps it fixed too.
  if (window > 0) args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, ClampInt(window));
  if (window > 0 || connWindow > 0) args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  const int backoff = ClampInt(std::max<std::int64_t>(maxBackoff.count(), 100));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(backoff, 1000));
  // GRPC_ARG_MIN_RECONNECT_BACKOFF_MS stays at gRPC's default: it is also the time a connection
  // attempt is given to finish its TLS handshake, and at the retry interval (100 ms for an interval
  // of 0) a busy machine never finished one and retried without end.
  return args;
}

// Both client records carry the same transport figures.
template <typename Record>
Result<std::shared_ptr<grpc::Channel>> LoggedChannel(const std::string& label, const std::string& address,
                                                     const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                     const Record& g, const grpc::ChannelArguments& args) {
  tev::log::R().Info(EffectiveClientTransportText(label, address, g.MaxRecvMsgSize, g.MaxSendMsgSize,
                                                  g.InitialWindowSize, g.InitialConnWindowSize, g.Keepalive.Time));
  auto channel = grpc::CreateCustomChannel(address, creds, args);
  if (!channel) return Fail("cannot create a channel to " + address);
  return channel;
}

}  // namespace

std::string EffectiveClientTransportText(const std::string& label, const std::string& address, std::int64_t maxRecv,
                                         std::int64_t maxSend, std::int64_t window, std::int64_t connWindow,
                                         std::chrono::nanoseconds keepaliveTime) {
  return fmt::format("{} transport to {}: max_recv={}MB max_send={}MB window={} conn_window={} keepalive_time={}",
                     label, address, maxRecv / kMB, maxSend / kMB, WindowText(window), WindowText(connWindow),
                     tev::util::FormatDuration(keepaliveTime));
}

grpc::ChannelArguments ClientChannelArguments(const tev::nodeconfig::GrpcControllerClient& g,
                                              std::chrono::milliseconds maxBackoff) {
  return ChannelArgs(g.MaxRecvMsgSize, g.MaxSendMsgSize, g.Compressor == "gzip", g.Keepalive, g.InitialWindowSize,
                     g.InitialConnWindowSize, maxBackoff);
}

grpc::ChannelArguments ClientChannelArguments(const tev::nodeconfig::GrpcSlaveClient& g,
                                              std::chrono::milliseconds maxBackoff) {
  return ChannelArgs(g.MaxRecvMsgSize, g.MaxSendMsgSize, false, g.Keepalive, g.InitialWindowSize,
                     g.InitialConnWindowSize, maxBackoff);
}

Result<std::shared_ptr<grpc::Channel>> NewClientChannel(const std::string& label, const std::string& address,
                                                        const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                        const tev::nodeconfig::GrpcControllerClient& grpc,
                                                        const grpc::ChannelArguments& args) {
  return LoggedChannel(label, address, creds, grpc, args);
}

Result<std::shared_ptr<grpc::Channel>> NewClientChannel(const std::string& label, const std::string& address,
                                                        const std::shared_ptr<grpc::ChannelCredentials>& creds,
                                                        const tev::nodeconfig::GrpcSlaveClient& grpc,
                                                        const grpc::ChannelArguments& args) {
  return LoggedChannel(label, address, creds, grpc, args);
}

}  // namespace tev::common
