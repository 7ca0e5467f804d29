// The local stream server of a standalone node: serves tev_local.ServiceNode/Stream on a TCP
// address, turning each command of a stream into a call on the node object and each result into
// a frame. Per stream it sends the node information, a snapshot of the service states, then state
// changes (while it is the newest stream), service messages (while it is the message subscriber;
// a stream that declines messages never is) and command results.
//
// Who may open a stream: on a Unix socket or a TCP connection from this host, root, the daemon's
// own user and members of cli.allowed_group; others are refused with PERMISSION_DENIED before
// anything is sent or read (logged once per connection). Connections from other hosts (a master)
// are not checked: off loopback the network is the protection. Open streams are bounded overall
// and per peer (cli.max_streams, cli.max_streams_per_peer); a stream over the bound is refused
// with RESOURCE_EXHAUSTED. The API log line of each stream names its peer.
//
// Commands of one stream run concurrently, at most kMaxCommandsInFlight at once: with all of them
// busy the stream is not read, so gRPC flow control holds back a client that sends without reading
// its replies, and no command is dropped. A command read while no other command of the stream runs
// is carried out by the (pool) thread that read it, and its reply needs no other thread; should it
// still run a moment later (1 to 2 ms), reading passes to another thread, so a slow command never
// holds back a later one for longer than that. A command read while others run gets a thread of
// its own at once. The stream's own gRPC handler never carries out a command: it returns as soon
// as the stream ends, so Shutdown is never held up by a command. (stream_commands.h)
//
// Usage (daemon entry):
//   tev::nodeapi::Server server(node);
//   if (auto r = server.Listen(address); !r) { /* log, stop the daemon */ }
//   ...  // declare readiness: the address is bound
//   server.Shutdown();  // no more commands; running command tasks get service.timeout to end
//
// Thread-safety: Listen/Start/Wait are called by one owner thread; Shutdown and Port may be called
// from any thread. The node must be owned by a shared_ptr (TEVNode::Init) and outlive the server;
// command tasks share it, so one stuck in a plugin call may outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/server.h>

#include "tev/proto/local_grpc.h"
#include "tev/server/server.h"
#include "tev/errors/error.h"
#include "tev/nodeapi/grpc_options.h"
#include "tev/nodeapi/local_reply.h"
#include "tev/nodeapi/task_pool.h"
#include "tev/util/err.h"
#include "tev/version.h"

namespace tev::nodeapi {

class FrameSender;
class Listener;
class PeerTable;
class ReadingWatch;
class StreamLimits;

// The daemon's own version text, sent in the handshake.
inline constexpr std::string_view kNodeVersion = tev::kVersionText;

// A stream opened with this request metadata ("tev-messages: off", sent by the tools' one-shot
// commands) never becomes the message subscriber nor takes the state-push slot: it gets no message
// frames and no pushed state frames, only its snapshot and its own answers. Any other stream takes
// both as the newest one.
inline constexpr std::string_view kMessagesMetadataKey = "tev-messages";
inline constexpr std::string_view kMessagesMetadataOff = "off";

class Server final : public tev_local::ServiceNode::Service {
 public:
  // InitServer: a server for `node` (not owned) with the transport settings of grpc.cli.
  explicit Server(tev::node::TEVNode& node);
  // The same with other transport settings (tests, benchmarks), and streams that get their
  // threads from `startTask` instead of the server's pool (tests: threads that cannot be had).
  Server(tev::node::TEVNode& node, ServerTransportSettings settings, StartTask startTask = {});
  ~Server() override;  // shuts down

  // Binds `address` ("host:port", ":port", "unix:/path") and starts serving in the background.
  // Fails with "failed to listen: ..." (also logged) when the address cannot be bound.
  Result<void> Listen(const std::string& address);
  // The bound port after a successful Listen (useful with port 0).
  int Port() const { return port_; }
  // Blocks until serving stops (Shutdown).
  Result<void> Wait();
  // Listen, then Wait: returns only when serving stops, or at once with the listen error.
  Result<void> Start(const std::string& address);
  // Stops taking streams and commands, cancels open streams and waits for their command tasks
  // at most service.timeout; tasks still running then (a plugin call that never returns) are
  // left behind and logged. Idempotent.
  void Shutdown();

  // How long Shutdown takes at most when no stream handler is stuck: the commands' grace and the
  // time a stream's close waits for a peer that does not take its frame.
  std::chrono::nanoseconds ShutdownBound() const;

  static constexpr std::size_t kMaxCommandsInFlight = 64;

  grpc::Status Stream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream) override;

  // The handshake frame.
  tev_local::MessageFromSlave buildNodeInfo() const;

 private:
  // Carries out one command and sends its result frame, if any. Static: a command task uses
  // only what it shares, never the server, which may be gone when a stuck task ends.
  static void handleCommand(tev::node::TEVNode& node, const tev_local::MessageFromMaster& cmd, FrameSender& sender);
  // The service_state result of a state command: the state sent with the command's error
  // (LocalStateOf), and that error's text.
  static void sendServiceState(FrameSender& sender, const std::string& name, const StateResult& r);
  static void sendReply(FrameSender& sender, const std::string& requestId, const std::string& response,
                        const std::string& frameworkErr, const std::string& serviceErr);

  tev::node::TEVNode& node_;
  const ServerTransportSettings settings_;
  const std::shared_ptr<PeerTable> peers_;
  const std::unique_ptr<StreamLimits> limits_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Listener> listener_;  // stopped before the server shuts down
  std::atomic<int> port_{0};

  std::mutex mu_;  // guards shutdown_ and the server and listener pointers
  bool shutdown_ = false;
  std::atomic<bool> stopping_{false};  // set first by Shutdown: readers take no more commands
  // Runs each command on a thread of its own; Shutdown waits a bounded time for the running ones.
  std::unique_ptr<TaskPool> commands_;
  const StartTask startTask_;  // commands_'s Start unless given
  // Hands a stream's reading over when its reader is held up carrying out a command.
  std::unique_ptr<ReadingWatch> watch_;
};

}  // namespace tev::nodeapi
