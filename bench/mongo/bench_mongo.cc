// Documents added and found per second through the MongoDB document provider, against the same
// operations made directly with libmongoc on the same server in the same run. The server is the
// one TEV_TEST_MONGODB_URL names, else the wire test server (TEV_TEST_MONGO_WIRE_URL); without
// either every benchmark is skipped.
//   source scripts/test-servers.sh; start_test_servers; build/bench/mongo/bench_mongo; stop_test_servers
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "testserver.h"
#include "tev/db/docdb/docdb.h"
#include "tev/db/docdb/mongodb.h"

namespace {

namespace docdb = tev::db::docdb;
namespace mt = tev::db::mongo::testing;
using Json = nlohmann::json;

// Seeded ids run from 0 to 999. The add benchmarks continue from 1000, and the find benchmarks
// wrap their ids into the seeded range.
constexpr int kRecords = 1000;

// Every field follows from the id, so id 1013 gives name host-1013, group g3, load 253.25 and rack
// 13. MakeDocument must stay in step with this, or the two sides would store different data.
Json MakeRecord(int id) {
  return {{"id", id}, {"name", "host-" + std::to_string(id)}, {"group", "g" + std::to_string(id % 10)},
          {"load", id * 0.25}, {"meta", {{"rack", id % 40}, {"zone", "eu-1"}}}};
}

// The same record as a libmongoc user would build it.
bson_t* MakeDocument(int id) {
  // Named strings, because BCON_NEW takes bare char pointers that must stay valid until it has
  // copied the text.
  const std::string name = "host-" + std::to_string(id);
  const std::string group = "g" + std::to_string(id % 10);
  // Every number goes in as a double, the id included. The caller owns the result and frees it
  // with bson_destroy.
  return BCON_NEW("id", BCON_DOUBLE(id), "name", BCON_UTF8(name.c_str()), "group", BCON_UTF8(group.c_str()),
                  "load", BCON_DOUBLE(id * 0.25), "meta", "{", "rack", BCON_DOUBLE(id % 40), "zone", BCON_UTF8("eu-1"),
                  "}");
}

std::optional<mt::TestServer> Server(std::string& why) {
  if (auto real = mt::ServerFromEnv(mt::kRealVar, why)) return real;
  return mt::ServerFromEnv(mt::kWireVar, why);
}

// A fresh database with one collection of kRecords records, through the provider.
class ProviderStore {
 public:
  // A failed step leaves its message in error_ and ends the setup without throwing, so the
  // destructor still runs. Check error() before using coll().
  explicit ProviderStore(const mt::TestServer& s) : server_(s) {
    registry_.RegisterProviderInit(tev::db::kMongoDB, mt::WithCredentialsOf(s, docdb::InitMongo));
    name_ = mt::UniqueName("benchdoc");
    (void)registry_.InitFromDBConf(
        {.DBType = "mongodb", .DBName = name_, .Url = s.url, .Username = "tev", .Password = "unused"});
    auto db = registry_.InitDatabase(name_, true);
    if (!db) {
      error_ = db.error().message();
      return;
    }
    // Kept before the collection is made, so a failure further on still lets the destructor drop
    // the database.
    db_ = *db;
    // The index on id matches the one DirectStore creates; without it on both sides the finds
    // would not be comparable.
    auto coll = db_->FindOrCreateCollection<Json>("hosts", docdb::CollOptions{.Indexes = {{"id", {}}}});
    if (!coll) {
      error_ = coll.error().message();
      return;
    }
    coll_ = *coll;
    std::vector<Json> records;
    for (int i = 0; i < kRecords; ++i) records.push_back(MakeRecord(i));
    if (auto r = coll_->AddRecords(records); !r) error_ = r.error().message();
  }
  ~ProviderStore() {
    if (!db_) return;
    // The drop goes through a second provider connection, opened with the server's own credentials
    // and closed again right after. If it can't be opened, only the drop is skipped and db_ is
    // still destroyed.
    if (auto p = docdb::InitMongo({.Url = server_.url, .Username = server_.username, .Password = server_.password},
                                  true)) {
      (void)(*p)->DropDB(name_, true);
      (void)(*p)->DisConnectDB(true);
    }
    db_->Destroy(true);
  }
  const std::string& error() const { return error_; }
  const docdb::Collection<Json>& coll() const { return *coll_; }

