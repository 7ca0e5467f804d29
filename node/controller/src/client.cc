#include "tev/controller/client.h"

#include <grpc/grpc_security_constants.h>

#include "tev/common/grpc_client.h"
#include "tev/common/grpc_status.h"

namespace tev::controller {
namespace {

void SetDeadline(grpc::ClientContext& ctx, std::chrono::nanoseconds deadline) {
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
}

}  // namespace

std::string ServerNameOf(const std::string& address) { return address.substr(0, address.find(':')); }

GrpcControllerClient::GrpcControllerClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(tev::Controller::NewStub(channel_)) {}

std::unique_ptr<grpc::ClientReader<tev::Payload>> GrpcControllerClient::RegisterServiceNode(
    grpc::ClientContext* ctx, const tev::SnRegistrationRequest& req) {
  return stub_->RegisterServiceNode(ctx, req);
}

void GrpcControllerClient::UpdateServiceState(const std::string& nodeID, const std::string& serviceName,
                                              tev::service::ServiceState state, bool timeout, const std::string& err,
                                              std::chrono::nanoseconds deadline) {
  tev::UpdateServiceStateRequest req;
  req.set_id(nodeID);
  req.set_service_name(serviceName);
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
  if (!st.ok()) return Fail(tev::common::RpcErrorText(st));
  return {};
}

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
  return std::make_unique<GrpcControllerClient>(std::move(*channel));
}

}  // namespace tev::controller
