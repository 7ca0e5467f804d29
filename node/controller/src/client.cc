/*
 * Builds the mutual-TLS gRPC channel to the controller and wraps the controller's RPCs for the
 * rest of the node. initControllerClient checks the loaded key material, turns the configured
 * sizes, windows and keepalive into channel arguments, logs them in one line and returns a client
 * holding the channel. The slave links take their arguments from the same helper, so they differ
 * only in compression and in the values passed in. The unary calls block their thread until an
 * answer or the deadline, and SendMessage alone reports a failure. The registration stream gets no
 * deadline here, so its caller has to bound and cancel it through the context.
 */
#include "tev/controller/client.h"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>

#include "tev/common/grpc_status.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::controller {
namespace {

constexpr std::int64_t kMB = 1048576;

// gRPC takes these settings as int. A plain cast of 4294967296 (4 GiB) would give 0, whereas this
// gives 2147483647. Negative values become 0, so gRPC's -1 for "no limit" cannot be passed through
// here.
int ClampInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, 0, INT_MAX)); }

// Rounds down to whole megabytes: a window of 65535 bytes prints as "0MB", which is not the same
// as an unset window of 0.
std::string WindowText(std::int64_t window) {
  return window == 0 ? "grpc-default" : fmt::format("{}MB", window / kMB);
}

// gRPC deadlines are points in time, so the limit runs from this call on and has to be set just
// before the RPC. A limit of 0 has passed by the time the call starts.
void SetDeadline(grpc::ClientContext& ctx, std::chrono::nanoseconds deadline) {
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
}

}  // namespace

// Without a colon, find yields npos and substr keeps the whole text.
std::string ServerNameOf(const std::string& address) { return address.substr(0, address.find(':')); }

std::string EffectiveClientTransportText(const std::string& label, const std::string& address, std::int64_t maxRecv,
                                         std::int64_t maxSend, std::int64_t window, std::int64_t connWindow,
                                         std::chrono::nanoseconds keepaliveTime) {
  return fmt::format("{} transport to {}: max_recv={}MB max_send={}MB window={} conn_window={} keepalive_time={}",
                     label, address, maxRecv / kMB, maxSend / kMB, WindowText(window), WindowText(connWindow),
                     tev::util::FormatDuration(keepaliveTime));
}

void LogEffectiveClientTransport(const std::string& label, const std::string& address, std::int64_t maxRecv,
                                 std::int64_t maxSend, std::int64_t window, std::int64_t connWindow,
                                 std::chrono::nanoseconds keepaliveTime) {
  tev::log::R().Info(
      EffectiveClientTransportText(label, address, maxRecv, maxSend, window, connWindow, keepaliveTime));
}

namespace {

// The client settings both kinds of link share; `gzip` only for the controller.
grpc::ChannelArguments ChannelArgs(std::int64_t maxRecv, std::int64_t maxSend, bool gzip,
                                   const tev::nodeconfig::GrpcClientKeepalive& ka, std::int64_t window,
                                   std::int64_t connWindow, std::chrono::milliseconds maxBackoff) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(ClampInt(maxRecv));
  args.SetMaxSendMessageSize(ClampInt(maxSend));
  if (gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // A time of 0 or less sets no argument, which leaves gRPC's default in force; 5 s is passed as
  // 5000.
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
  // The floor of 100 ms keeps an interval of 0 from reconnecting in a tight loop. The first
  // backoff is capped by the largest one: 5 s gives 1000 and 5000, 300 ms gives 300 for both, 0
  // gives 100 for both.
  const int backoff = ClampInt(std::max<std::int64_t>(maxBackoff.count(), 100));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(backoff, 1000));
  // GRPC_ARG_MIN_RECONNECT_BACKOFF_MS stays at gRPC's default: it is also the time a connection
  // attempt is given to finish its TLS handshake, and at the retry interval (100 ms for an interval
  // of 0) a busy machine never finished one and retried without end.
  return args;
}

}  // namespace

grpc::ChannelArguments ClientChannelArguments(const tev::nodeconfig::GrpcControllerClient& g,
                                              std::chrono::milliseconds maxBackoff) {
  // The comparison is exact: a compressor text other than "gzip" leaves messages uncompressed.
  return ChannelArgs(g.MaxRecvMsgSize, g.MaxSendMsgSize, g.Compressor == "gzip", g.Keepalive, g.InitialWindowSize,
                     g.InitialConnWindowSize, maxBackoff);
}

grpc::ChannelArguments ClientChannelArguments(const tev::nodeconfig::GrpcSlaveClient& g,
                                              std::chrono::milliseconds maxBackoff) {
  return ChannelArgs(g.MaxRecvMsgSize, g.MaxSendMsgSize, false, g.Keepalive, g.InitialWindowSize,
                     g.InitialConnWindowSize, maxBackoff);
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", tev::common::StatusCodeName(status.error_code()),
                     status.error_message());
}

