/*
 * Binds the local stream's sockets and hands each accepted connection to gRPC from a single
 * polling thread. Bind gathers the descriptors in the Listener, Start runs Run on its thread, and
 * Run polls them and calls AcceptAll, which records the peer in the PeerTable before gRPC sees the
 * connection. When accepting fails for lack of resources, AcceptAll returns false and Run pauses
 * before the next try. Stop sets stop_, wakes the poll through the eventfd, and joins the thread
 * before closing the sockets it uses.
 */
#include "listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <grpcpp/server_posix.h>

#include "tev/log/log.h"

namespace tev::nodeapi {
namespace {

constexpr std::string_view kUnixPrefix = "unix:";

// Go's form of a system error: the C library's text with a lower-case first letter.
std::string SysText(int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for most negative values, hence the cast through unsigned char. "Address
  // already in use" becomes "address already in use".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
}

void SetPort(sockaddr* addr, int port) {
  if (addr->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(static_cast<std::uint16_t>(port));
  if (addr->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(addr)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
}

// Errors of accept(2) that belong to the pending connection, not to the listener.
bool PendingConnectionError(int err) {
  // Linux reports errors already pending on the new connection through accept, so AcceptAll skips
  // these and accepts the next at once instead of pausing.
  switch (err) {
    case ECONNABORTED: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ENETDOWN: case EPERM:
      return true;
    default:
      return false;
  }
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

}  // namespace

void PeerTable::Add(int fd, PeerIdentity peer) {
  auto conn = std::make_shared<Connection>(std::move(peer));
  std::lock_guard lock(mu_);
  // A reused descriptor replaces the old entry; whoever still holds the old Connection keeps it
  // alive through its shared_ptr.
  byFd_[fd] = std::move(conn);
}

std::shared_ptr<PeerTable::Connection> PeerTable::Find(std::string_view grpcPeer) const {
  constexpr std::string_view kFd = "fd:";
  if (!grpcPeer.starts_with(kFd)) return nullptr;
  int fd = -1;
  const auto digits = grpcPeer.substr(kFd.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // from_chars stops at the first non-digit without an error, so the end is checked too: "fd:17"
  // looks up 17, "fd:17x" and "fd:" find nothing.
  if (ec != std::errc() || end != digits.data() + digits.size()) return nullptr;
  std::lock_guard lock(mu_);
  const auto it = byFd_.find(fd);
  return it == byFd_.end() ? nullptr : it->second;
}

Result<std::unique_ptr<Listener>> Listener::Bind(const std::string& address, std::optional<gid_t> group) {
  // From here on l owns what is opened: an early return destroys it, and Stop closes the
  // descriptors gathered so far.
  std::unique_ptr<Listener> l(new Listener());
  l->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->wake_ < 0) return Fail(fmt::format("listen {}: eventfd: {}", address, SysText(errno)));

  if (address.starts_with(kUnixPrefix)) {
    const std::string path = address.substr(kUnixPrefix.size());
    const std::string what = "listen unix " + path;
    sockaddr_un sun{};
    // One byte of sun_path stays free for the terminating NUL: with its 108 bytes on Linux, 107 is
    // the longest path.
    if (path.empty() || path.size() >= sizeof sun.sun_path) return Fail(what + ": invalid socket path");
    // The socket's directory (/run/tev) may be gone after a reboot: made like mkdir would, once.
    if (const auto dir = std::filesystem::path(path).parent_path(); !dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 &&
                                                                      errno != EEXIST) {
      return Fail(what + ": mkdir " + dir.string() + ": " + SysText(errno));
    }
    struct stat st{};
    // lstat does not follow a symlink, so a link at the path is refused even when it points to a
    // socket.
    if (::lstat(path.c_str(), &st) == 0) {
      // A socket left by an earlier run is replaced; any other file is not ours to remove.
      if (!S_ISSOCK(st.st_mode)) return Fail(what + ": bind: address already in use");
      ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(what + ": socket: " + SysText(errno));
    l->fds_.push_back(fd);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) return Fail(what + ": bind: " + SysText(errno));
    // Set only once bind has made the file, as Stop unlinks this path; a failed bind must not
    // remove someone else's.
    l->unixPath_ = path;
    // Nobody connects before the mode and owner are right: listen comes after them.
    if (::chown(path.c_str(), ::geteuid(), group.value_or(::getegid())) != 0) {
      return Fail(what + ": chown: " + SysText(errno));
    }
    if (::chmod(path.c_str(), 0660) != 0) return Fail(what + ": chmod: " + SysText(errno));
    if (::listen(fd, SOMAXCONN) != 0) return Fail(what + ": listen: " + SysText(errno));
    return l;
  }

  const std::string what = "listen tcp " + address;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(what + ": missing port in address");
  std::string host = address.substr(0, colon);
  const std::string service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;  // ":port": one dual-stack socket for all
  AddrInfo found;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found.list);
  if (rc != 0 && host.empty()) {  // no IPv6 on this host
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &found.list);
  }
  if (rc != 0) return Fail(fmt::format("{}: lookup {}: {}", what, host, ::gai_strerror(rc)));

  std::string firstError;
  for (addrinfo* ai = found.list; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (firstError.empty()) firstError = "socket: " + SysText(errno);
      continue;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A named host keeps its IPv6 socket off IPv4, so that it cannot clash with the IPv4 socket on
    // the same port; the empty host needs both on one socket.
    if (ai->ai_family == AF_INET6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, host.empty() ? &zero : &one, sizeof one);
    }
    // Every address of a name ("localhost": 127.0.0.1 and ::1) gets the port the first one got.
    if (l->port_ != 0) SetPort(ai->ai_addr, l->port_);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      const int err = errno;
      ::close(fd);
      // A taken port fails the whole Bind, even after another address succeeded; other errors only
      // skip this address.
      if (err == EADDRINUSE) return Fail(what + ": bind: " + SysText(err));
      if (firstError.empty()) firstError = "bind: " + SysText(err);
      continue;
    }
    l->fds_.push_back(fd);
    // With port 0 the kernel may pick 40123 for the first socket; SetPort then asks for 40123 on
    // the rest.
    if (l->port_ == 0) l->port_ = LocalPort(fd);
  }
  if (l->fds_.empty()) return Fail(what + ": " + (firstError.empty() ? "no address to listen on" : firstError));
  return l;
}

