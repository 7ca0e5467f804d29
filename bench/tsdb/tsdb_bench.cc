// File time-series store: points written per second (batches of points with 4 fields and 2 tags)
// and the latency of queries over one hour of data.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "tev/db/tsdb/tsfiledb.h"

namespace {

using namespace tev::db::tsdb;
namespace fs = std::filesystem;

// "Now" stays far ahead of the generated times so no point is in the future.
class FixedClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint::FromUnixMilli(4102444800000, Zone::UTC()); }  // 2100-01-01
  Zone LocalZone() const override { return Zone::UTC(); }
};

constexpr std::int64_t kStartMs = 1710493620000;  // 2024-03-15T09:07:00Z
// Host and region both derive from the same index, and 10 is a multiple of 2, so each host always
// has the same region (even hosts r0, odd hosts r1). The data therefore holds 10 tag combinations,
// not 20.
constexpr int kHosts = 10;
constexpr int kRegions = 2;

struct Store {
  fs::path root;
  std::shared_ptr<TsFileDBProvider> provider;
  std::shared_ptr<TsFileDBCollectionHandle> coll;

  explicit Store(const std::string& name) {
    // The process id keeps concurrent runs apart, and the name separates stores within one run.
    // Whatever an earlier run left under the same path is deleted before the provider opens it.
    root = fs::temp_directory_path() / ("tev-tsdb-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root);
    tev::db::DBConf conf{tev::db::kTsFileDB, "bench", root.string(), "", "", "", ""};
    provider = *NewTsFileDBProvider(conf, std::make_shared<FixedClock>());
    auto db = *provider->ConnectDB("bench", false);
    coll = std::static_pointer_cast<TsFileDBCollectionHandle>(*db->createCollection("cpu", nullptr, false));
  }
  ~Store() {
    // Order matters: the collection handle is dropped first, then the provider disconnects, and
    // only then are the files beneath them deleted.
    coll.reset();
    (void)provider->DisConnectDB(false);
    fs::remove_all(root);
  }
};

// Point i of the stream: host and region cycle, four fields, one millisecond apart.
Point MakePoint(std::int64_t i) {
  Point p = NewPoint();
  p.AddTag("host", "h" + std::to_string(i % kHosts));
  p.AddTag("region", "r" + std::to_string(i % kRegions));
  p.AddField("usage_user", 0.5 + static_cast<double>(i % 100));
  // The cast keeps this an integer field beside the floating-point ones, so both kinds of value
  // are written.
  p.AddField("usage_system", static_cast<std::int64_t>(i % 1000));
  p.AddField("load", 1.25);
  p.AddField("procs", static_cast<std::int64_t>(200 + i % 7));
  p.SetTime(TimePoint::FromUnixMilli(kStartMs + i, Zone::UTC()));
  return p;
}

void BM_WritePoints(benchmark::State& state) {
  const auto batch = static_cast<std::int64_t>(state.range(0));
  Store store("write");
  std::vector<Point> points;
  for (std::int64_t i = 0; i < batch; ++i) points.push_back(MakePoint(i));
  std::int64_t next = 0;
  for (auto _ : state) {
    // Only the times change between iterations; tags and fields stay as built. Since next is never
    // reset, no time repeats: with a batch of 100, the second iteration covers kStartMs + 100 to
    // kStartMs + 199. This restamping is part of the measured time.
    for (auto& p : points) p.SetTime(TimePoint::FromUnixMilli(kStartMs + next++, Zone::UTC()));
    auto r = store.coll->addDataPoints(points, false);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(next);
  state.counters["points_per_second"] = benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
}
// Wall-clock time is the basis of the rates, so time spent waiting on the disk counts too.
BENCHMARK(BM_WritePoints)->Arg(1)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One hour of data: every host writes one point per second (36,000 points, 144,000 records).
Store& HourStore() {
  // Built on the first call and shared by all query benchmarks, which call this before their
  // timing loops so that loading is not measured.
  static Store* store = [] {
    auto* s = new Store("hour");
    std::vector<Point> batch;
    for (std::int64_t sec = 0; sec < 3600; ++sec) {
      for (int h = 0; h < kHosts; ++h) {
        Point p = MakePoint(h);
        // The host number is added as milliseconds, so no two points share a time: second 2 of
        // host 3 lies at kStartMs + 2003.
        p.SetTime(TimePoint::FromUnixMilli(kStartMs + sec * 1000 + h, Zone::UTC()));
        batch.push_back(std::move(p));
      }
      // Ten points arrive per second of data, so a flush happens every 500 seconds. Seven flushes
      // cover 35,000 points, and the call after the loop writes the last 1,000.
      if (batch.size() >= 5000) {
        (void)s->coll->addDataPoints(batch, false);
        batch.clear();
      }
    }
    (void)s->coll->addDataPoints(batch, false);
    return s;
  }();
  return *store;
}

Query HourQuery() {
  Query q = NewQuery();
  q.SetStart(TimePoint::FromUnixMilli(kStartMs, Zone::UTC()));
  // The last point lies at kStartMs + 3,599,009, before this stop, so the range covers the whole
  // data set.
  q.SetStop(TimePoint::FromUnixMilli(kStartMs + 3600 * 1000, Zone::UTC()));
  return q;
}

void BM_QueryHourOneSeriesOneField(benchmark::State& state) {
  Store& store = HourStore();
  Query q = HourQuery();
  q.SetField("usage_user");
  (void)q.AddTag("host", "h3");
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = store.coll->findDataPoints(q, false);
    // The host filter leaves a single series, so the first one holds the whole answer: 3,600
    // values, one per second.
    n = r->Results.at("usage_user").begin()->second.Values.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_QueryHourOneSeriesOneField)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryHourAllSeriesOneField(benchmark::State& state) {
  Store& store = HourStore();
  Query q = HourQuery();
  q.SetField("load");
  for (auto _ : state) benchmark::DoNotOptimize(store.coll->findDataPoints(q, false));
}
BENCHMARK(BM_QueryHourAllSeriesOneField)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryLastTenMinutesAllFields(benchmark::State& state) {
  Store& store = HourStore();
  Query q = NewQuery();
  // Skips the first 50 minutes, leaving 600 points of host h3.
  q.SetStart(TimePoint::FromUnixMilli(kStartMs + 50 * 60 * 1000, Zone::UTC()));
  q.SetStop(TimePoint::FromUnixMilli(kStartMs + 3600 * 1000, Zone::UTC()));
  (void)q.AddTag("host", "h3");
  for (auto _ : state) benchmark::DoNotOptimize(store.coll->findDataPoints(q, false));
}
BENCHMARK(BM_QueryLastTenMinutesAllFields)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CountHour(benchmark::State& state) {
  Store& store = HourStore();
  Query q = HourQuery();
  q.SetField("procs");
  std::uint64_t n = 0;
  for (auto _ : state) n = *store.coll->countDataPoints(q, false);
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_CountHour)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
