// The thin layer over libmongoc/libbson that the MongoDB document and time-series providers share:
// owned handles, a connection that hands out clients by deadline, and error texts from which
// credentials are removed.
//
// Deadlines: libmongoc fixes socket, connect and server-selection timeouts per client, so a Client
// keeps the idle clients of each deadline it was asked for apart; a call under a deadline takes a
// client made with it, and commands also carry the deadline as maxTimeMS.
//
// Why not mongoc_client_pool_t: every pool runs background monitor threads, and against a server
// that reports a topologyVersion they re-send an awaitable hello as soon as the last one is
// answered; a server that answers at once (the in-memory test server does) is kept busy by every
// pool. Single-threaded clients check the server only when they use it, and at most once per
// heartbeat period.
//
// Thread-safety: a Client is safe for concurrent use (its client sets are made under a lock, each
// set hands out and takes back clients under its own, and each call has a client of its own).
// Bson values and the owned handles belong to one thread at a time. Close waits for no call: a
// client in flight is destroyed when it is given back.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev/util/err.h"

namespace tev::db::mongo {

template <class T, void (*Destroy)(T*)>
struct Destroyer {
  void operator()(T* p) const {
    if (p) Destroy(p);
  }
};
template <class T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, Destroyer<T, Destroy>>;

using CollectionPtr = Owned<mongoc_collection_t, mongoc_collection_destroy>;
using DatabasePtr = Owned<mongoc_database_t, mongoc_database_destroy>;
using CursorPtr = Owned<mongoc_cursor_t, mongoc_cursor_destroy>;
using BulkPtr = Owned<mongoc_bulk_operation_t, mongoc_bulk_operation_destroy>;
using BucketPtr = Owned<mongoc_gridfs_bucket_t, mongoc_gridfs_bucket_destroy>;
using StreamPtr = Owned<mongoc_stream_t, mongoc_stream_destroy>;
using UriPtr = Owned<mongoc_uri_t, mongoc_uri_destroy>;

// An owned BSON document (a bson_t kept inline, moved by stealing its buffer).
class Bson {
 public:
  Bson() { bson_init(&b_); }
  ~Bson() { bson_destroy(&b_); }
  Bson(const Bson& o) { bson_copy_to(&o.b_, &b_); }
  Bson(Bson&& o) noexcept {
    bson_steal(&b_, &o.b_);
    bson_init(&o.b_);
  }
  Bson& operator=(Bson o) noexcept {
    bson_destroy(&b_);
    bson_steal(&b_, &o.b_);
    bson_init(&o.b_);
    return *this;
  }
  // A copy of a document given as bytes; fails on bytes that are not one BSON document.
  static Result<Bson> FromBytes(std::string_view bytes);
  static Bson Copy(const bson_t* doc);

  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(bson_get_data(&b_)), static_cast<std::size_t>(b_.len)};
  }
  // Canonical extended JSON, for tests and messages.
  std::string CanonicalJSON() const;

 private:
  bson_t b_;
};

// The text of a libmongoc error with any "scheme://user:password@" part redacted.
std::string Redact(std::string_view text);
Err ErrorOf(const bson_error_t& error);

using Millis = std::chrono::milliseconds;
inline constexpr Millis kNoDeadline{0};

class ClientSet;

// A client taken from a Client for one call, given back on destruction.
class PooledClient {
 public:
  PooledClient(std::shared_ptr<ClientSet> set, mongoc_client_t* client) : set_(std::move(set)), client_(client) {}
  PooledClient(PooledClient&& o) noexcept : set_(std::move(o.set_)), client_(std::exchange(o.client_, nullptr)) {}
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  PooledClient& operator=(PooledClient&&) = delete;
  ~PooledClient();
  mongoc_client_t* get() const { return client_; }
  DatabasePtr Database(const std::string& name) const {
    return DatabasePtr(mongoc_client_get_database(client_, name.c_str()));
  }
  CollectionPtr Collection(const std::string& db, const std::string& name) const {
    return CollectionPtr(mongoc_client_get_collection(client_, db.c_str(), name.c_str()));
  }

 private:
  std::shared_ptr<ClientSet> set_;
  mongoc_client_t* client_;
};

struct ConnectOptions {
  std::string url;  // "host:port", no scheme
  std::string username;  // empty: no authentication
  std::string password;
};

class Client {
 public:
  // Builds the connection ("mongodb://" + url, direct connection, credentials with the
  // authentication database "admin") and pings the primary under pingDeadline. Errors: the URI's,
  // or "failed pinging mongodb: %v".
  static Result<std::shared_ptr<Client>> Connect(const ConnectOptions& options, Millis pingDeadline);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A client for one call under `deadline` (kNoDeadline: libmongoc's defaults).
  Result<PooledClient> Acquire(Millis deadline);
  // Runs f(mongoc_collection_t*) on db.name with a client under `deadline`; f's result, or the
  // error of taking the client.
  template <class F>
  auto WithCollection(const std::string& db, const std::string& name, Millis deadline, F&& f)
      -> decltype(f(static_cast<mongoc_collection_t*>(nullptr))) {
    auto client = Acquire(deadline);
    if (!client) return std::unexpected(client.error());
    auto coll = client->Collection(db, name);
    return f(coll.get());
  }
  Result<void> Ping(Millis deadline);
  // Runs a command on a database; the deadline also goes to the server as maxTimeMS.
  Result<Bson> Command(const std::string& db, const Bson& command, Millis deadline);
  Result<void> DropDatabase(const std::string& db, Millis deadline);
  // Drops every idle client; later calls fail with "mongodb client is disconnected".
  Result<void> Close();

 private:
  explicit Client(UriPtr uri) : uri_(std::move(uri)) {}
  Result<std::shared_ptr<ClientSet>> SetFor(Millis deadline);

  const UriPtr uri_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::int64_t, std::shared_ptr<ClientSet>> sets_;  // by deadline in ms
};
using ClientPtr = std::shared_ptr<Client>;

// Adds {"maxTimeMS": deadline} to options when a deadline is set.
void AppendMaxTime(Bson& opts, Millis deadline);

// Runs a command on a database with a client already taken; the deadline also goes to the server
// as maxTimeMS.
Result<Bson> RunCommand(const PooledClient& client, const std::string& db, const Bson& command, Millis deadline);

// Inserts every document with one request (none: nothing sent).
Result<void> InsertMany(mongoc_collection_t* coll, const std::vector<Bson>& docs);

// The specifications of the collections called name in db; more than one fails with "expected 1
// or 0 results from listCollections, got %v".
Result<std::vector<Bson>> ListCollections(const PooledClient& client, const std::string& db, const std::string& name,
                                          Millis deadline);

// Drops a collection; one that is not there counts as dropped.
Result<void> DropCollection(const PooledClient& client, const std::string& db, const std::string& name);

}  // namespace tev::db::mongo
