/*
 * Delivers state and status texts to the service manager over a Unix datagram socket.
 * NotifySystemd composes the lines and SendSystemdNotification reads the address, connects and
 * sends. Each send opens and closes its own socket, so calls share no descriptor.
 */
#include "tev/common/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tev::common {
namespace {

Err SysErr(std::string_view op, std::string_view addr, int errnum) {
  return Err(std::string(op) + " unixgram " + std::string(addr) + ": " + std::strerror(errnum));
}

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<void> SendSystemdNotification(std::string_view message) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string addr(env);

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path needs one spare byte for its NUL, an abstract name does not: with a 108-byte sun_path
  // the limits are 107 and 108.
  if (addr.size() > sizeof(sa.sun_path) - (addr.front() == '@' ? 0 : 1)) {
    return Fail(SysErr("dial", addr, ENAMETOOLONG));
  }
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  // The length counts the '@' position, which becomes the leading NUL: "@ab" adds 3 bytes to the
  // offset.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
  if (addr.front() == '@') {
    sa.sun_path[0] = '\0';  // abstract namespace: the name is exactly the remaining bytes
  } else {
    ++len;  // path sockets include the terminating NUL
  }

  Fd sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return Fail(SysErr("dial", addr, errno));
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Fail(SysErr("dial", addr, errno));
  }

  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a broken connection into an error result instead of a SIGPIPE.
    sent = ::send(sock.fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Fail(SysErr("write", addr, errno));
  if (static_cast<std::size_t>(sent) != message.size()) return Fail(SysErr("write", addr, EMSGSIZE));
  return {};
}

Result<void> NotifySystemd(std::string_view status, SystemdState state) {
  std::string msg;
  if (state == SystemdState::kReady) {
    msg += "READY=1\n";
  } else if (state == SystemdState::kStopping) {
    msg += "STOPPING=1\n";
  }
  if (!status.empty()) {
    msg += "STATUS=";
    msg += status;
    msg += '\n';
  }

  // With kStatus and an empty status the text is empty, and an empty datagram is still sent.
  return SendSystemdNotification(msg);
}

}  // namespace tev::common
