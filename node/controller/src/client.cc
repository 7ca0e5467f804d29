#include "tev/controller/client.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <grpc/grpc_security_constants.h>

#include "tev/common/error_handler.h"
#include "tev/common/grpc_client.h"
#include "tev/common/grpc_status.h"
#include "tev/errors/codes.h"
#include "tev/log/log.h"
#include "tev/server/node_errors.h"
#include "tev/util/gotext.h"

namespace tev::controller {
namespace {

// gRPC deadlines are points in time, so the limit runs from this call on and has to be set just
// before the RPC. A limit of 0 has passed by the time the call starts.
void SetDeadline(grpc::ClientContext& ctx, std::chrono::nanoseconds deadline) {
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
}

}  // namespace

// Without a colon, find yields npos and substr keeps the whole text.
std::string ServerNameOf(const std::string& address) { return address.substr(0, address.find(':')); }

// ---- The outbox of state reports and replies ----

namespace {

// Calls started from inside a call's completion are started by the outermost loop of this thread,
// so a completion that gRPC runs on the starting thread does not nest without bound.
thread_local bool tlsStarting = false;
thread_local std::deque<std::function<void()>> tlsToStart;

void StartCalls(std::vector<std::function<void()>> starts) {
  for (auto& s : starts) tlsToStart.push_back(std::move(s));
  if (tlsStarting) return;
  tlsStarting = true;
  while (!tlsToStart.empty()) {
    auto start = std::move(tlsToStart.front());
    tlsToStart.pop_front();
    start();
  }
  tlsStarting = false;
}

template <class Req>
struct UnaryCall {
  grpc::ClientContext ctx;
  Req req;
  tev::Empty resp;
};

}  // namespace

struct GrpcControllerClient::Outbox {
  using Done = std::function<void()>;
  using Start = std::function<void(Done)>;
  struct Item {
    bool barrier;  // a state report: alone on the wire, in order
    Start start;
  };

  void Push(bool barrier, Start start) {
    std::vector<std::function<void()>> ready;
    {
      std::unique_lock lock(mu);
      room.wait(lock, [&] { return closed || waiting.size() < kOutboxCapacity; });
      if (closed) return;
      waiting.push_back({barrier, std::move(start)});
      ready = takeReady();
    }
    StartCalls(std::move(ready));
  }

  // Under mu: the calls that may start now, counted as open.
  std::vector<std::function<void()>> takeReady() {
    std::vector<std::function<void()>> out;
    while (!waiting.empty() && !barrierOpen && open < kMaxCallsInFlight) {
      if (waiting.front().barrier && open > 0) break;
      Item item = std::move(waiting.front());
      waiting.pop_front();
      ++open;
      barrierOpen = item.barrier;
      out.push_back([this, item = std::move(item)] { item.start([this, barrier = item.barrier] { finished(barrier); }); });
    }
    if (!out.empty()) room.notify_all();
    return out;
  }

  void finished(bool barrier) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mu);
      --open;
      if (barrier) barrierOpen = false;
      ready = takeReady();
      idle.notify_all();
    }
    StartCalls(std::move(ready));
  }

  // Drops what waits and waits for the open calls.
  void Close() {
    std::unique_lock lock(mu);
    closed = true;
    waiting.clear();
    room.notify_all();
    idle.wait(lock, [&] { return open == 0; });
  }

  std::mutex mu;
  std::condition_variable room;  // a waiting place freed, or closed
  std::condition_variable idle;  // a call finished
  std::deque<Item> waiting;      // guarded by mu
  std::size_t open = 0;          // guarded by mu
  bool barrierOpen = false;      // guarded by mu
  bool closed = false;           // guarded by mu
};

GrpcControllerClient::GrpcControllerClient(std::shared_ptr<grpc::Channel> channel, std::int64_t maxSendBytes)
    : channel_(std::move(channel)),
      stub_(tev::Controller::NewStub(channel_)),
      maxSendBytes_(maxSendBytes),
      outbox_(std::make_unique<Outbox>()) {}

GrpcControllerClient::~GrpcControllerClient() { outbox_->Close(); }

// ctx must outlive the returned reader. Cancelling it is how a read blocked on a quiet stream is
// made to return.
std::unique_ptr<grpc::ClientReader<tev::Payload>> GrpcControllerClient::RegisterServiceNode(
    grpc::ClientContext* ctx, const tev::SnRegistrationRequest& req) {
  return stub_->RegisterServiceNode(ctx, req);
}

