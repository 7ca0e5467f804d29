// The gRPC client of the controller service (cluster mode): one channel over mutual TLS, made once
// at start (MakeControllerClient) and owned by the controller session (the registration stream),
// which lends it to the node for state reports and service messages (ControllerLoan).
//
// State reports and replies are queued and sent asynchronously, so that no thread waits on a slow
// controller for them: at most kMaxCallsInFlight calls are open at once and at most kOutboxCapacity
// wait (a caller past that waits for room, which holds back the notifications that make them).
// Reports keep their order among themselves and against replies: a report is sent only when no
// call is open, and nothing queued after it is sent before it is answered; replies between two
// reports go out side by side. A call that fails is logged. A reply larger than
// grpc.controller.max_send_msg_size, or refused by the controller as too large, is answered
// instead with a framework error saying so.
//
// Thread-safety: every method may be called from any thread at once. The destructor waits for the
// open calls (each bounded by its deadline). The free functions are pure apart from logging.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "proto/controller.grpc.pb.h"
#include "tev/nodeconfig/conf.h"
#include "tev/errors/error.h"
#include "tev/server/controller_client.h"
#include "tev/util/err.h"

namespace tev::controller {

// The host the controller's certificate must name: the address up to its first ':'.
std::string ServerNameOf(const std::string& address);

class GrpcControllerClient final : public tev::node::ControllerClient {
 public:
  static constexpr std::size_t kMaxCallsInFlight = 64;
  static constexpr std::size_t kOutboxCapacity = 4096;

  // `maxSendBytes`: the largest request the channel sends (grpc.controller.max_send_msg_size).
  GrpcControllerClient(std::shared_ptr<grpc::Channel> channel, std::int64_t maxSendBytes);
  ~GrpcControllerClient() override;
  GrpcControllerClient(const GrpcControllerClient&) = delete;
  GrpcControllerClient& operator=(const GrpcControllerClient&) = delete;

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
  struct Outbox;
  // Queues one reply; a refusal for its size is followed by a reply that says so.
  void sendReply(tev::ReplyNotificationRequest req, std::chrono::nanoseconds deadline);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tev::Controller::Stub> stub_;
  const std::int64_t maxSendBytes_;
  std::unique_ptr<Outbox> outbox_;
};

// The client for controller.address over mutual TLS (trusted roots mtls.server_ca, the node's
// certificate and key, the server name from the address) with the grpc.controller settings. No
// connection is made here; the first call makes it.
Result<std::unique_ptr<GrpcControllerClient>> initControllerClient(const tev::nodeconfig::Conf& conf);

// The client of a cluster node, made at start before the node object: initControllerClient with
// its log lines; a failure is "shared.system.internal" with the reason "failed to init controller
// client, err: <why>", which ends the daemon as the node object's failures do.
tev::errors::Result<std::unique_ptr<GrpcControllerClient>> MakeControllerClient(const tev::nodeconfig::Conf& conf);

}  // namespace tev::controller
