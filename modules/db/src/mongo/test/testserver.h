// The MongoDB servers tests may use, named by the environment: TEV_TEST_MONGO_WIRE_URL (the
// in-memory wire server started by scripts/test-servers.sh) and TEV_TEST_MONGODB_URL (a real
// server, with credentials in the URL when it needs them). Only numeric loopback hosts are used.
#pragma once

#include <mongoc/mongoc.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "tev/db/dbconfig/dbconfig.h"

namespace tev::db::mongo::testing {

inline constexpr char kWireVar[] = "TEV_TEST_MONGO_WIRE_URL";
inline constexpr char kRealVar[] = "TEV_TEST_MONGODB_URL";

struct TestServer {
  std::string url;  // "host:port", as DBConf.Url
  std::string username;
  std::string password;
  std::string full;  // the URL as given
};

// The server a variable names, or nullopt with `why` set.
inline std::optional<TestServer> ServerFromEnv(const char* var, std::string& why) {
  const char* text = std::getenv(var);
  if (!text || !*text) {
    why = std::string(var) + " is not set";
    return std::nullopt;
  }
  mongoc_init();
  mongoc_uri_t* uri = mongoc_uri_new(text);
  if (!uri) {
    why = std::string(var) + " is not a mongodb:// URL";
    return std::nullopt;
  }
  const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri);
  TestServer s;
  if (host) s.url = host->host_and_port;
  const std::string h = host ? host->host : "";
  if (const char* u = mongoc_uri_get_username(uri)) s.username = u;
  if (const char* p = mongoc_uri_get_password(uri)) s.password = p;
  s.full = text;
  mongoc_uri_destroy(uri);
  if (h != "127.0.0.1" && h != "::1") {
    why = std::string(var) + " must name a numeric loopback address";
    return std::nullopt;
  }
  return s;
}

// A provider init that reaches the test server with the server's own credentials (the wire
// server takes none), whatever the validated record says.
template <class Init>
auto WithCredentialsOf(const TestServer& server, Init init) {
  return [server, init](DBConf conf, bool useTimeout) {
    conf.Username = server.username;
    conf.Password = server.password;
    return init(conf, useTimeout);
  };
}

// A database name no other test process uses.
inline std::string UniqueName(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

}  // namespace tev::db::mongo::testing