void GrpcControllerClient::UpdateServiceState(const std::string& nodeID, const std::string& serviceName,
                                              tev::service::ServiceState state, bool timeout, const std::string& err,
                                              std::chrono::nanoseconds deadline) {
  auto call = std::make_shared<UnaryCall<tev::UpdateServiceStateRequest>>();
  call->req.set_id(nodeID);
  call->req.set_service_name(serviceName);
  call->req.set_state(static_cast<std::int64_t>(state));
  call->req.set_timeout(timeout);
  call->req.set_err(err);
  outbox_->Push(true, [this, call, deadline](Outbox::Done done) {
    SetDeadline(call->ctx, deadline);
    stub_->async()->UpdateServiceState(&call->ctx, &call->req, &call->resp, [call, done](grpc::Status st) {
      if (!st.ok()) {
        tev::log::R().Warnf("state report of service {} not delivered: {}", call->req.service_name(), tev::common::RpcErrorText(st));
      }
      done();
    });
  });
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
  if (!st.ok()) return Fail(tev::common::RpcErrorText(st));
  return {};
}

namespace {

// The reply that stands in for one that cannot be delivered: same request, the reason as its
// framework error.
tev::ReplyNotificationRequest TooLarge(const tev::ReplyNotificationRequest& req, const std::string& reason) {
  tev::ReplyNotificationRequest out;
  out.set_request_id(req.request_id());
  out.set_node_id(req.node_id());
  out.set_framework_err(tev::common::NewError(std::string(tev::errors::code::kSystemInternal),
                                              tev::errors::WithReason(reason))
                            .message());
  return out;
}

}  // namespace

void GrpcControllerClient::ReplyNotification(const std::string& requestID, const std::string& nodeID,
                                             const std::string& frameworkErr, const std::string& serviceResponse,
                                             const std::string& serviceErr, std::chrono::nanoseconds deadline) {
  tev::ReplyNotificationRequest req;
  req.set_request_id(requestID);
  req.set_node_id(nodeID);
  req.set_framework_err(frameworkErr);
  req.set_service_response(serviceResponse);
  req.set_service_error(serviceErr);
  const std::size_t size = req.ByteSizeLong();
  if (maxSendBytes_ > 0 && size > static_cast<std::size_t>(maxSendBytes_)) {
    const std::string reason = fmt::format("reply of {} bytes exceeds grpc.controller.max_send_msg_size ({} bytes)",
                                           size, maxSendBytes_);
    tev::log::R().Errorf("reply to notification {} not sent: {}", tev::util::Quote(requestID), reason);
    req = TooLarge(req, reason);
  }
  sendReply(std::move(req), deadline);
}

void GrpcControllerClient::sendReply(tev::ReplyNotificationRequest req, std::chrono::nanoseconds deadline) {
  auto call = std::make_shared<UnaryCall<tev::ReplyNotificationRequest>>();
  call->req = std::move(req);
  auto start = [this, call, deadline](Outbox::Done done) {
    SetDeadline(call->ctx, deadline);
    stub_->async()->ReplyNotification(
        &call->ctx, &call->req, &call->resp, [this, call, deadline, done](grpc::Status st) {
          if (st.ok()) return done();
          const std::string id = tev::util::Quote(call->req.request_id());
          tev::log::R().Warnf("reply to notification {} not delivered: {}", id, tev::common::RpcErrorText(st));
          if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return done();
          // Too large for the controller: it gets a reply all the same, one that says why. The
          // stand-in takes the place of the refused call, so it needs no room of its own.
          auto again = std::make_shared<UnaryCall<tev::ReplyNotificationRequest>>();
          again->req = TooLarge(call->req, fmt::format("reply of {} bytes refused by the controller: {}",
                                                       call->req.ByteSizeLong(), tev::common::RpcErrorText(st)));
          SetDeadline(again->ctx, deadline);
          stub_->async()->ReplyNotification(&again->ctx, &again->req, &again->resp, [again, id, done](grpc::Status st2) {
            if (!st2.ok()) tev::log::R().Warnf("reply to notification {} not delivered: {}", id, tev::common::RpcErrorText(st2));
            done();
          });
        });
  };
  outbox_->Push(false, std::move(start));
}

Result<std::unique_ptr<GrpcControllerClient>> initControllerClient(const tev::nodeconfig::Conf& conf) {
  const auto& mtls = conf.MTls;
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
  grpc::ChannelArguments args = tev::common::ClientChannelArguments(
      g, std::chrono::duration_cast<std::chrono::milliseconds>(conf.Controller.RetryInterval));
  args.SetSslTargetNameOverride(ServerNameOf(conf.Controller.Address));

  auto channel = tev::common::NewClientChannel("controller", conf.Controller.Address, creds, g, args);
  if (!channel) return Fail(channel.error());
  return std::make_unique<GrpcControllerClient>(std::move(*channel), conf.Grpc.Controller.MaxSendMsgSize);
}

tev::errors::Result<std::unique_ptr<GrpcControllerClient>> MakeControllerClient(const tev::nodeconfig::Conf& conf) {
  tev::log::R().Debugf("configured to gRPC: {}", conf.Controller.Address);
  auto client = initControllerClient(conf);
  if (!client) {
    return std::unexpected(tev::node::InternalErr("failed to init controller client, err: " + client.error().message()));
  }
  tev::log::R().Info("controller client initialized successfully");
  return std::move(*client);
}

}  // namespace tev::controller
