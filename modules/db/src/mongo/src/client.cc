/*
 * Opens MongoDB connections and lends out libmongoc clients, one per call, with helpers for the
 * commands built on them. Connect prepares the URI and pings; each later call goes through
 * Acquire, which finds or creates the ClientSet of its deadline and takes an idle client or makes
 * a new one. The PooledClient holding it shares ownership of the set and gives the client back
 * when destroyed. Closing marks the sets closed, so clients still out are destroyed on return.
 * Errors from libmongoc pass through ErrorOf, which strips credentials from their text.
 */
#include "tev/db/mongo/client.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace tev::db::mongo {
namespace {

// libmongoc's own messages carry no credentials we set, but a URI text may; anything worse than a
// warning reaches stderr redacted, the chatter below it is dropped.
void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // Less severe levels have higher numbers in libmongoc.
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  if (message && std::string_view(message).starts_with("Falling back to malloc for counters")) return;
  std::fprintf(stderr, "mongoc %s: %s\n", domain ? domain : "", Redact(message ? message : "").c_str());
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The handler first: mongoc_init itself may log. Its shared-memory counters are never read
    // here, and a private /dev/shm makes it fall back to memory with a warning on stderr.
    mongoc_log_set_handler(LogHandler, nullptr);
    ::setenv("MONGOC_DISABLE_SHM", "1", 0);
    mongoc_init();
  });
}

}  // namespace

std::string Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    const std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != ' ' && text[end] != '@' &&
           text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    out.append(text.substr(pos, start - pos));
    if (end < text.size() && text[end] == '@') {
      // The password itself may hold '@'; the host part follows the last '@' of the authority.
      std::size_t at = end;
      for (std::size_t i = end; i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != ' '; ++i) {
        if (text[i] == '@') at = i;
      }
      out += "<redacted>";
      // Resuming at the '@' itself keeps it and the host in the output.
      pos = at;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

Err ErrorOf(const bson_error_t& error) { return Err(Redact(error.message)); }

Result<Bson> Bson::FromBytes(std::string_view bytes) {
  // The view only borrows the caller's bytes, hence the Copy at the end, which gives the result a
  // buffer of its own.
  bson_t view;
  if (!bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
    return Fail("not a BSON document");
  }
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &view)) return Fail("not a BSON document");
  return Copy(&view);
}

Bson Bson::Copy(const bson_t* doc) {
  Bson out;
  // bson_copy_to initialises its destination, so the empty document made by the constructor is
  // released first.
  bson_destroy(out.get());
  bson_copy_to(doc, out.get());
  return out;
}

std::string Bson::CanonicalJSON() const {
  std::size_t len = 0;
  char* text = bson_as_canonical_extended_json(&b_, &len);
  if (!text) return "";
  std::string out(text, len);
  bson_free(text);
  return out;
}

void AppendMaxTime(Bson& opts, Millis deadline) {
  if (deadline > kNoDeadline) BSON_APPEND_INT64(opts.get(), "maxTimeMS", deadline.count());
}

Result<void> InsertMany(mongoc_collection_t* coll, const std::vector<Bson>& docs) {
  if (docs.empty()) return {};
  // A vector of pointers to the over-aligned bson_t would lose its alignment attribute.
  std::vector<const void*> ptrs;
  ptrs.reserve(docs.size());
  // The pointers borrow from docs, which must stay unchanged until the insert returns.
  for (const auto& d : docs) ptrs.push_back(d.get());
  bson_error_t error;
  if (!mongoc_collection_insert_many(coll, reinterpret_cast<const bson_t**>(ptrs.data()), ptrs.size(), nullptr,
                                     nullptr, &error)) {
    return std::unexpected(ErrorOf(error));
  }
  return {};
}

Result<std::vector<Bson>> ListCollections(const PooledClient& client, const std::string& db, const std::string& name,
                                          Millis deadline) {
  auto database = client.Database(db);
  Bson opts;
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "filter", &filter);
  bson_append_utf8(&filter, "name", -1, name.data(), static_cast<int>(name.size()));
  bson_append_document_end(opts.get(), &filter);
  AppendMaxTime(opts, deadline);
  CursorPtr cursor(mongoc_database_find_collections_with_opts(database.get(), opts.get()));
  std::vector<Bson> specs;
  // The cursor owns doc and may reuse it on the next step, so each specification is copied.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) specs.push_back(Bson::Copy(doc));
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on failure; only this check tells a short
  // list from a complete one.
  if (mongoc_cursor_error(cursor.get(), &error)) return std::unexpected(ErrorOf(error));
  if (specs.size() > 1) return Fail(fmt::format("expected 1 or 0 results from listCollections, got {}", specs.size()));
  return specs;
}

Result<void> DropCollection(const PooledClient& client, const std::string& db, const std::string& name) {
  constexpr std::uint32_t kNamespaceNotFound = 26;
  auto coll = client.Collection(db, name);
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(coll.get(), nullptr, &error) && error.code != kNamespaceNotFound) {
    return std::unexpected(ErrorOf(error));
  }
  return {};
}

