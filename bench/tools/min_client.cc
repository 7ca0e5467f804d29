// The least a client process must do for one operation: open the local stream, read the handshake,
// send OPERATIONS and wait for its reply. The yardstick for tevsncli's own overhead.
// Usage: tev_tools_min_client ENDPOINT SERVICE COMMAND PARAMS
#include <iostream>

#include <grpcpp/grpcpp.h>

#include "tev/proto/local_grpc.h"
#include "tev/uuid/uuid.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tev_tools_min_client ENDPOINT SERVICE COMMAND PARAMS\n";
    return 2;
  }
  auto stub = tev_local::ServiceNode::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto stream = stub->Stream(&context);
  tev_local::MessageFromSlave frame;
  if (!stream->Read(&frame) || !frame.has_node_info()) return 1;
  tev_local::MessageFromMaster command;
  command.set_id(tev::uuid::NewString());
  command.set_service_name(argv[2]);
  command.set_tev_command("OPERATIONS");
  command.set_service_command(argv[3]);
  command.set_service_params(argv[4]);
  if (!stream->Write(command)) return 1;
  while (stream->Read(&frame)) {
    if (frame.has_reply() && frame.reply().request_id() == command.id()) {
      std::cout << frame.reply().service_response() << "\n";
      context.TryCancel();
      return 0;
    }
  }
  return 1;
}
