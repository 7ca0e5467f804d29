// The local stream server's own listener: binds the configured address (TCP "host:port", ":port"
// for every address, or "unix:/path"), accepts connections on a thread of its own, notes who each
// peer is (PeerTable) and hands the connection to the gRPC server.
//
// Why not gRPC's listener: the gRPC release we build on drops its listening socket for good after
// one failed accept with EMFILE ("Failed accept4: Too many open files"), so a local user who takes
// every descriptor once leaves the node deaf until restart. Here a failed accept for lack of
// descriptors or memory is retried after kRetryAfter, and a warning says so at most once per
// episode; the connections wait in the kernel's backlog meanwhile. Accepting ourselves also gives
// the peer's socket, from which the kernel tells its owner.
//
// A Unix socket is made with mode 0660, owned by root's (the daemon's) user and by the group of
// cli.allowed_group when set; a stale socket file at the path is replaced, anything else refused.
//
// Thread-safety: Bind, Start and Stop are called by one owner; PeerTable may be used from any
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "peer.h"
#include "tev/util/err.h"

namespace tev::nodeapi {

// The peers of the connections the listener handed to gRPC, by descriptor: gRPC names a
// connection made from a descriptor "fd:<n>" (ServerContext::peer). An entry stays until a new
// connection gets the same descriptor, so the table holds at most one entry per descriptor.
class PeerTable {
 public:
  struct Connection {
    explicit Connection(PeerIdentity p) : peer(std::move(p)) {}
    const PeerIdentity peer;
    std::atomic<bool> refusalLogged{false};  // the refusal of this connection was logged
  };

  void Add(int fd, PeerIdentity peer);
  // The connection behind gRPC's peer text, or nullptr for one the listener did not accept.
  std::shared_ptr<Connection> Find(std::string_view grpcPeer) const;

 private:
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Connection>> byFd_;
};

class Listener {
 public:
  static constexpr std::chrono::milliseconds kRetryAfter{200};

  // Binds and listens. Errors read "listen tcp 127.0.0.1:5: bind: address already in use" and
  // the like (the caller prefixes "failed to listen: "). `group`: the Unix socket's group.
  static Result<std::unique_ptr<Listener>> Bind(const std::string& address, std::optional<gid_t> group);
  ~Listener();  // stops

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound TCP port (0 for a Unix socket).
  int Port() const { return port_; }
  // Accepts until Stop, handing connections to `server` (which must outlive Stop).
  void Start(grpc::Server* server, std::shared_ptr<PeerTable> peers);
  // Stops accepting and closes the listening sockets (a Unix socket's file is removed). Idempotent.
  void Stop();

 private:
  Listener() = default;
  void Run(grpc::Server* server, const std::shared_ptr<PeerTable>& peers);
  // Accepts what is pending on `fd`; false when accepting must pause (out of descriptors).
  bool AcceptAll(int fd, grpc::Server* server, PeerTable& peers);

  std::vector<int> fds_;
  int wake_ = -1;  // eventfd: Stop wakes the accepting thread
  int port_ = 0;
  std::string unixPath_;
  std::atomic<bool> stop_{false};
  bool starved_ = false;  // in an episode of failed accepts; accepting thread only
  std::thread thread_;
};

}  // namespace tev::nodeapi
