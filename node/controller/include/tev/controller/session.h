// The controller session of a cluster node: register with the controller, take the services'
// settings from its answer, carry out the notifications pushed on the registration stream, and
// register again after every lost session; the daemon is asked to stop when registration keeps
// being refused or when the controller unregisters the node.
//
// Thread-safety: ControllerSession is driven by its owner (Start, Stop) from one thread; the loop
// runs on a thread of its own. Every notification, auto-start, state report and auto-stop runs on
// a task of its own that keeps the node alive and does not touch the session object, so tasks may
// outlive Stop. connectLock_ serialises an attempt with the end of a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "proto/controller.pb.h"
#include "tev/controller/client.h"
#include "tev/server/server.h"

namespace tev::controller {

// The version text the node registers with.
inline constexpr const char* kNodeVersion = "v26.9.143";

// Why an attempt ended: its text, and the gRPC status code when the failure carries one.
struct AttemptError {
  std::string text;
  std::optional<grpc::StatusCode> code;
};

// Whether a failed attempt is retried without counting against controller.max_retry: false
// without a status code and for INVALID_ARGUMENT, NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED and
// INTERNAL; true for every other code.
bool registrationRetry(const AttemptError& err);

// The node's registration: services with their versions, the general section, device parameters.
tev::SnRegistrationRequest tevNodeToProtoSNRegistrationRequest(const tev::node::TEVNode& node);

// The settings a "LOAD" notification carries, with member names matched regardless of case. A
// text that is not such an object loads with auto-start off, auto-stop on, the node's time limit.
struct LoadParams {
  bool autoStart = false;
  bool autoStop = true;
  std::chrono::nanoseconds timeout{0};
};
LoadParams ParseLoadParams(const std::string& text, std::chrono::nanoseconds defaultTimeout);

// Answers notification `requestID` while the session is connected; otherwise nothing is sent.
void ReplyNotification(const tev::node::TEVNode& node, tev::node::ControllerClient& client,
                       const std::string& requestID, const std::string& response, const std::string& frameworkErr,
                       const std::string& serviceErr);

// Carries out one notification (the command words of the controller protocol) on the caller's
// thread.
void processNotificationContents(tev::node::TEVNode& node, tev::node::ControllerClient& client,
                                 const std::string& service, const std::string& command,
                                 const std::string& requestID, const std::string& serviceCommand,
                                 const std::string& serviceParams,
                                 const std::map<std::string, std::string>& configOps);

class ControllerSession {
 public:
  // `client` is owned by the node (its controller client); null makes the loop stop the daemon at
  // once, as a cluster node without a client cannot work.
  ControllerSession(std::shared_ptr<tev::node::TEVNode> node, GrpcControllerClient* client);
  ~ControllerSession();
  ControllerSession(const ControllerSession&) = delete;
  ControllerSession& operator=(const ControllerSession&) = delete;

  // Runs KeepConnectingWithController on a thread of its own.
  void Start();
  // Ends the loop: the current stream is cancelled, no new attempt is made, nothing is auto-stopped
  // (the daemon unloads everything next). Idempotent.
  void Stop();

  // The session loop: attempts until the retry budget is spent, then asks the daemon to stop.
  void KeepConnectingWithController();

  struct Outcome {
    bool retry = false;
    bool registered = false;
    std::optional<AttemptError> err;
  };
  // One registration attempt and, when it succeeds, the whole session.
  Outcome connectAndServe();

 private:
  // Runs at every end of an attempt: disconnected, then the auto-stop services stopped.
  void endOfSession();
  void handleRegistration(const tev::SnRegistrationResponse& resp);
  // Registers ctx as the one Stop cancels; false when stopping already.
  bool track(grpc::ClientContext* ctx);
  bool stopping() const;

  const std::shared_ptr<tev::node::TEVNode> node_;
  GrpcControllerClient* const client_;  // owned by node_
  std::mutex connectLock_;

  mutable std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;                      // guarded by stopMu_
  grpc::ClientContext* current_ = nullptr;  // guarded by stopMu_
  std::thread loop_;
};

}  // namespace tev::controller
