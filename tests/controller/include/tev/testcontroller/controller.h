// A tev.Controller gRPC server of our own for tests, benchmarks and the demo: mutual TLS with the
// certificates of a TestPki, registration answers scripted per attempt, notifications pushed on
// demand onto the open registration stream, and every call recorded.
//
// Thread-safety: every method may be called from any thread; gRPC handlers run on the server's
// threads. Waits are bounded by the timeout given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/controller.grpc.pb.h"
#include "tev/testcontroller/pki.h"
#include "tev/util/err.h"

namespace tev::testcontroller {

// What the controller does with one RegisterServiceNode call.
struct Registration {
  enum class Kind {
    kAnswer,      // sends `response` first, then pushed notifications until dropped
    kRefuse,      // ends the call with `code` before any frame
    kSilence,     // sends nothing and keeps the call open until dropped or cancelled
    kWrongFirst,  // sends a notification as the first frame, then stays open
    kClose,       // ends the call with OK before any frame
  };
  Kind kind = Kind::kAnswer;
  tev::SnRegistrationResponse response;
  grpc::StatusCode code = grpc::StatusCode::OK;

  static Registration Answer(tev::SnRegistrationResponse r) { return {Kind::kAnswer, std::move(r), {}}; }
  static Registration Refuse(grpc::StatusCode c) { return {Kind::kRefuse, {}, c}; }
  static Registration Silence() { return {Kind::kSilence, {}, {}}; }
  static Registration WrongFirst() { return {Kind::kWrongFirst, {}, {}}; }
  static Registration Close() { return {Kind::kClose, {}, {}}; }
};

// Everything the controller received, in arrival order per kind.
struct Record {
  std::vector<tev::SnRegistrationRequest> registrations;  // one per RegisterServiceNode call
  std::vector<tev::UpdateServiceStateRequest> states;
  std::vector<tev::SendMessageRequest> messages;
  std::vector<tev::ReplyNotificationRequest> replies;
};

class TestController {
 public:
  struct Options {
    std::string address = "127.0.0.1:0";
    // Answers used once each, in order, before `fallback`.
    std::deque<Registration> script;
    Registration fallback = Registration::Answer(DefaultResponse());
    // The largest request it takes (0: gRPC's default, 4 MB); a larger one fails with
    // RESOURCE_EXHAUSTED.
    int maxReceiveBytes = 0;
    // Called for every recorded unary call with its method name and the request as JSON.
    std::function<void(const std::string& method, const std::string& json)> onCall;
  };

  // Listens with the controller certificate of `pki`, requiring a client certificate signed by
  // its CA. Fails when the address cannot be bound or the files cannot be read.
  static Result<std::unique_ptr<TestController>> Start(const TestPki& pki, Options options);
  ~TestController();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  static tev::SnRegistrationResponse DefaultResponse(const std::string& nodeID = "node-1");

  // Appends answers for later attempts.
  void Script(Registration r);
  void SetFallback(Registration r);

  // Queues a notification for the open answered stream (id made up when empty); returns its id.
  std::string Push(tev::Notification n);
  // Ends the open streams with UNAVAILABLE (as a controller going away would).
  void Drop();

  // A copy of what arrived so far.
  Record Snapshot() const;
  int Attempts() const;
  // Waits until `pred` holds for the record (checked on every arrival); false after `timeout`.
  bool WaitFor(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout);
  // Waits until a stream has been answered and is open.
  bool WaitConnected(std::chrono::milliseconds timeout);
  // All replies with `requestID`.
  std::vector<tev::ReplyNotificationRequest> RepliesTo(const std::string& requestID) const;

  class Service;

 private:
  TestController() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tev::testcontroller
