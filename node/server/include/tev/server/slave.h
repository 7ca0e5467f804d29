// SlaveLinks is the master's side of its slave nodes, without the transport: one link record per
// configured slave (connected or not, the node information the slave last sent, the stream to send
// on), the requests waiting for a slave's reply, the frame handlers that pass a slave's service
// states and messages to the master's services of the same name, and the commands those services
// send to their counterparts. The link tasks (tev/slave/link.h) dial, validate the handshake and
// read frames; they report here through Connected, Disconnected and the handle* methods.
//
// Thread-safety: every method may be called from any thread. The link table is filled once at
// construction and never changed (slaveMapLock guards nothing that changes, so there is none).
// Each link has a reader/writer lock `mu` (stream, connected, node information) and a send lock
// `sendMu`; the waiting requests have `pendingReqLock`. Lock order: sendMu before mu; no lock of
// this class is held while sending is not its purpose (sendMu only), while delivering a reply or
// while calling a plugin. Plugin callbacks run on the calling thread (a link's reading thread),
// without any node lock, through GuardPluginCall: a plugin that throws is logged, not fatal.
//
// Each waiting request gets exactly one delivery: whoever removes it from the waiting table under
// pendingReqLock (the reply handler or failPendingReqs) delivers to it, and a waiter whose time
// limit passed removes it itself; the delivery slot has room for one reply, so it never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tev/nodeconfig/conf.h"
#include "tev/server/service_table.h"
#include "tev/service/servicenode.h"

namespace tev::node {

// One config op of a command: a fresh identifier (ignored by the slave) and the op text.
struct SlaveConfigOp {
  std::string id;
  std::string param;
};

// A command to a slave (the master's command frame).
struct SlaveCommand {
  std::string serviceName;
  std::string id;  // set for commands answered by a reply
  std::string tevCommand;
  std::string serviceCommand;
  std::string serviceParams;
  std::vector<SlaveConfigOp> configOps;
};

// What a slave reports about itself in its node information frame.
struct SlaveNodeReport {
  std::string version;
  std::string nodeName;
  std::string type;
  std::map<std::string, std::string> services;  // service name -> version text
  std::optional<tev::service::Management> management;
  std::optional<tev::service::DeviceInfo> deviceInfo;
};

// A slave's reply to one command; slaveGone: the link ended before a reply came.
struct SlaveReply {
  std::string response;
  std::string frameworkErr;
  std::string serviceErr;
  bool slaveGone = false;
};

// The sending half of one open link, implemented by the transport. Send is called under the
// link's send lock, one at a time.
class SlaveStream {
 public:
  virtual ~SlaveStream() = default;
  virtual tev::service::Error Send(const SlaveCommand& command) = 0;
};
using SlaveStreamPtr = std::shared_ptr<SlaveStream>;

// The identity and service check of a handshake: "name mismatch: expected %q, got %q", or
// "missing required service %q" for the first configured service the slave lacks.
tev::service::Error validateSlaveHandshake(const tev::nodeconfig::Slave& slave, const SlaveNodeReport& report);

// A slave's reply as a method result: a framework error wins (no response), then the service's
// error (with its response), else the response.
tev::service::OpsReply replyToResult(const SlaveReply& reply);

class SlaveLinks {
 public:
  // `isMaster`: the node runs in cluster mode (only then may its services command slaves).
  // `services` must outlive this object.
  SlaveLinks(const std::vector<tev::nodeconfig::Slave>& slaves, bool isMaster, const ServiceTable& services);
  SlaveLinks(const SlaveLinks&) = delete;
  SlaveLinks& operator=(const SlaveLinks&) = delete;

  const std::vector<tev::nodeconfig::Slave>& Configured() const { return slaves_; }

  // ---- Link side: called by the link task of `name` ----
  // A validated handshake: the link is up on `stream`; logged, the services told "connected".
  void Connected(const std::string& name, SlaveStreamPtr stream, SlaveNodeReport report);
  // The end of a connection that Connected began: the link is down, waiting requests fail at once,
  // logged, and the services told "connected" are told "disconnected". Waits for a send in
  // progress, so the transport may close the stream afterwards.
  void Disconnected(const std::string& name);
  void handleSlaveNodeInfo(const std::string& name, SlaveNodeReport report);
  void handleSlaveServiceState(const std::string& name, const std::string& service, std::int64_t state, bool timeout,
                               const std::string& err);
  void handleSlaveServiceMessage(const std::string& name, const std::string& service, const std::string& type,
                                 const std::string& message);
  void handleSlaveReply(const std::string& name, const std::string& requestID, SlaveReply reply);
  // Ends every request waiting on `name` with slaveGone.
  void failPendingReqs(const std::string& name);

  // ---- Service side: the commands of TEVServiceNode ----
  // ErrNotMasterNode, ErrSlaveNotConnected, ErrSlaveServiceNotFound, or the stream's send error.
  tev::service::Error sendToSlave(const std::string& name, const SlaveCommand& command);
  // Sends `command` (its id set) and waits up to `limit` for the reply: "slave %s: disconnected
  // while waiting for reply" when the link ends first, "slave %s: request %s timed out" when the
  // limit passes first (a later reply is dropped).
  tev::service::Result<SlaveReply> sendToSlaveAndWait(const std::string& name, const SlaveCommand& command,
                                                      std::chrono::nanoseconds limit);
  // The configured slaves that carry `service`, in configuration order, with their link state.
  std::vector<tev::service::SlaveNodeInfo> SlaveNodes(const std::string& service) const;
  // Requests waiting for a reply (tests).
  std::size_t PendingCount() const;
  // Links up at this moment; lock-free, for the status line and metrics.
  std::size_t LinksUp() const { return linksUp_.load(std::memory_order_relaxed); }

 private:
  // slaveConn: the state of one link.
  struct Link {
    mutable std::shared_mutex mu;  // guards stream, connected, nodeInfo, told
    std::mutex sendMu;
    SlaveStreamPtr stream;
    bool connected = false;
    std::optional<SlaveNodeReport> nodeInfo;
    // The plugin objects told "connected" on this connection, told "disconnected" at its end.
    std::vector<std::pair<std::string, std::shared_ptr<tev::service::TEVService>>> told;
  };
  // The delivery slot of one waiting request: room for one reply.
  struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<SlaveReply> reply;
    void Deliver(SlaveReply r);
  };
  struct Pending {
    std::shared_ptr<ReplySlot> slot;
    std::string slaveName;
  };

  Link* getSlaveConn(const std::string& name) const;
  // The plugin object of `service` when it is loaded on this node, else null.
  std::shared_ptr<tev::service::TEVService> loadedPlugin(const std::string& service) const;
  // Tells each plugin (name, object) the link state, one after another.
  static void notifySlaveStateChange(const std::string& name, bool connected,
                                     const std::vector<std::pair<std::string, std::shared_ptr<tev::service::TEVService>>>& to);

  const std::vector<tev::nodeconfig::Slave> slaves_;
  const bool isMaster_;
  const ServiceTable& services_;
  std::map<std::string, std::unique_ptr<Link>> slaveMap_;  // filled once, never changed

  std::atomic<std::size_t> linksUp_{0};  // links with connected set, changed under their mu

  mutable std::mutex pendingReqLock_;
  std::map<std::string, Pending> pendingReqs_;  // request id -> waiter
};

}  // namespace tev::node