Listener::~Listener() {
  Stop();
  if (wake_ >= 0) ::close(wake_);
}

void Listener::Start(grpc::Server* server, std::shared_ptr<PeerTable> peers) {
  thread_ = std::thread([this, server, peers = std::move(peers)] { Run(server, peers); });
}

void Listener::Stop() {
  if (stop_.exchange(true)) return;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable: a Stop that lands between Run's check of
    // stop_ and its poll still wakes it.
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // Only after the join: a descriptor closed earlier could be reused while the thread still polls
  // or accepts on it.
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

void Listener::Run(grpc::Server* server, const std::shared_ptr<PeerTable>& peers) {
  std::vector<pollfd> polled;
  // wake_ must stay first: the paused poll passes a count of 1 and so watches it alone, and the
  // accept loop starts at 1.
  polled.push_back({wake_, POLLIN, 0});
  for (const int fd : fds_) polled.push_back({fd, POLLIN, 0});
  bool paused = false;
  while (!stop_) {
    // While paused only the wake-up is watched: the backlog stays readable and would spin.
    const int n = ::poll(polled.data(), paused ? 1 : polled.size(),
                         paused ? static_cast<int>(kRetryAfter.count()) : -1);
    if (n < 0 && errno != EINTR) {
      tev::log::R().Errorf("standalone server: poll: {}", SysText(errno));
      paused = true;
      continue;
    }
    if (stop_) break;
    paused = false;
    for (std::size_t i = 1; i < polled.size() && !paused; ++i) {
      // revents counts only when poll reported something. After a timed-out pause (n is 0) or
      // EINTR (n is -1) every socket may be tried; they do not block, so an idle one just yields
      // EAGAIN.
      if (n > 0 && (polled[i].revents & POLLIN) == 0) continue;
      paused = !AcceptAll(polled[i].fd, server, *peers);
    }
  }
}

bool Listener::AcceptAll(int listenFd, grpc::Server* server, PeerTable& peers) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || PendingConnectionError(err)) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return true;
      // Out of descriptors or memory, or worse: the connections wait in the backlog; try again
      // shortly, for as long as it takes.
      if (!starved_) {
        starved_ = true;
        tev::log::R().Warnf("standalone server: cannot accept connections: {}; retrying every {}ms",
                            SysText(err), kRetryAfter.count());
      }
      return false;
    }
    if (starved_) {
      starved_ = false;
      tev::log::R().Info("standalone server: accepting connections again");
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
    // Must come before the handover: a handler may look the peer up as soon as gRPC has the
    // connection, and from then on gRPC may close the descriptor.
    peers.Add(fd, IdentifyPeer(fd));
    grpc::AddInsecureChannelFromFd(server, fd);
  }
}

}  // namespace tev::nodeapi
