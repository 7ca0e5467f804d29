// Documents per second added to and found in a file-store collection of 1,000 records, and adds
// and finds by id at 1k, 10k and 100k records. Every add replaces the whole collection file
// (written, flushed, renamed), so adds measure the disk as much as the code: the closing lines
// print each add against the floor, a write, fsync and rename of a file of the same size in the
// same directory (medians of interleaved repetitions). Finds run in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ratio_reporter.h"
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

// A fresh store with one collection of n records; removed at the end.
class Store {
 public:
  explicit Store(int n = kRecords) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bench-docdb-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    (void)registry_.InitFromDBConf({.DBType = "filedb", .DBName = "bench", .Url = root_.string()});
    auto db = registry_.InitDatabase("bench", false);
    coll_.emplace(*db->FindOrCreateCollection<Record>("hosts", std::nullopt));
    std::vector<Record> records;
    for (int i = 0; i < n; ++i) records.push_back(MakeRecord(i));
    (void)coll_->AddRecords(records);
  }
  std::filesystem::path file() const { return root_ / "bench" / "hosts.db"; }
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
  Store store(static_cast<int>(state.range(0)));
  int id = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto r = store.coll().AddRecord(MakeRecord(id++));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["final_records"] = id;
}

// The floor of an add: the same bytes as the collection file of n records written to a new file
// beside it, flushed and renamed over the old one; with syncDir, the directory is flushed after
// the rename as the store does, so that the rename itself survives a crash.
void PlainFileReplace(benchmark::State& state, bool syncDir) {
  Store store(static_cast<int>(state.range(0)));
  std::string bytes(std::filesystem::file_size(store.file()), 'x');
  const std::string target = (store.file().parent_path() / "plain.db").string();
  const std::string tmp = target + ".tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    bool ok = fd >= 0;
    for (std::size_t off = 0; ok && off < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      ok = n > 0;
      off += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (ok && syncDir) {
      const int dir = ::open(store.file().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = dir >= 0 && ::fsync(dir) == 0;
      if (dir >= 0) ::close(dir);
    }
    if (!ok) state.SkipWithError("write, fsync or rename failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
void BM_PlainFileReplace(benchmark::State& state) { PlainFileReplace(state, false); }
void BM_PlainFileReplaceSyncDir(benchmark::State& state) { PlainFileReplace(state, true); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(0.5)->Repetitions(3)->UseRealTime();
}
BENCHMARK(BM_AddRecord)->Apply(Sizes);
BENCHMARK(BM_PlainFileReplace)->Apply(Sizes);
BENCHMARK(BM_PlainFileReplaceSyncDir)->Apply(Sizes);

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

// One record found by its id, scanning all n.
void BM_FindRecordById(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Store store(n);
  int id = 0;
  for (auto _ : state) {
    const std::string query = R"({"id":)" + std::to_string(id++ % n) + "}";
    auto r = store.coll().FindRecord(query, {});
    if (!r.found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRecordById)->Apply(Sizes);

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

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv);
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* n : {"1000", "10000", "100000"}) {
    const std::string what = std::string("add at ") + n + " records (goal at most 2)";
    reporter.PrintTimeRatio(what.c_str(), "add", std::string("BM_AddRecord/") + n, "write+fsync+rename",
                            std::string("BM_PlainFileReplace/") + n);
    reporter.PrintTimeRatio(what.c_str(), "add", std::string("BM_AddRecord/") + n,
                            "write+fsync+rename+fsync of the directory",
                            std::string("BM_PlainFileReplaceSyncDir/") + n);
  }
  for (const char* n : {"1000", "10000", "100000"}) {
    std::printf("at %s records: adds %.0f/s, finds by id %.0f/s (load %s)\n", n,
                reporter.MedianRate(std::string("BM_AddRecord/") + n),
                reporter.MedianRate(std::string("BM_FindRecordById/") + n), tev::bench::LoadAverage().c_str());
  }
  benchmark::Shutdown();
  return 0;
}
