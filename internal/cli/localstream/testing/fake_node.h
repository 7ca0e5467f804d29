// An in-process stand-in for a standalone node's local stream, for the tools' tests: it sends the
// handshake and the state snapshot, answers commands the way the node does, records what it got,
// and can misbehave on request (wrong first frame, early end, pushes that overtake the snapshot).
//
// Configure it before Start; the recorded commands may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tev/proto/local_grpc.h"

namespace tev::cli::fake {

// What one in-process run of a tool printed and returned.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The argv of a tool run: the program name, then args; points into args.
std::vector<const char*> Argv(std::vector<std::string>& args, const std::string& program);

class FakeNode final : public tev_local::ServiceNode::Service {
 public:
  struct Service {
    std::string version;
    std::int64_t state = 2;
  };

  std::map<std::string, Service> services;
  bool send_node_info = true;     // false: the first frame is a state frame
  bool end_before_handshake = false;
  // Sent between the handshake and the snapshot, as state pushes may be.
  std::vector<tev_local::MessageFromSlave> pushes_before_snapshot;
  // Sent after the snapshot; then the stream ends when end_after_messages is set.
  std::vector<tev_local::SendMessageRequest> messages;
  bool end_after_messages = false;
  // Commands are read but never answered.
  bool silent = false;

  ~FakeNode() override;
  // Listens on a free loopback port; returns "127.0.0.1:<port>".
  std::string Start();
  void Stop();

  std::vector<tev_local::MessageFromMaster> Commands() const;
  int Streams() const;
  // The "tev-messages" request metadata of every stream in order of opening ("" when absent).
  std::vector<std::string> MessagesMetadata() const;

  grpc::Status Stream(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream)
      override;

 private:
  void Handle(const tev_local::MessageFromMaster& command,
              grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream);

  mutable std::mutex mu_;  // guards services' states, commands_, streams_ and messages_metadata_
  std::vector<tev_local::MessageFromMaster> commands_;
  int streams_ = 0;
  std::vector<std::string> messages_metadata_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace tev::cli::fake
