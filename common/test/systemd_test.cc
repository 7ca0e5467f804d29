/*
 * Checks the exact datagrams sent to the service manager. NotifyListener binds a socket, points
 * NOTIFY_SOCKET at it and hands back what arrives, so a test notifies and then reads the queue.
 * The variable belongs to the process, so these tests must not run at the same time in one
 * process.
 */
#include "tev/common/systemd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tev::common {
namespace {

// A datagram socket the test reads notifications from; NOTIFY_SOCKET points at it while it lives.
class NotifyListener {
 public:
  // name starting with '@' binds the abstract socket of the rest of the name.
  explicit NotifyListener(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name_.data(), name_.size());
    // Must match the sender's arithmetic: abstract names are compared over their full length, so
    // one extra byte would be a different address.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (name_.front() == '@') {
      sa.sun_path[0] = '\0';
    } else {
      ++len;
    }
    // Kept for the test to assert on, since a constructor cannot use the fatal assertions.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd_ >= 0) ::close(fd_);
    // A path socket leaves its file behind, and the next test in this process binds the same path,
    // which would fail if the file were still there.
    if (name_.front() != '@') ::unlink(name_.c_str());
  }

  bool bound() const { return bound_; }

  // The next datagram if one is queued.
  std::optional<std::string> Next() {
    char buf[4096];
    // Does not block. A local datagram is already queued when the send returns, so an empty queue
    // means nothing was sent.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // Zero is a valid result: an empty datagram gives "", which the tests tell apart from no
    // datagram.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// The process ID keeps parallel test processes apart; within one process the path is the same each
// time.
std::string TempSocketPath() {
  return (std::filesystem::temp_directory_path() / ("tev-notify-" + std::to_string(::getpid()) + ".sock")).string();
}

TEST(NotifySystemd, MessagesOnPathSocket) {
  NotifyListener listener(TempSocketPath());
  ASSERT_TRUE(listener.bound());

  struct Case {
    const char* status;
    SystemdState state;
    std::string datagram;
  };
  // The value 7 matches no enumerator and adds no state line. The last case, with neither state
  // nor status, still sends an empty datagram.
  const Case cases[] = {
      {"Starting TEV Service Node...", SystemdState::kStatus, "STATUS=Starting TEV Service Node...\n"},
      {"TEV Service Node ready", SystemdState::kReady, "READY=1\nSTATUS=TEV Service Node ready\n"},
      {"Shutting down...", SystemdState::kStopping, "STOPPING=1\nSTATUS=Shutting down...\n"},
      {"", SystemdState::kReady, "READY=1\n"},
      {"odd state", static_cast<SystemdState>(7), "STATUS=odd state\n"},
      {"", SystemdState::kStatus, ""},
  };
  for (const auto& c : cases) {
    auto sent = NotifySystemd(c.status, c.state);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
    EXPECT_EQ(listener.Next(), c.datagram) << c.status;
  }
  EXPECT_EQ(listener.Next(), std::nullopt);  // one datagram per notification
}

TEST(NotifySystemd, AbstractSocket) {
  NotifyListener listener("@tev-notify-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(listener.bound());
  auto sent = NotifySystemd("TEV Service Node ready", SystemdState::kReady);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=TEV Service Node ready\n");
}

TEST(NotifySystemd, WithoutVariableNothingIsSent) {
  NotifyListener listener(TempSocketPath());
  // The socket stays bound while the variable is unset or empty, so a stray datagram would show up
  // in the final check.
  ASSERT_TRUE(listener.bound());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifySystemd("TEV Service Node ready", SystemdState::kReady).has_value());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(NotifySystemd("TEV Service Node ready", SystemdState::kReady).has_value());
  EXPECT_EQ(listener.Next(), std::nullopt);
}

TEST(NotifySystemd, UnreachableSocketIsAnError) {
  // Nothing is bound at this path, so the connect fails; the error text must name the address.
  const std::string missing = TempSocketPath() + ".missing";
  ::setenv("NOTIFY_SOCKET", missing.c_str(), 1);
  auto sent = NotifySystemd("x", SystemdState::kReady);
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().message().find(missing), std::string::npos) << sent.error().message();
}

}  // namespace
}  // namespace tev::common
