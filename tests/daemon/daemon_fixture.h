// The real tevsnd as an operator runs it, for end-to-end tests: started through the sandbox in a
// directory holding config/tev.conf over a temporary root, reporting to a notification socket of
// the test's own, stopped by a signal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "isolation_env.h"

namespace tev_daemon_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The service manager's side of the readiness protocol: an abstract datagram socket.
class NotifySocket {
 public:
  NotifySocket() {
    static int counter = 0;
    name_ = "tev-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) ADD_FAILURE() << "bind notify socket";
    // The kernel stamps each datagram on arrival (ReceiveStamped), however late the test reads it.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string env() const { return "@" + name_; }

  std::optional<std::string> Receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // A datagram with the time it arrived at the socket, which is when the daemon sent it.
  struct Stamped {
    std::chrono::system_clock::time_point at;
    std::string text;
  };
  std::optional<Stamped> ReceiveStamped(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Stamped out{std::chrono::system_clock::now(), std::string(buf, static_cast<std::size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        out.at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                          std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
    return out;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// A loopback port for a daemon this test starts later. The port stays bound (not listening) by
// this process until it exits, so that neither another program's port pick nor the local end of
// an outgoing connection can take it before the daemon binds it; the daemon still can, since
// both sockets allow address reuse and only the daemon's listens. Exec drops the reservation.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);  // fd stays open on purpose: it holds the port
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tev-daemon-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    work_ = root_ / "work";
    fs::create_directories(work_);
    port_ = FreePort();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  void WriteConf(const std::string& body) { WriteFile(work_ / "config" / "tev.conf", body + IsolationSection()); }
  std::string StandaloneConf() const {
    return "general:\n  mode: standalone\ncli:\n  grpc: 127.0.0.1:" + std::to_string(port_) + "\n";
  }
  void InstallExamplePlugin() { InstallPlugin(EXAMPLE_PLUGIN_PATH, "example"); }
  void InstallPlugin(const fs::path& lib, const std::string& service) {
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    fs::copy_file(lib, dir / (service + ".so"));
  }
  fs::path LogFile(const std::string& name) const { return root_ / "var/log/tev/servicenode" / name; }

  // Standard output goes to the file "stdout" of the root, or to `stdoutFd` when given; `args`
  // follow the program name.
  void Start(int stdoutFd = -1, const std::vector<std::string>& args = {}) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (::chdir(work_.c_str()) != 0) ::_exit(127);
      ::setenv("NOTIFY_SOCKET", notify_.env().c_str(), 1);
      for (const auto& [name, value] : env_) ::setenv(name.c_str(), value.c_str(), 1);
      if (nofile_ && ::setrlimit(RLIMIT_NOFILE, &*nofile_) != 0) ::_exit(126);
      int out = stdoutFd >= 0 ? stdoutFd : ::open((root_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open((root_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<const char*> argv = {"bash", SANDBOX_PATH, root_.c_str(), TEVSND_PATH};
      for (const auto& arg : args) argv.push_back(arg.c_str());
      argv.push_back(nullptr);
      ::execv("/bin/bash", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
  }

  // The exit status, or nullopt if the daemon is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Waits until `file` contains `text` (the daemon writes asynchronously to us).
  bool WaitForText(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Further environment of the daemon (the service manager's watchdog variables, say).
  std::vector<std::pair<std::string, std::string>> env_;
  // The daemon's open-files limit (soft, hard), when given.
  std::optional<rlimit> nofile_;
  fs::path root_, work_;
  int port_ = 0;
  pid_t pid_ = -1;
  NotifySocket notify_;
};

}  // namespace tev_daemon_test