// The stub is made from channel_ because the parameter is empty once moved from, so channel_ has
// to be initialised before stub_.
GrpcControllerClient::GrpcControllerClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(tev::Controller::NewStub(channel_)) {}

// ctx must outlive the returned reader. Cancelling it is how a read blocked on a quiet stream is
// made to return.
std::unique_ptr<grpc::ClientReader<tev::Payload>> GrpcControllerClient::RegisterServiceNode(
    grpc::ClientContext* ctx, const tev::SnRegistrationRequest& req) {
  return stub_->RegisterServiceNode(ctx, req);
}

// Best effort: the status is dropped, so an unreachable controller costs the caller at most
// `deadline` and no error comes back.
void GrpcControllerClient::UpdateServiceState(const std::string& nodeID, const std::string& serviceName,
                                              tev::service::ServiceState state, bool timeout, const std::string& err,
                                              std::chrono::nanoseconds deadline) {
  tev::UpdateServiceStateRequest req;
  req.set_id(nodeID);
  req.set_service_name(serviceName);
  // The enumerator's number goes over the wire, so renumbering ServiceState would change what the
  // controller is told.
  req.set_state(static_cast<std::int64_t>(state));
  req.set_timeout(timeout);
  req.set_err(err);
  grpc::ClientContext ctx;
  SetDeadline(ctx, deadline);
  tev::Empty out;
  (void)stub_->UpdateServiceState(&ctx, req, &out);
}

Result<void> GrpcControllerClient::SendMessage(const std::string& nodeID, const std::string& serviceName,
                                               const std::string& messageType, const std::string& message,
                                               std::chrono::nanoseconds deadline) {
  tev::SendMessageRequest req;
  req.set_id(nodeID);
  req.set_service_name(serviceName);
  req.set_message_type(messageType);
  req.set_message(message);
  grpc::ClientContext ctx;
  SetDeadline(ctx, deadline);
  tev::Empty out;
  grpc::Status st = stub_->SendMessage(&ctx, req, &out);
  if (!st.ok()) return Fail(StatusText(st));
  return {};
}

// Three of the texts are interchangeable to the compiler: the framework's error comes first, then
// the service's response, then the service's error.
void GrpcControllerClient::ReplyNotification(const std::string& requestID, const std::string& nodeID,
                                             const std::string& frameworkErr, const std::string& serviceResponse,
                                             const std::string& serviceErr, std::chrono::nanoseconds deadline) {
  tev::ReplyNotificationRequest req;
  req.set_request_id(requestID);
  req.set_node_id(nodeID);
  req.set_framework_err(frameworkErr);
  req.set_service_response(serviceResponse);
  req.set_service_error(serviceErr);
  grpc::ClientContext ctx;
  SetDeadline(ctx, deadline);
  tev::Empty out;
  (void)stub_->ReplyNotification(&ctx, req, &out);
}

// A gRPC channel connects lazily, so success here does not mean that the controller was reached;
// that shows at the first registration attempt.
Result<std::unique_ptr<GrpcControllerClient>> initControllerClient(const tev::nodeconfig::Conf& conf) {
  const auto& mtls = conf.MTls;
  // Checked up front because gRPC would not refuse the gaps here: with empty root certificates it
  // falls back to its default roots, and without a key pair the node would present no certificate.
  if (mtls.ServerCA.Pem.empty() || mtls.NodeCert.CertChainPem.empty() || mtls.NodeCert.PrivateKeyPem.empty()) {
    return Fail("the controller's CA and the node's certificate and key are not loaded");
  }
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = mtls.ServerCA.Pem;
  tls.pem_cert_chain = mtls.NodeCert.CertChainPem;
  tls.pem_private_key = mtls.NodeCert.PrivateKeyPem;
  auto creds = grpc::SslCredentials(tls);
  if (!creds) return Fail("tls: cannot build client credentials");

  const auto& g = conf.Grpc.Controller;
  // The session's retry interval doubles as the channel's largest reconnect backoff, so that the
  // channel's own waiting does not far outlast the wait between two attempts.
  grpc::ChannelArguments args = ClientChannelArguments(
      g, std::chrono::duration_cast<std::chrono::milliseconds>(conf.Controller.RetryInterval));
  // The controller's certificate is checked against the host part alone: for
  // "controller.example:12762" it has to match "controller.example".
  args.SetSslTargetNameOverride(ServerNameOf(conf.Controller.Address));

  LogEffectiveClientTransport("controller", conf.Controller.Address, g.MaxRecvMsgSize, g.MaxSendMsgSize,
                              g.InitialWindowSize, g.InitialConnWindowSize, g.Keepalive.Time);
  auto channel = grpc::CreateCustomChannel(conf.Controller.Address, creds, args);
  if (!channel) return Fail("cannot create the channel to " + conf.Controller.Address);
  return std::make_unique<GrpcControllerClient>(std::move(channel));
}

}  // namespace tev::controller
