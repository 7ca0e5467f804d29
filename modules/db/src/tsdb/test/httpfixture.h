// A tiny HTTP/1.1 server on a loopback port for provider tests: every request is recorded and
// answered by the test's handler. Keep-alive connections are served until the client closes them.
// Handler and records are guarded by one lock; the server stops (and joins) in its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tev/util/err.h"

namespace tev::db::tsdb::testing {

struct FixtureRequest {
  std::string method;
  std::string target;  // path with query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct FixtureResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class HttpFixture {
 public:
  using Handler = std::function<FixtureResponse(const FixtureRequest&)>;

  explicit HttpFixture(Handler handler) : handler_(std::move(handler)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~HttpFixture() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_);
  }

  // "127.0.0.1:PORT", as a configuration's Url.
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<FixtureRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void setHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads until `buf` holds n bytes or the peer is gone.
  bool Fill(int fd, std::string& buf, std::size_t n) {
    char chunk[65536];
    while (buf.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  void Serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, buf, buf.size() + 1)) {
          ::close(fd);
          return;
        }
      }
      FixtureRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      req.method = first.substr(0, first.find(' '));
      req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
      while (lineEnd != std::string::npos) {
        std::size_t next = head.find("\r\n", lineEnd + 2);
        std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        lineEnd = next;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers[name] = value;
      }
      const std::size_t length = req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      if (!Fill(fd, buf, length)) {
        ::close(fd);
        return;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      FixtureResponse res;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        res = handler_(req);
      }
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\nContent-Type: " + res.contentType +
                        "\r\nContent-Length: " + std::to_string(res.body.size()) + "\r\n\r\n" + res.body;
      if (::write(fd, out.data(), out.size()) < 0) {
        ::close(fd);
        return;
      }
    }
  }

  Handler handler_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::vector<FixtureRequest> requests_;
};

// ASSERT_TRUE(Ok(call)) shows the error of a failed call.
template <class T>
::testing::AssertionResult Ok(const Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().message();
}

// The loopback address of a test server from the environment ("http://127.0.0.1:PORT" becomes
// "127.0.0.1:PORT"), or empty when the variable is unset.
inline std::string ServerFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return "";
  std::string s = v;
  if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace tev::db::tsdb::testing
