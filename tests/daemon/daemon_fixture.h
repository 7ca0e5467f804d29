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
#include <cerrno>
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

#include "daemon_process.h"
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

// A FIFO for the probe's "gate" operation, which opens it and waits: the test sees the operation
// reach the gate (Reached) and decides when it goes on (Release). Closed unreleased, it lets the
// operation go on too, so a failed test leaves nothing waiting.
class ProbeGate {
 public:
  explicit ProbeGate(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
  }
  ~ProbeGate() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProbeGate(const ProbeGate&) = delete;
  ProbeGate& operator=(const ProbeGate&) = delete;

  const fs::path& path() const { return path_; }

  // Waits until the operation has the FIFO open (a writer can open it only then).
  bool Reached(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ >= 0) break;
      if (errno != ENXIO && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Lets the waiting operation go on; it answers `text`.
  bool Release(const std::string& text = "released") {
    if (fd_ < 0) return false;
    const bool ok = ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd_);
    fd_ = -1;
    return ok;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tev-daemon-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    work_ = root_ / "work";
    fs::create_directories(work_);
    port_ = FreePort();
    if (!notify_.bound()) ADD_FAILURE() << "bind notify socket";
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
  // The daemon's services directory is an overlay in its own mount namespace: a file changed
  // under the overlay's upper directory is not seen there, so changes go through the daemon's root.
  fs::path ServiceFile(const std::string& service) const {
    return fs::path("/proc") / std::to_string(pid_) / "root/usr/local/tev/servicenode/services" / (service + ".so");
  }
  // Puts `lib` under the running daemon's plugin name of `service` as a new file, as install(1) does.
  void Replace(const fs::path& lib, const std::string& service) {
    const fs::path next = ServiceFile(service).string() + ".new";
    fs::copy_file(lib, next, fs::copy_options::overwrite_existing);
    fs::rename(next, ServiceFile(service));
  }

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
