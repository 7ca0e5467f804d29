// Who is at the other end of a local stream connection, and whether that user may drive the node.
//
// The local stream has no login (the tools and masters speak it as it is), but for a peer on this
// host the kernel knows the owner of the peer's socket: SO_PEERCRED on a Unix socket; for TCP, the
// socket with the connection's two ends swapped, found through sock_diag (inet_diag). A peer whose
// socket is not on this host (a master dialling its slave) is remote: the network protects it,
// nothing here. A peer that comes from a local or loopback address but cannot be identified is
// refused, never taken for remote.
//
// Admitted local users: root, the daemon's own user, and members of the group named by
// cli.allowed_group (by the user database: primary group or member list).
//
// Pure functions and plain values, except that IdentifyPeer and IsMember ask the kernel and the
// user database; all may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "tev/util/err.h"

namespace tev::nodeapi {

struct PeerIdentity {
  enum class Kind { kUnix, kLocalTcp, kRemoteTcp };
  Kind kind = Kind::kRemoteTcp;
  std::optional<uid_t> uid;  // local peers, when the kernel told
  std::optional<pid_t> pid;  // Unix sockets only
  std::string address;       // TCP peers: "ip:port" as the node sees it

  bool local() const { return kind != Kind::kRemoteTcp; }
  // "uid 0 pid 42", "uid 1000 (127.0.0.1:40000)", "10.0.0.2:40000": for log lines.
  std::string Describe() const;
  // What streams are counted against: the user for local peers, the address without its port for
  // remote ones.
  std::string LimitKey() const;
};

// The identity of the peer of the accepted socket `fd`.
PeerIdentity IdentifyPeer(int fd);

// Whether `address` (an IP text as inet_ntop writes it) is loopback or one of this host's own.
bool IsLocalAddress(const std::string& address);

// Whether the user `uid` is a member of group `gid` in the user database.
bool IsMember(uid_t uid, gid_t gid);

// The gid of group `name`, if the user database knows it.
std::optional<gid_t> GroupId(const std::string& name);

// The admission rule for local peers. `allowedGroup` is cli.allowed_group (empty: none); it is
// looked up for each peer that needs it (`groupId`, `member`: the user database unless replaced),
// so a group or member added while the node runs counts at once.
struct PeerPolicy {
  uid_t daemonUid = 0;
  std::string allowedGroup;
  std::function<std::optional<gid_t>(const std::string&)> groupId = GroupId;
  std::function<bool(uid_t, gid_t)> member = IsMember;
};
// Ok, or why the peer is refused ("peer uid 65534 is not allowed on the local stream").
Result<void> AdmitPeer(const PeerIdentity& peer, const PeerPolicy& policy);

}  // namespace tev::nodeapi
