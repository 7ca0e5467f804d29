// The link tasks of a master node: one per configured slave, each dialling the slave's local stream
// (plain HTTP/2, the grpc.slave settings), checking its handshake, reading its frames and handing
// them to the node's SlaveLinks on its own thread, in frame order, and connecting again after
// controller.retry_interval whenever a connection ends.
//
// Usage (daemon entry, cluster mode):
//   tev::slave::SlaveConnections links(node);
//   links.Start();   // StartSlaveConnections
//   ...
//   links.Stop();    // at shutdown: cancels every stream and pause, waits a bounded time
//
// Thread-safety: Start and Stop are called by the owner from one thread. The link threads share
// only the node (kept alive by them) and a stop record of their own, so a thread left behind by
// Stop (stuck in a plugin callback) never touches the SlaveConnections object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tev/proto/local.h"
#include "tev/nodeconfig/conf.h"
#include "tev/server/server.h"
#include "tev/util/err.h"

namespace tev::slave {

// The node information frame as the node's handlers take it.
tev::node::SlaveNodeReport ReportOf(const tev_local::SnRegistrationRequest& info);
// A command as its frame.
tev_local::MessageFromMaster CommandFrame(const tev::node::SlaveCommand& command);
// Dispatches one frame of slave `name` by the first of node_info, service_state, message and reply
// that it carries; a frame with none is passed over.
void handleSlaveMessage(tev::node::SlaveLinks& links, const std::string& name, const tev_local::MessageFromSlave& frame);

class SlaveConnections {
 public:
  explicit SlaveConnections(std::shared_ptr<tev::node::TEVNode> node);
  ~SlaveConnections();  // Stop
  SlaveConnections(const SlaveConnections&) = delete;
  SlaveConnections& operator=(const SlaveConnections&) = delete;

  // Starts one link thread per configured slave, in configuration order.
  void Start();
  // Cancels every open stream and every pause, and waits for the link threads: at most
  // service.timeout plus a few seconds, as a thread may be inside a plugin callback; a thread
  // still running then is left behind and logged. Idempotent.
  void Stop();

  struct Shared;

 private:
  const std::shared_ptr<tev::node::TEVNode> node_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace tev::slave
