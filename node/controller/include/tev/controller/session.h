// The controller session of a cluster node: register with the controller, take the services'
// settings from its answer, carry out the notifications pushed on the registration stream, and
// register again after every lost session; the daemon is asked to stop when registration keeps
// being refused or when the controller unregisters the node.
//
// Notifications, auto-starts and auto-stops run on a bounded pool through a CommandSequencer:
// one service at a time in arrival order (OPERATIONS of one service side by side), different
// services at once. At most kMaxNotificationsInFlight notifications wait or run; with all places
// taken the stream is not read, so gRPC flow control holds back the controller and nothing is
// dropped. Replies and state reports are queued by the client (client.h) and hold no thread.
// A LOAD, UNLOAD or RESET waits for the operations before it at most the service's time limit.
// An operation that never returns keeps its worker: one service's stuck operations hold at most
// kMaxOperationsPerService workers (and one more for a command waiting behind them); the other
// services keep the rest.
//
// The session owns the controller client. It lends it (ControllerLoan) to the node, for the
// node's own state reports and messages, and to its tasks for their replies; the loan ends with
// the session, after which a late task's reply is dropped. Each notification is one node call;
// the session maps its outcome to the controller's reply (ControllerReplyOf) and hands its state
// reports on as the node reaches them (under the record's lock, so they keep their order).
//
// Thread-safety: ControllerSession is driven by its owner (Start, Stop) from one thread; the loop
// runs on a thread of its own. The tasks keep the node and the loan alive and do not touch the
// session object, so tasks stuck in a plugin call may outlive Stop. connectLock_ serialises an
// attempt with the end of a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
#include "tev/controller/reply.h"
#include "tev/controller/sequencer.h"
#include "tev/nodeapi/task_pool.h"
#include "tev/server/server.h"
#include "tev/version.h"

namespace tev::controller {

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

// Answers notification `requestID` while the session is connected and the loan lasts; otherwise
// nothing is sent.
void ReplyNotification(const tev::node::TEVNode& node, const tev::node::ControllerLoan& controller,
                       const std::string& requestID, const ControllerReply& reply);

// Where the state reports of the controller's commands go: the node's state report (the
// state-push slot when taken, else the connected controller).
tev::node::StateReportFn SessionReports(tev::node::TEVNode& node);

// Carries out one notification (the command words of the controller protocol) on the caller's
// thread: one node call per command word. `inTime` false: the operations before a LOAD, UNLOAD or
// RESET did not end within the service's time limit, so the old instance is left as it is (LOAD
// and RESET report that error).
void processNotificationContents(tev::node::TEVNode& node, const tev::node::ControllerLoan& controller,
                                 const std::string& service, const std::string& command,
                                 const std::string& requestID, const std::string& serviceCommand,
                                 const std::string& serviceParams,
                                 const std::map<std::string, std::string>& configOps, bool inTime = true);

class ControllerSession {
 public:
  // Workers of the pool, and how many operations of one service run at once.
  static constexpr std::size_t kWorkers = 16;
  static constexpr std::size_t kMaxOperationsPerService = 4;
  // Notifications read and not finished (waiting for their turn or running).
  static constexpr std::size_t kMaxNotificationsInFlight = 512;

  // The session takes `client` (made by MakeControllerClient) and lends it to `node` until its end.
  ControllerSession(std::shared_ptr<tev::node::TEVNode> node, std::unique_ptr<GrpcControllerClient> client);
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
  using Reader = grpc::ClientReader<tev::Payload>;
  // The phases of connectAndServe. connect: opens the stream and waits for its first frame (at
  // most controller.registration_timeout); an outcome when the attempt ends there.
  std::optional<Outcome> connect(grpc::ClientContext& ctx, std::unique_ptr<Reader>& reader,
                                 tev::SnRegistrationResponse& response, std::unique_lock<std::mutex>& lock);
  // register: takes over the response's services, counts as connected, starts the auto-starts.
  void registerNode(const tev::SnRegistrationResponse& resp);
  // serve: hands every notification to the sequencer until the stream ends.
  Outcome serve(Reader& reader);
  // end of session (every end of an attempt): disconnected, then the auto-stop services stopped.
  void endOfSession();
  // One notification to the sequencer, or carried out at once when it needs no turn.
  void dispatch(const tev::Notification& n);
  // Registers ctx as the one Stop cancels; false when stopping already.
  bool track(grpc::ClientContext* ctx);
  bool stopping() const;

  const std::shared_ptr<tev::node::TEVNode> node_;
  const std::unique_ptr<GrpcControllerClient> client_;
  const tev::node::ControllerLoanPtr loan_;  // of client_, ended by the destructor
  std::mutex connectLock_;
  CommandSequencer sequencer_{kWorkers, kMaxOperationsPerService};
  // Shared with the tasks: each holds its place until it ends.
  const std::shared_ptr<tev::nodeapi::InFlightLimit> inFlight_;

  mutable std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;                      // guarded by stopMu_
  grpc::ClientContext* current_ = nullptr;  // guarded by stopMu_
  std::thread loop_;
};

}  // namespace tev::controller
