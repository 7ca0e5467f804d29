// Documents per second added to and found in a file-store collection of 1,000 records.
// Every add replaces the whole collection file (written, flushed, renamed), so adds measure the
// disk as much as the code; finds run in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tev/db/docdb/docdb.h"

namespace {

using tev::db::docdb::Collection;
using tev::db::docdb::Record;

constexpr int kRecords = 1000;

nlohmann::json MakeRecord(int id) {
  return {{"id", id},
          {"name", "host-" + std::to_string(id)},
          {"group", "g" + std::to_string(id % 10)},
          {"tags", {"linux", id % 2 ? "odd" : "even"}},
          {"load", id * 0.25},
          {"meta", {{"rack", id % 40}, {"zone", "eu-1"}}}};
}

// A fresh store with one collection of kRecords records; removed at the end.
class Store {
 public:
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-docdb-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    (void)registry_.InitFromDBConf({.DBType = "filedb", .DBName = "bench", .Url = root_.string()});
    auto db = registry_.InitDatabase("bench", false);
    coll_.emplace(*db->FindOrCreateCollection<Record>("hosts", std::nullopt));
    std::vector<Record> records;
    for (int i = 0; i < kRecords; ++i) records.push_back(MakeRecord(i));
    (void)coll_->AddRecords(records);
  }
  ~Store() {
    coll_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const Collection<Record>& coll() const { return *coll_; }

 private:
  std::filesystem::path root_;
  tev::db::docdb::Registry registry_;
  std::optional<Collection<Record>> coll_;
};

void BM_AddRecord(benchmark::State& state) {
  Store store;
  int id = kRecords;
  for (auto _ : state) {
    auto r = store.coll().AddRecord(MakeRecord(id++));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["final_records"] = id;
}
BENCHMARK(BM_AddRecord)->Unit(benchmark::kMicrosecond);

// 100 records per call: one file replacement for the whole batch.
void BM_AddRecordsBatch100(benchmark::State& state) {
  Store store;
  int id = kRecords;
  for (auto _ : state) {
    std::vector<Record> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(MakeRecord(id++));
    auto r = store.coll().AddRecords(batch);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AddRecordsBatch100)->Unit(benchmark::kMicrosecond);

// One record found by its id, scanning all 1,000.
void BM_FindRecordById(benchmark::State& state) {
  Store store;
  int id = 0;
  for (auto _ : state) {
    const std::string query = R"({"id":)" + std::to_string(id++ % kRecords) + "}";
    auto r = store.coll().FindRecord(query, {});
    if (!r.found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRecordById)->Unit(benchmark::kMicrosecond);

// 100 records of one group, with a nested-path condition and an array condition.
void BM_FindRecordsByGroup(benchmark::State& state) {
  Store store;
  int g = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::string query = R"({"group":"g)" + std::to_string(g++ % 10) + R"(","meta.zone":"eu-1","tags":"linux"})";
    auto r = store.coll().FindRecords(query, -1, 0, "", {});
    found += r ? r->size() : 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(found));
}
BENCHMARK(BM_FindRecordsByGroup)->Unit(benchmark::kMicrosecond);

// Every record, decoded.
void BM_ListAllRecord(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    auto r = store.coll().ListAllRecord();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_ListAllRecord)->Unit(benchmark::kMicrosecond);

// One record by a regular expression over its name.
void BM_FindRecordWithRegex(benchmark::State& state) {
  Store store;
  int id = 0;
  for (auto _ : state) {
    const std::string query = R"({"name":"^host-)" + std::to_string(id++ % kRecords) + R"($"})";
    auto r = store.coll().FindRecordWithRegex(query, {});
    if (!r.found) state.SkipWithError("not found");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRecordWithRegex)->Unit(benchmark::kMicrosecond);

// A sorted page of 20 out of all records.
void BM_FindSortedPage(benchmark::State& state) {
  Store store;
  tev::db::docdb::Sorting sorting;
  sorting.Descending("load").Ascending("name");
  const std::string text = sorting.Build();
  for (auto _ : state) {
    auto r = store.coll().FindRecords(R"({"tags":"linux"})", 3, 20, text, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_FindSortedPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
