/*
 * Works out which user is behind an accepted connection and decides whether that user may use the
 * local stream. IdentifyPeer reads a Unix peer's credentials from its socket and looks a TCP
 * peer's owner up over netlink, falling back on IsLocalAddress to tell local from remote.
 * AdmitPeer then judges the resulting PeerIdentity, asking its policy for group facts. A lookup
 * that fails leaves uid empty, and a local peer without a uid is refused.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tev::nodeapi {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The IP of a socket address as text, and its port; v4-mapped IPv6 addresses as plain IPv4.
struct Endpoint {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6, after unmapping
  std::array<std::uint32_t, 4> addr{};  // network order, as inet_diag wants it
  std::uint16_t port = 0;                 // host order
  std::string ip;
};

std::optional<Endpoint> EndpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e.family = AF_INET;
    e.addr[0] = in.sin_addr.s_addr;
    e.port = ntohs(in.sin_port);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.addr[0], in6.sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr, 16);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
  } else {
    return std::nullopt;
  }
  e.ip = text;
  return e;
}

std::string WithPort(const Endpoint& e) {
  return e.family == AF_INET6 ? fmt::format("[{}]:{}", e.ip, e.port) : fmt::format("{}:{}", e.ip, e.port);
}

// The owner of the TCP socket on this host whose local end is `peer` and whose remote end is
// `self`: the peer's own socket, if it lives in this network namespace. One exact lookup, no dump.
// (A v4 lookup also finds an IPv6 socket connected to a v4-mapped address.)
std::optional<uid_t> TcpSocketOwner(const Endpoint& peer, const Endpoint& self) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return std::nullopt;
  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  // The search is from the peer socket's side, so the peer is the source. Swapped, it would find
  // the daemon's own accepted socket and name its owner instead.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(self.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr.data(), sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, self.addr.data(), sizeof msg.req.id.idiag_dst);
  // The peer socket's cookie is unknown, so the kernel is told not to compare it.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
      }
      // The usual answer for a remote peer: no such socket here.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    }
  }
}

}  // namespace

std::string PeerIdentity::Describe() const {
  std::string who = uid ? fmt::format("uid {}", *uid) : std::string();
  if (pid) who += fmt::format(" pid {}", *pid);
  if (kind == Kind::kUnix) return who.empty() ? "unix socket peer" : who;
  if (who.empty()) return address;
  return fmt::format("{} ({})", who, address);
}

std::string PeerIdentity::LimitKey() const {
  if (local()) return uid ? fmt::format("uid {}", *uid) : "unknown local user";
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

bool IsLocalAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return true;
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  } else {
    return false;
  }
  ifaddrs* list = nullptr;
  // Without the list the answer must err on the side that gets checked.
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    // Compares text, so address must be in inet_ntop's form, as Endpoint::ip is.
    if (auto e = EndpointOf(ss); e && e->ip == address) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

PeerIdentity IdentifyPeer(int fd) {
  PeerIdentity peer;
  sockaddr_storage self{}, other{};
  socklen_t selfLen = sizeof self, otherLen = sizeof other;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) {
    peer.kind = PeerIdentity::Kind::kLocalTcp;  // unknown and so refused
    return peer;
  }
  if (self.ss_family == AF_UNIX) {
    peer.kind = PeerIdentity::Kind::kUnix;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer.uid = cred.uid;
      peer.pid = cred.pid;
    }
    return peer;
  }
  const auto selfEnd = EndpointOf(self);
  std::optional<Endpoint> otherEnd;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &otherLen) == 0) otherEnd = EndpointOf(other);
  if (!selfEnd || !otherEnd) {
    // Without both ends nothing can be looked up; local with no uid gets the peer refused, not
    // passed as remote.
    peer.kind = PeerIdentity::Kind::kLocalTcp;
    return peer;
  }
  peer.address = WithPort(*otherEnd);
  if (otherEnd->family == selfEnd->family) peer.uid = TcpSocketOwner(*otherEnd, *selfEnd);
  // An owner found proves the peer local. With none found, one of this host's own addresses still
  // makes it local, hence refused, rather than remote, which AdmitPeer lets pass.
  peer.kind = peer.uid || IsLocalAddress(otherEnd->ip) ? PeerIdentity::Kind::kLocalTcp
                                                       : PeerIdentity::Kind::kRemoteTcp;
  return peer;
}

bool IsMember(uid_t uid, gid_t gid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // Doubles the buffer while the entry does not fit, up to 1 MiB: from 16384 that takes six steps.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return false;
  // Checked first, since the group database need not list a user under the primary group.
  if (pw.pw_gid == gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    // A short buffer makes getgrouplist put the needed number in count: 70 groups give 70, and the
    // second call fits. A count that did not grow means another failure, and retrying might never
    // end.
    if (count <= static_cast<int>(groups.size())) return false;
    groups.resize(static_cast<std::size_t>(count));
  }
  // Only count entries are filled; the rest can be zeros and would pass for group 0.
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

std::optional<gid_t> GroupId(const std::string& name) {
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group gr{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

Result<void> AdmitPeer(const PeerIdentity& peer, const PeerPolicy& policy) {
  if (!peer.local()) return {};
  if (!peer.uid) return Fail(fmt::format("peer {} could not be identified; refused on the local stream", peer.Describe()));
  const uid_t uid = *peer.uid;
  // Decided before the group is looked up, so a missing group cannot shut out root or the daemon's
  // own user.
  if (uid == 0 || uid == policy.daemonUid) return {};
  if (!policy.allowedGroup.empty()) {
    const auto gid = policy.groupId(policy.allowedGroup);
    // A group name that does not resolve admits nobody.
    if (gid && policy.member(uid, *gid)) return {};
  }
  return Fail(fmt::format("peer uid {} is not allowed on the local stream", uid));
}

}  // namespace tev::nodeapi
