// A small HTTP client over libcurl for the server providers. Each Client keeps a pool of curl
// handles, so connections to the server stay open between calls (keep-alive) and concurrent
// callers each get a handle of their own. Credentials go in as basic auth or headers, never into
// the URL, and every error text shows the URL with any user info redacted.
//
// Thread safety: Do may be called from any number of threads at once; the pool has its own lock,
// held only while a handle is taken or given back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tev/util/err.h"

namespace tev::db::tsdb::http {

struct Request {
  std::string method = "GET";
  std::string path{};                    // appended to the client's base address, with its query
  std::vector<std::string> headers{};    // "Name: value"
  std::string body{};
  std::chrono::milliseconds timeout{0};  // for the whole call; 0: none
};

struct Response {
  long status = 0;
  std::string body{};
};

class Client {
 public:
  // base: "http://host:port". user and password, when user is not empty, are sent as basic auth.
  explicit Client(std::string base, std::string user = "", std::string password = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A transport failure (no answer at all) is an error; any HTTP status is a response.
  Result<Response> Do(const Request& request) const;
  const std::string& base() const { return base_; }

 private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;
  HandlePtr Take() const;
  void Give(HandlePtr h) const;

  const std::string base_;
  const std::string user_;
  const std::string password_;
  mutable std::mutex mu_;
  mutable std::vector<HandlePtr> idle_;
};

// "http://user:secret@host/x" -> "http://user:xxxxx@host/x"; URLs without a password unchanged.
std::string RedactURL(std::string_view url);
// Percent-encoding of a query parameter or form value.
std::string Escape(std::string_view text);
// "a=1&b=2" from name/value pairs, each value escaped.
std::string Form(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace tev::db::tsdb::http
