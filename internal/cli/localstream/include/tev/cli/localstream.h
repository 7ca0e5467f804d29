// The tools' side of the node's local stream: open it, check the handshake, send commands and wait
// for the frame that answers each one.
//
// A state command (START, STOP, RESET) carries no identifier, and right after the handshake the node
// sends one state frame per loaded service in the same form as an answer. WaitState therefore
// passes over the named service's snapshot frame when the handshake listed that service, and
// ignores pushed state changes that carry an error or a timeout until that snapshot went by.
//
// A Session is used by one thread at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "tev/proto/local_grpc.h"
#include "tev/util/err.h"

namespace tev::cli::localstream {

using Deadline = std::chrono::system_clock::time_point;

// The end of the stream by the node (no error status): the text "EOF".
const Err& ErrEOF();
// The end of the session's deadline: "rpc error: code = DeadlineExceeded desc = context deadline exceeded".
const Err& ErrDeadline();

// Request metadata by which a stream declines the node's service messages: the node then never
// makes it the message subscriber, so a one-shot command cannot take the messages of a follower (or
// of a master) and throw them away. Streams without it are subscribers as before.
inline constexpr const char* kMessagesKey = "tev-messages";
inline constexpr const char* kMessagesOff = "off";

enum class Messages {
  kOff,     // one-shot commands
  kWanted,  // followers of the node's messages
};

struct OpenError {
  enum class Stage {
    kOpen,        // the stream could not be established (node unreachable)
    kHandshake,   // receiving the first frame failed
    kUnexpected,  // the first frame carried no node_info
  };
  Stage stage;
  Err err;
};

// Ends a session from another thread (a signal's), also while Session::Open still waits for the
// handshake: Cancel cancels the registered call at once, or the next one registered. Thread-safe;
// it must outlive the sessions opened with it.
class Canceller {
 public:
  void Cancel();
  bool cancelled() const;

 private:
  friend class Session;
  void Attach(grpc::ClientContext* context);
  void Detach(grpc::ClientContext* context);

  mutable std::mutex mu_;  // guards context_ and cancelled_
  grpc::ClientContext* context_ = nullptr;
  bool cancelled_ = false;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the stream on channel under deadline and reads the handshake frame.
  // With a canceller, its Cancel ends the call from any thread.
  static std::expected<std::unique_ptr<Session>, OpenError> Open(std::shared_ptr<grpc::Channel> channel,
                                                                 Deadline deadline, Messages messages,
                                                                 Canceller* canceller = nullptr);

  const tev_local::SnRegistrationRequest& node_info() const { return node_info_; }

  Result<void> Send(const tev_local::MessageFromMaster& command);
  // The next frame; ErrEOF when the node ended the stream, else the call's status.
  Result<tev_local::MessageFromSlave> Recv();
  // The state frame answering a state command for service (see the header comment).
  Result<tev_local::UpdateServiceStateRequest> WaitState(const std::string& service);
  // The reply frame whose request_id is id; other frames are passed over.
  Result<tev_local::ReplyNotificationRequest> WaitReply(const std::string& id);

  // Cancels the call and releases the stream; further calls fail. Also done by the destructor.
  void Close();

 private:
  Session() = default;
  Err Finish();

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tev_local::ServiceNode::Stub> stub_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReaderWriter<tev_local::MessageFromMaster, tev_local::MessageFromSlave>> stream_;
  tev_local::SnRegistrationRequest node_info_;
  bool finished_ = false;
  Canceller* canceller_ = nullptr;
};

}  // namespace tev::cli::localstream
