// The local stream server of a standalone node: serves tev_local.ServiceNode/Stream on a TCP
// address, turning each command of a stream into a call on the node object and each result into
// a frame. Per stream it sends the node information, a snapshot of the service states, then state
// changes (while it is the newest stream), service messages (while it is the message subscriber)
// and command results.
//
// Usage (daemon entry):
//   tev::nodeapi::Server server(node);
//   std::thread t([&] { if (auto r = server.Start(address); !r) { /* log, stop the daemon */ } });
//   ...
//   server.Shutdown();  // Start returns; running command tasks are waited for
//   t.join();
//
// Thread-safety: Listen/Start/Wait are called by one owner thread; Shutdown and Port may be called
// from any thread. The node must outlive the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/server.h>

#include "node/proto/local.grpc.pb.h"
#include "node/server/server.h"
#include "tev/errors/error.h"
#include "tev/nodeapi/grpc_options.h"
#include "tev/util/err.h"

namespace tev::nodeapi {

class FrameSender;
class TaskPool;

// The daemon's own version text, sent in the handshake.
inline constexpr std::string_view kNodeVersion = "v26.9.143";

class Server final : public tev_local::ServiceNode::Service {
 public:
  // InitServer: a server for `node` (not owned) with the transport settings of grpc.cli.
  explicit Server(tev::node::TEVNode& node);
  // The same with other transport settings (tests, benchmarks).
  Server(tev::node::TEVNode& node, ServerTransportSettings settings);
  ~Server() override;  // shuts down

  // Binds `address` and starts serving in the background. Fails with "failed to listen: ..."
  // (also logged) when the address cannot be bound.
  Result<void> Listen(const std::string& address);
  // The bound port after a successful Listen (useful with port 0).
  int Port() const { return port_; }
  // Blocks until serving stops (Shutdown).
  Result<void> Wait();
  // Listen, then Wait: returns only when serving stops, or at once with the listen error.
  Result<void> Start(const std::string& address);
  // Stops accepting streams, cancels open ones and waits for their command tasks. Idempotent.
  void Shutdown();

  grpc::Status Stream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream) override;

  // The handshake frame.
  tev_local::MessageFromSlave buildNodeInfo() const;

 private:
  // Carries out one command and sends its result frame, if any.
  void handleCommand(const tev_local::MessageFromMaster& cmd, FrameSender& sender);
  // The service_state result of a state command; `err` is the command's error, if any.
  void sendServiceState(FrameSender& sender, const std::string& name, const tev::errors::Error* err);
  void sendReply(FrameSender& sender, const std::string& requestId, const std::string& response,
                 const std::string& frameworkErr, const std::string& serviceErr);

  tev::node::TEVNode& node_;
  const ServerTransportSettings settings_;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<int> port_{0};

  std::mutex mu_;  // guards shutdown_ and the server pointer
  bool shutdown_ = false;
  // Runs each command on a thread of its own; Shutdown waits for the running ones.
  std::unique_ptr<TaskPool> commands_;
};

}  // namespace tev::nodeapi