Result<std::shared_ptr<Client>> Client::Connect(const ConnectOptions& options, Millis pingDeadline) {
  InitOnce();
  bson_error_t error;
  const std::string text = "mongodb://" + options.url;
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!uri) return Fail(ErrorOf(error));
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, true);
  // The setters take the raw values, so a password containing '@' or ':' needs no percent-encoding
  // as it would in the URI text.
  if (!options.username.empty()) {
    if (!mongoc_uri_set_username(uri.get(), options.username.c_str()) ||
        !mongoc_uri_set_password(uri.get(), options.password.c_str()) ||
        !mongoc_uri_set_auth_source(uri.get(), "admin")) {
      return Fail("invalid mongodb credentials: user name and password must be UTF-8");
    }
  }
  // The constructor is private, which rules out make_shared. Nothing has been sent yet; the ping
  // makes the first client.
  std::shared_ptr<Client> client(new Client(std::move(uri)));
  if (auto r = client->Ping(pingDeadline); !r) {
    (void)client->Close();
    return Fail(fmt::format("failed pinging mongodb: {}", r.error().message()));
  }
  return client;
}

// The idle clients made with one URI (one deadline). Shared with the PooledClients taken from it,
// so a client given back after Close is destroyed rather than kept.
class ClientSet {
 public:
  explicit ClientSet(UriPtr uri) : uri_(std::move(uri)) {}
  ClientSet(const ClientSet&) = delete;
  ClientSet& operator=(const ClientSet&) = delete;
  ~ClientSet() { Close(); }

  // The lock covers only the idle list, so making a client doesn't hold up other callers. If Close
  // runs in between, the new client still serves its call and Give then destroys it.
  Result<mongoc_client_t*> Take() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("mongodb client is disconnected");
      if (!idle_.empty()) {
        mongoc_client_t* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    bson_error_t error;
    mongoc_client_t* c = mongoc_client_new_from_uri_with_error(uri_.get(), &error);
    if (!c) return Fail(ErrorOf(error));
    // With this version server errors arrive in a domain of their own, carrying the server's code.
    mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
    return c;
  }

  void Give(mongoc_client_t* c) {
    {
      std::lock_guard lock(mu_);
      // If 20 calls overlap and all return to an empty list, 16 clients are kept and 4 destroyed.
      if (!closed_ && idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    mongoc_client_destroy(c);
  }

  void Close() {
    std::vector<mongoc_client_t*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Swapping the list out lets the clients be destroyed without holding the lock, and makes a
      // second Close harmless.
      idle.swap(idle_);
    }
    for (mongoc_client_t* c : idle) mongoc_client_destroy(c);
  }

 private:
  // More concurrent calls than this make clients that last one call.
  static constexpr std::size_t kMaxIdle = 16;

  const UriPtr uri_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<mongoc_client_t*> idle_;  // guarded by mu_
};

PooledClient::~PooledClient() {
  // A moved-from PooledClient holds null, so each client is given back once. The set_ member is
  // released after this body, so the set is still alive here.
  if (client_) set_->Give(client_);
}

Result<std::shared_ptr<ClientSet>> Client::SetFor(Millis deadline) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("mongodb client is disconnected");
  // A deadline seen for the first time inserts a null pointer; set refers to that map slot and is
  // filled in below, under the same lock.
  auto& set = sets_[deadline.count()];
  if (set) return set;
  // Timeouts go on a copy, so those of one deadline don't reach the URI the other sets start from.
  // A deadline of 1500 ms sets all three to 1500.
  UriPtr uri(mongoc_uri_copy(uri_.get()));
  if (deadline > kNoDeadline) {
    const auto ms = static_cast<std::int32_t>(deadline.count());
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, ms);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms);
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, ms);
  }
  set = std::make_shared<ClientSet>(std::move(uri));
  return set;
}

Result<PooledClient> Client::Acquire(Millis deadline) {
  auto set = SetFor(deadline);
  if (!set) return std::unexpected(set.error());
  // mu_ is free again by now; if Close comes in between, Take fails with the same message as
  // SetFor.
  auto c = (*set)->Take();
  if (!c) return std::unexpected(c.error());
  return PooledClient(std::move(*set), *c);
}

Result<Bson> RunCommand(const PooledClient& client, const std::string& db, const Bson& command, Millis deadline) {
  Bson opts;
  AppendMaxTime(opts, deadline);
  Bson reply;
  bson_error_t error;
  // The command call initialises reply itself, on failure too, so the empty document is released
  // first and the Bson destructor frees whatever was put there.
  bson_destroy(reply.get());
  const bool ok = mongoc_client_command_with_opts(client.get(), db.c_str(), command.get(), nullptr, opts.get(),
                                                  reply.get(), &error);
  if (!ok) return Fail(ErrorOf(error));
  return reply;
}

Result<Bson> Client::Command(const std::string& db, const Bson& command, Millis deadline) {
  auto client = Acquire(deadline);
  if (!client) return std::unexpected(client.error());
  return RunCommand(*client, db, command, deadline);
}

Result<void> Client::Ping(Millis deadline) {
  Bson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  auto r = Command("admin", ping, deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Client::DropDatabase(const std::string& db, Millis deadline) {
  auto client = Acquire(deadline);
  if (!client) return std::unexpected(client.error());
  // Declared after client, so the database handle is destroyed before the client goes back to its
  // set.
  auto database = client->Database(db);
  bson_error_t error;
  if (!mongoc_database_drop_with_opts(database.get(), nullptr, &error)) return std::unexpected(ErrorOf(error));
  return {};
}

Result<void> Client::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Each set's lock is taken while mu_ is held. ClientSet never calls back into Client, so the
  // order can't be reversed.
  for (auto& [ms, set] : sets_) set->Close();
  sets_.clear();
  return {};
}

}  // namespace tev::db::mongo
