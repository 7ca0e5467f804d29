// The gRPC client of the controller service (cluster mode): one channel over mutual TLS, made once
// at node creation and shared by the session (registration stream) and the node's unary calls
// (state reports, service messages, replies).
//
// Thread-safety: GrpcControllerClient is immutable after creation; every method may be called from
// any thread at once. The free functions are pure apart from logging.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "proto/controller.grpc.pb.h"
#include "tev/nodeconfig/conf.h"
#include "tev/server/controller_client.h"
#include "tev/util/err.h"

namespace tev::controller {

// The host the controller's certificate must name: the address up to its first ':'.
std::string ServerNameOf(const std::string& address);

class GrpcControllerClient final : public tev::node::ControllerClient {
 public:
  explicit GrpcControllerClient(std::shared_ptr<grpc::Channel> channel);

  // Opens the registration stream on `ctx` (the caller owns and may cancel it).
  std::unique_ptr<grpc::ClientReader<tev::Payload>> RegisterServiceNode(grpc::ClientContext* ctx,
                                                                        const tev::SnRegistrationRequest& req);

  void UpdateServiceState(const std::string& nodeID, const std::string& serviceName,
                          tev::service::ServiceState state, bool timeout, const std::string& err,
                          std::chrono::nanoseconds deadline) override;
  Result<void> SendMessage(const std::string& nodeID, const std::string& serviceName,
                           const std::string& messageType, const std::string& message,
                           std::chrono::nanoseconds deadline) override;
  void ReplyNotification(const std::string& requestID, const std::string& nodeID, const std::string& frameworkErr,
                         const std::string& serviceResponse, const std::string& serviceErr,
                         std::chrono::nanoseconds deadline) override;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tev::Controller::Stub> stub_;
};

// The client for controller.address over mutual TLS (trusted roots mtls.server_ca, the node's
// certificate and key, the server name from the address) with the grpc.controller settings. No
// connection is made here; the first call makes it.
Result<std::unique_ptr<GrpcControllerClient>> initControllerClient(const tev::nodeconfig::Conf& conf);

}  // namespace tev::controller
