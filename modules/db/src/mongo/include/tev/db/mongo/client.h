// The thin layer over libmongoc/libbson that the MongoDB document and time-series providers share:
// owned handles, a connection with one client pool per deadline, and error texts from which
// credentials are removed.
//
// Deadlines: libmongoc fixes socket and server-selection timeouts per pool, so a Client keeps one
// pool per deadline it was asked for (created on first use); a call under a deadline takes its
// client from that pool, and commands also carry the deadline as maxTimeMS.
//
// Thread-safety: a Client is safe for concurrent use (its pools are made under a lock and each
// call takes a client of its own). Bson values and the owned handles belong to one thread at a
// time. Close waits for no call: a call in flight keeps its pool alive until it returns.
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

class Client;

// A client taken from one of the pools of a Client, given back on destruction.
class PooledClient {
 public:
  PooledClient(std::shared_ptr<mongoc_client_pool_t> pool, mongoc_client_t* client)
      : pool_(std::move(pool)), client_(client) {}
  PooledClient(PooledClient&& o) noexcept : pool_(std::move(o.pool_)), client_(std::exchange(o.client_, nullptr)) {}
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  PooledClient& operator=(PooledClient&&) = delete;
  ~PooledClient() {
    if (client_) mongoc_client_pool_push(pool_.get(), client_);
  }
  mongoc_client_t* get() const { return client_; }
  DatabasePtr Database(const std::string& name) const {
    return DatabasePtr(mongoc_client_get_database(client_, name.c_str()));
  }
  CollectionPtr Collection(const std::string& db, const std::string& name) const {
    return CollectionPtr(mongoc_client_get_collection(client_, db.c_str(), name.c_str()));
  }

 private:
  std::shared_ptr<mongoc_client_pool_t> pool_;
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

  // A client for one call under `deadline` (kNoDeadline: the client's own defaults).
  Result<PooledClient> Acquire(Millis deadline);
  Result<void> Ping(Millis deadline);
  // Runs a command on a database; the deadline also goes to the server as maxTimeMS.
  Result<Bson> Command(const std::string& db, const Bson& command, Millis deadline);
  Result<void> DropDatabase(const std::string& db, Millis deadline);
  // Drops every pool; later calls fail with "mongodb client is disconnected".
  Result<void> Close();

 private:
  explicit Client(UriPtr uri) : uri_(std::move(uri)) {}
  Result<std::shared_ptr<mongoc_client_pool_t>> PoolFor(Millis deadline);

  const UriPtr uri_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::int64_t, std::shared_ptr<mongoc_client_pool_t>> pools_;  // by deadline in ms
};
using ClientPtr = std::shared_ptr<Client>;

// Adds {"maxTimeMS": deadline} to options when a deadline is set.
void AppendMaxTime(Bson& opts, Millis deadline);

// Inserts every document with one request (none: nothing sent).
Result<void> InsertMany(mongoc_collection_t* coll, const std::vector<Bson>& docs);

// The specifications of the collections called name in db; more than one fails with "expected 1
// or 0 results from listCollections, got %v".
Result<std::vector<Bson>> ListCollections(const PooledClient& client, const std::string& db, const std::string& name,
                                          Millis deadline);

// Drops a collection; one that is not there counts as dropped.
Result<void> DropCollection(const PooledClient& client, const std::string& db, const std::string& name);

}  // namespace tev::db::mongo