 private:
  mt::TestServer server_;
  docdb::Registry registry_;
  std::string name_;
  std::string error_;
  std::optional<docdb::Database> db_;
  std::optional<docdb::Collection<Json>> coll_;
};

// The same with one plain libmongoc client.
class DirectStore {
 public:
  explicit DirectStore(const mt::TestServer& s) {
    mongoc_init();
    client_ = mongoc_client_new(s.full.c_str());
    name_ = mt::UniqueName("benchdirect");
    coll_ = mongoc_client_get_collection(client_, name_.c_str(), "hosts");
    bson_t* keys = BCON_NEW("id", BCON_INT32(1));
    // BCON_DOCUMENT copies keys into the command, so both documents are destroyed separately
    // below.
    bson_t* cmd = BCON_NEW("createIndexes", BCON_UTF8("hosts"), "indexes", "[", "{", "key", BCON_DOCUMENT(keys),
                           "name", BCON_UTF8("id_1"), "}", "]");
    bson_error_t error;
    if (!mongoc_collection_write_command_with_opts(coll_, cmd, nullptr, nullptr, &error)) error_ = error.message;
    bson_destroy(cmd);
    bson_destroy(keys);
    // Stops at the first failed insert, and doesn't start at all when the index command failed, so
    // error_ keeps the first message.
    for (int i = 0; i < kRecords && error_.empty(); ++i) {
      bson_t* doc = MakeDocument(i);
      if (!mongoc_collection_insert_one(coll_, doc, nullptr, nullptr, &error)) error_ = error.message;
      bson_destroy(doc);
    }
  }
  ~DirectStore() {
    mongoc_database_t* db = mongoc_client_get_database(client_, name_.c_str());
    mongoc_database_drop_with_opts(db, nullptr, nullptr);
    mongoc_database_destroy(db);
    // The collection handle refers to the client, so it has to go first.
    mongoc_collection_destroy(coll_);
    mongoc_client_destroy(client_);
  }
  const std::string& error() const { return error_; }
  mongoc_collection_t* coll() const { return coll_; }

 private:
  mongoc_client_t* client_ = nullptr;
  mongoc_collection_t* coll_ = nullptr;
  std::string name_;
  std::string error_;
};

// Connects and seeds before the caller's timed loop, so neither counts in the figures. On null the
// benchmark is already marked as skipped and the caller must just return; a store that failed
// halfway is destroyed here, which runs its cleanup.
template <class Store>
std::unique_ptr<Store> Open(benchmark::State& state) {
  std::string why;
  auto server = Server(why);
  if (!server) {
    state.SkipWithError(("skipped: " + why).c_str());
    return nullptr;
  }
  auto store = std::make_unique<Store>(*server);
  if (!store->error().empty()) {
    state.SkipWithError(store->error().c_str());
    return nullptr;
  }
  return store;
}

void BM_AddRecord_Provider(benchmark::State& state) {
  auto store = Open<ProviderStore>(state);
  if (!store) return;
  int id = kRecords;
  for (auto _ : state) {
    // Building the record is inside the timed loop, as MakeDocument is in the direct version, so
    // both sides pay for it.
    if (auto r = store->coll().AddRecord(MakeRecord(id++)); !r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AddRecord_Direct(benchmark::State& state) {
  auto store = Open<DirectStore>(state);
  if (!store) return;
  int id = kRecords;
  for (auto _ : state) {
    bson_t* doc = MakeDocument(id++);
    bson_error_t error;
    if (!mongoc_collection_insert_one(store->coll(), doc, nullptr, nullptr, &error)) state.SkipWithError(error.message);
    bson_destroy(doc);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindRecord_Provider(benchmark::State& state) {
  auto store = Open<ProviderStore>(state);
  if (!store) return;
  int id = 0;
  for (auto _ : state) {
    // The 1001st iteration asks for id 0 again, so each query names a seeded record.
    const std::string query = "{\"id\":" + std::to_string(id++ % kRecords) + "}";
    auto found = store->coll().FindRecords(query, -1, 0, "", {});
    // Ids are unique within the seeded set, so anything but one match is an error, not a slow
    // find.
    if (!found || found->size() != 1) state.SkipWithError("find failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}

// A direct find reads the document and makes its JSON text, as the provider's callers get.
void BM_FindRecord_Direct(benchmark::State& state) {
  auto store = Open<DirectStore>(state);
  if (!store) return;
  int id = 0;
  for (auto _ : state) {
    // The filter is an int32 while the stored id is a double. MongoDB compares numbers by value
    // across types, so 5 finds 5.0.
    bson_t* filter = BCON_NEW("id", BCON_INT32(id++ % kRecords));
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(store->coll(), filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    int n = 0;
    while (mongoc_cursor_next(cursor, &doc)) {
      // The text belongs to the caller and is freed with bson_free; doc belongs to the cursor and
      // is only valid until the next call on it.
      char* text = bson_as_relaxed_extended_json(doc, nullptr);
      benchmark::DoNotOptimize(text);
      bson_free(text);
      ++n;
    }
    // mongoc_cursor_next returns false both at the end and on failure, so the error has to be
    // asked for separately.
    if (mongoc_cursor_error(cursor, nullptr) || n != 1) state.SkipWithError("find failed");
    mongoc_cursor_destroy(cursor);
    bson_destroy(filter);
  }
  state.SetItemsProcessed(state.iterations());
}

// Rates use wall-clock time, because the calling thread spends much of each operation waiting for
// the server, which CPU time would leave out.
BENCHMARK(BM_AddRecord_Provider)->UseRealTime();
BENCHMARK(BM_AddRecord_Direct)->UseRealTime();
BENCHMARK(BM_FindRecord_Provider)->UseRealTime();
BENCHMARK(BM_FindRecord_Direct)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
