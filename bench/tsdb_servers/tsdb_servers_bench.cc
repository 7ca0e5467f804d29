// The server providers against the servers' own HTTP APIs, in one run on the same server:
//  - writing the same 200,000 points (2 tags, 4 fields) in batches of 5,000 through the provider,
//    and as ready-made request bodies of the same batches posted with libcurl (line protocol, or
//    snappy remote write) — one repetition is all 200,000 points;
//  - reading one hour of one series of one field through the provider, and posting the very
//    statement (InfluxQL) or selector (PromQL) that the provider sends with the server's own query
//    request and decoding the JSON answer into a document, as any client must before it can use
//    the data (the provider makes series of it); the bare request without decoding runs too, as a
//    floor.
// Repetitions of all benchmarks run interleaved in random order, so provider and direct figures see
// the same machine load; the ratios at the end are of the medians. The query benchmarks load the
// points through the provider first if no write benchmark has yet.
// Servers come from TEV_TEST_INFLUXDB1_URL, TEV_TEST_PROMETHEUS_URL and TEV_TEST_INFLUXDB2_URL
// (with _ORG and _TOKEN), numeric loopback addresses as scripts/test-servers.sh starts them; a
// benchmark whose server is not set is skipped with the reason.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <snappy.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "tev/db/tsdb/httpclient.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/influxv2.h"
#include "tev/db/tsdb/lineprotocol.h"
#include "tev/db/tsdb/prometheus.h"
#include "tev/db/tsdb/tsdb.h"
#include "../ratio_reporter.h"

namespace {

using namespace tev::db::tsdb;

constexpr std::int64_t kPoints = 200'000;
constexpr std::int64_t kBatch = 5'000;
constexpr int kHosts = 10;
constexpr std::int64_t kHourMs = 3'600'000;

// Ten hosts, one point per host and second: 20,000 seconds of data. Prometheus accepts samples
// only near the present, so the stream ends 10 to 22 minutes ago. The start lies on a 700-second
// grid, so a later run on the same server sends the same value at every time (700 seconds are
// 7,000 points, a multiple of every cycle below); Prometheus refuses a different one.
std::int64_t StartMs() {
  static const std::int64_t start = [] {
    constexpr std::int64_t kGridMs = 700'000;
    const std::int64_t latest = SystemClock()->Now().UnixMilli() - (kPoints / kHosts) * 1000 - 600'000;
    return latest / kGridMs * kGridMs;
  }();
  return start;
}

// Hosts "h0".."h9" for the write benchmarks, "q0".."q9" for the data the queries read.
Point MakePoint(std::int64_t i, const char* hostPrefix) {
  Point p = NewPoint();
  p.AddTag("host", hostPrefix + std::to_string(i % kHosts));
  p.AddTag("region", "r" + std::to_string(i % 2));
  p.AddField("usage_user", 0.5 + static_cast<double>(i % 100));
  p.AddField("usage_system", static_cast<std::int64_t>(i % 1000));
  p.AddField("load", 1.25);
  p.AddField("procs", static_cast<std::int64_t>(200 + i % 7));
  p.SetTime(TimePoint::FromUnixMilli(StartMs() + (i / kHosts) * 1000, Zone::UTC()));
  return p;
}

std::vector<std::vector<Point>> MakeBatches(const char* hostPrefix) {
  std::vector<std::vector<Point>> out;
  for (std::int64_t i = 0; i < kPoints; i += kBatch) {
    std::vector<Point> b;
    for (std::int64_t j = i; j < i + kBatch && j < kPoints; ++j) b.push_back(MakePoint(j, hostPrefix));
    out.push_back(std::move(b));
  }
  return out;
}

// What the write benchmarks write, every repetition again.
const std::vector<std::vector<Point>>& Batches() {
  static const auto batches = MakeBatches("h");
  return batches;
}

// What the query benchmarks read: series of their own, written once, so that the writes of a
// run (Prometheus keeps every rewrite of past samples as out-of-order chunks) do not make the
// queried hour slower repetition after repetition.
const std::vector<std::vector<Point>>& QueryBatches() {
  static const auto batches = MakeBatches("q");
  return batches;
}

// The hour that ends an hour before the stream does.
Query HourQuery(const std::string& field) {
  const std::int64_t end = StartMs() + (kPoints / kHosts) * 1000 - kHourMs;
  Query q = NewQuery();
  q.SetField(field);
  (void)q.AddTag("host", std::string("q3"));
  q.SetStart(TimePoint::FromUnixMilli(end - kHourMs, Zone::UTC()));
  q.SetStop(TimePoint::FromUnixMilli(end, Zone::UTC()));
  return q;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return "";
  std::string s = v;
  if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  return s;
}

// The direct path: one libcurl handle (one kept-alive connection), bodies made beforehand.
class Direct {
 public:
  explicit Direct(std::string base) : base_(std::move(base)), curl_(curl_easy_init(), &curl_easy_cleanup) {}

  // The HTTP status, or 0 on a transport failure; the answer body is read and dropped.
  long Post(const std::string& path, const std::string& body, const std::vector<std::string>& headers) {
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
    curl_slist* l = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : headers) l = curl_slist_append(l, h.c_str());
    list.reset(l);
    const std::string url = base_ + path;
    answer_.clear();
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer_);
    if (curl_easy_perform(c) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& answer() const { return answer_; }

 private:
  static std::size_t Collect(char* d, std::size_t s, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
  }
  std::string base_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  std::string answer_;
};

// Writes every batch through the provider's collection. Making and freeing the batch copies is
// the benchmark's work, not the provider's: neither is timed.
tev::Result<void> WriteAll(const CollectionPtr& coll, const std::vector<std::vector<Point>>& batches,
                           benchmark::State* state) {
  std::vector<Point> batch;
  tev::Result<void> result;
  for (const auto& b : batches) {
    if (state) state->PauseTiming();
    batch = b;
    if (state) state->ResumeTiming();
    if (result = coll->AddDataPoints(batch); !result) break;
  }
  if (state) state->PauseTiming();
  batch = {};
  if (state) state->ResumeTiming();
  return result;
}

void WriteThrough(benchmark::State& state, const CollectionPtr& coll) {
  for (auto _ : state) {
    if (auto r = WriteAll(coll, Batches(), &state); !r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}

// The query benchmarks read the query batches, written here through the provider (not timed) unless
// the server already answers the hour in full from an earlier run: rewriting them would change no
// data, but it would slow Prometheus down run after run.
bool EnsureLoaded(benchmark::State& state, const CollectionPtr& coll, bool& loaded) {
  if (loaded) return true;
  if (auto r = coll->FindDataPoints(HourQuery("usage_user")); r) {
    std::size_t points = 0;
    for (const auto& [key, series] : r->Results["usage_user"]) points += series.Values.size();
    if (points == kHourMs / 1000 + 1) return loaded = true;
  }
  if (auto r = WriteAll(coll, QueryBatches(), nullptr); !r) {
    state.SkipWithError(("loading the points failed: " + r.error().message()).c_str());
    return false;
  }
  loaded = true;
  return true;
}

// Posts every ready body; a status other than `ok` (or any from 400 on, with ok 0) stops the run.
void PostAll(benchmark::State& state, Direct& direct, const std::string& path, const std::vector<std::string>& bodies,
             const std::vector<std::string>& headers, long ok) {
  for (auto _ : state) {
    for (const auto& body : bodies) {
      const long status = direct.Post(path, body, headers);
      if (ok ? status != ok : (status == 0 || status >= 400)) {
        return state.SkipWithError(("direct write failed: " + direct.answer()).c_str());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}

// Line-protocol bodies of the batches under another measurement.
std::vector<std::string> LineBodies() {
  std::vector<std::string> bodies;
  for (const auto& b : Batches()) {
    std::string body;
    for (const auto& p : b) (void)AppendLine(body, "cpu_direct", p);
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// ---- InfluxDB 1.x ----

struct V1 {
  std::string url = Env("TEV_TEST_INFLUXDB1_URL");
  CollectionPtr coll;  // measurement "cpu" through the provider
  bool loaded = false;

  static V1& Get() {
    static V1 v1;
    return v1;
  }
  V1() {
    if (url.empty()) return;
    if (!InitFromDBConf({tev::db::kInfluxDBv1, "bench", url, "", "", "", ""})) return;
    auto db = InitDatabase("bench", false);
    if (!db) return;
    coll = *(*db)->FindOrCreateCollection("cpu");
  }
};

void BM_InfluxV1_Write_Provider(benchmark::State& state) {
  auto& v1 = V1::Get();
  if (!v1.coll) return state.SkipWithError("skipped: TEV_TEST_INFLUXDB1_URL is not set (or the server is down)");
  WriteThrough(state, v1.coll);
}

void BM_InfluxV1_Write_Direct(benchmark::State& state) {
  V1& v1 = V1::Get();
  if (!v1.coll) return state.SkipWithError("skipped: TEV_TEST_INFLUXDB1_URL is not set (or the server is down)");
  static const std::vector<std::string> bodies = LineBodies();
  Direct direct("http://" + v1.url);
  PostAll(state, direct, "/write?db=bench", bodies, {"Content-Type: text/plain; charset=utf-8"}, 204);
}

void BM_InfluxV1_QueryHour_Provider(benchmark::State& state) {
  V1& v1 = V1::Get();
  if (!v1.coll) return state.SkipWithError("skipped: TEV_TEST_INFLUXDB1_URL is not set (or the server is down)");
  if (!EnsureLoaded(state, v1.coll, v1.loaded)) return;
  const Query q = HourQuery("usage_user");
  std::size_t points = 0;
  for (auto _ : state) {
    auto r = v1.coll->FindDataPoints(q);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    points = r->Results.at("usage_user").begin()->second.Values.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["points"] = static_cast<double>(points);
}

// Posts the same query form again and again; with `decode`, each answer is also parsed into a JSON
// document, as a client must before it can use the data. Without, the figure is the bare request:
// a floor no client reaches, printed beside the goal's ratio.
void DirectQuery(benchmark::State& state, const std::string& base, const std::string& path, const std::string& form,
                 bool decode) {
  Direct direct(base);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (direct.Post(path, form, {"Content-Type: application/x-www-form-urlencoded"}) != 200) {
      return state.SkipWithError(("direct query failed: " + direct.answer()).c_str());
    }
    if (decode) {
      auto doc = nlohmann::json::parse(direct.answer(), nullptr, false);
      if (doc.is_discarded()) return state.SkipWithError(("direct answer is no JSON: " + direct.answer()).c_str());
      benchmark::DoNotOptimize(doc);
    }
    bytes = direct.answer().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The statement the provider sends for the same query: the field, then the measurement's tag keys.
void InfluxV1QueryDirect(benchmark::State& state, bool decode) {
  V1& v1 = V1::Get();
  if (!v1.coll) return state.SkipWithError("skipped: TEV_TEST_INFLUXDB1_URL is not set (or the server is down)");
  if (!EnsureLoaded(state, v1.coll, v1.loaded)) return;
  const Query q = HourQuery("usage_user");
  const auto statement = influxql::SelectStatement(q, {"usage_user"}, {"host", "region"}, "cpu", false);
  DirectQuery(state, "http://" + v1.url, "/query", tev::db::tsdb::http::Form({{"q", *statement}, {"db", "bench"}}),
              decode);
}
void BM_InfluxV1_QueryHour_Direct(benchmark::State& state) { InfluxV1QueryDirect(state, true); }
void BM_InfluxV1_QueryHour_DirectBytes(benchmark::State& state) { InfluxV1QueryDirect(state, false); }

// ---- Prometheus ----

struct Prom {
  std::string url = Env("TEV_TEST_PROMETHEUS_URL");
  CollectionPtr coll;
  bool loaded = false;

  static Prom& Get() {
    static Prom p;
    return p;
  }
  Prom() {
    if (url.empty()) return;
    if (!InitFromDBConf({tev::db::kPrometheus, "bench_prom", url, "", "", "", ""})) return;
    auto db = InitDatabase("bench_prom", false);
    if (!db) return;
    coll = *(*db)->FindOrCreateCollection("cpu");
  }
};

void BM_Prometheus_Write_Provider(benchmark::State& state) {
  auto& prom = Prom::Get();
  if (!prom.coll) return state.SkipWithError("skipped: TEV_TEST_PROMETHEUS_URL is not set (or the server is down)");
  WriteThrough(state, prom.coll);
}

// The same samples under other metric names, so neither path writes into the other's series.
const std::vector<std::string>& RemoteWriteBodies() {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> out;
    for (const auto& b : Batches()) {
      std::vector<Point> renamed;
      for (const auto& p : b) {
        Point q = p;
        q.Fields.clear();
        for (const auto& [k, v] : p.Fields) q.AddField("direct_" + k, v);
        renamed.push_back(std::move(q));
      }
      std::string raw = *RemoteWriteRequest(renamed, SystemClock()->Now());
      std::string compressed;
      snappy::Compress(raw.data(), raw.size(), &compressed);
      out.push_back(std::move(compressed));
    }
    return out;
  }();
  return bodies;
}

void BM_Prometheus_Write_Direct(benchmark::State& state) {
  Prom& prom = Prom::Get();
  if (!prom.coll) return state.SkipWithError("skipped: TEV_TEST_PROMETHEUS_URL is not set (or the server is down)");
  Direct direct("http://" + prom.url);
  PostAll(state, direct, "/api/v1/write", RemoteWriteBodies(),
          {"Content-Encoding: snappy", "Content-Type: application/x-protobuf", "User-Agent: tev",
           "X-Prometheus-Remote-Write-Version: 0.1.0"},
          0);
}

void BM_Prometheus_QueryHour_Provider(benchmark::State& state) {
  Prom& prom = Prom::Get();
  if (!prom.coll) return state.SkipWithError("skipped: TEV_TEST_PROMETHEUS_URL is not set (or the server is down)");
  if (!EnsureLoaded(state, prom.coll, prom.loaded)) return;
  const Query q = HourQuery("usage_user");
  std::size_t points = 0;
  for (auto _ : state) {
    auto r = prom.coll->FindDataPoints(q);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    points = r->Results.empty() ? 0 : r->Results.begin()->second.begin()->second.Values.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["points"] = static_cast<double>(points);
}

// The request the provider sends for the same query: the selector over the hour, evaluated at its
// end, with the provider's evaluation timeout.
void PrometheusQueryDirect(benchmark::State& state, bool decode) {
  Prom& prom = Prom::Get();
  if (!prom.coll) return state.SkipWithError("skipped: TEV_TEST_PROMETHEUS_URL is not set (or the server is down)");
  if (!EnsureLoaded(state, prom.coll, prom.loaded)) return;
  const Query q = HourQuery("usage_user");
  const auto selector = promql::Selector(q, false);
  DirectQuery(state, "http://" + prom.url, "/api/v1/query",
              tev::db::tsdb::http::Form({{"query", *selector + "[3600s]"},
                                         {"time", std::to_string(q.timeRange.stop.UnixMilli() / 1000)},
                                         {"timeout", "5s"}}),
              decode);
}
void BM_Prometheus_QueryHour_Direct(benchmark::State& state) { PrometheusQueryDirect(state, true); }
void BM_Prometheus_QueryHour_DirectBytes(benchmark::State& state) { PrometheusQueryDirect(state, false); }

// ---- InfluxDB 2.x (only with a server of one's own) ----

struct V2 {
  std::string url = Env("TEV_TEST_INFLUXDB2_URL");
  std::string org = std::getenv("TEV_TEST_INFLUXDB2_ORG") ? std::getenv("TEV_TEST_INFLUXDB2_ORG") : "";
  std::string token = std::getenv("TEV_TEST_INFLUXDB2_TOKEN") ? std::getenv("TEV_TEST_INFLUXDB2_TOKEN") : "";
  CollectionPtr coll;
  bool loaded = false;

  static V2& Get() {
    static V2 v2;
    return v2;
  }
  V2() {
    if (url.empty() || org.empty() || token.empty()) return;
    if (!InitFromDBConf({tev::db::kInfluxDBv2, "bench_v2", url, "", "", org, token})) return;
    auto db = InitDatabase("bench_v2", false);
    if (!db) return;
    coll = *(*db)->FindOrCreateCollection("cpu");
  }
};

constexpr const char* kNoV2 =
    "skipped: TEV_TEST_INFLUXDB2_URL, _ORG and _TOKEN are not all set (no InfluxDB 2.x server here)";

void BM_InfluxV2_Write_Provider(benchmark::State& state) {
  auto& v2 = V2::Get();
  if (!v2.coll) return state.SkipWithError(kNoV2);
  WriteThrough(state, v2.coll);
}

void BM_InfluxV2_Write_Direct(benchmark::State& state) {
  V2& v2 = V2::Get();
  if (!v2.coll) return state.SkipWithError(kNoV2);
  static const std::vector<std::string> bodies = LineBodies();
  Direct direct("http://" + v2.url);
  const std::string path = "/api/v2/write?" + tev::db::tsdb::http::Form({{"org", v2.org}, {"bucket", "bench_v2"}});
  PostAll(state, direct, path, bodies, {"Authorization: Token " + v2.token}, 204);
}

void BM_InfluxV2_QueryHour_Provider(benchmark::State& state) {
  V2& v2 = V2::Get();
  if (!v2.coll) return state.SkipWithError(kNoV2);
  if (!EnsureLoaded(state, v2.coll, v2.loaded)) return;
  const Query q = HourQuery("usage_user");
  for (auto _ : state) {
    auto r = v2.coll->FindDataPoints(q);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The Flux text the provider sends for the same query, answered in the same CSV dialect.
void BM_InfluxV2_QueryHour_Direct(benchmark::State& state) {
  V2& v2 = V2::Get();
  if (!v2.coll) return state.SkipWithError(kNoV2);
  if (!EnsureLoaded(state, v2.coll, v2.loaded)) return;
  const Query q = HourQuery("usage_user");
  const auto text = flux::FindStatement(q, "bench_v2", "cpu", false, true);
  const std::string body = flux::QueryBody(*text);
  Direct direct("http://" + v2.url);
  const std::string path = "/api/v2/query?" + tev::db::tsdb::http::Form({{"org", v2.org}});
  for (auto _ : state) {
    if (direct.Post(path, body, {"Authorization: Token " + v2.token, "Content-Type: application/json",
                                 "Accept: application/csv"}) != 200) {
      return state.SkipWithError(("direct query failed: " + direct.answer()).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A write repetition is all the points once; a query repetition runs for at least half a second.
// A server's pause (a garbage collection, a compaction) moves a repetition's figure a lot, a
// Prometheus query of about a millisecond most of all; the repetitions are enough for a steady
// median.
constexpr int kWriteRepetitions = 11;
constexpr int kQueryRepetitions = 15;
void WriteShape(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(kWriteRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
}
void QueryShape(benchmark::internal::Benchmark* b) {
  b->MinTime(0.5)->Repetitions(kQueryRepetitions)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_InfluxV1_Write_Provider)->Apply(WriteShape);
BENCHMARK(BM_InfluxV1_Write_Direct)->Apply(WriteShape);
BENCHMARK(BM_InfluxV1_QueryHour_Provider)->Apply(QueryShape);
BENCHMARK(BM_InfluxV1_QueryHour_Direct)->Apply(QueryShape);
BENCHMARK(BM_InfluxV1_QueryHour_DirectBytes)->Apply(QueryShape);
BENCHMARK(BM_Prometheus_Write_Provider)->Apply(WriteShape);
BENCHMARK(BM_Prometheus_Write_Direct)->Apply(WriteShape);
BENCHMARK(BM_Prometheus_QueryHour_Provider)->Apply(QueryShape);
BENCHMARK(BM_Prometheus_QueryHour_Direct)->Apply(QueryShape);
BENCHMARK(BM_Prometheus_QueryHour_DirectBytes)->Apply(QueryShape);
BENCHMARK(BM_InfluxV2_Write_Provider)->Apply(WriteShape);
BENCHMARK(BM_InfluxV2_Write_Direct)->Apply(WriteShape);
BENCHMARK(BM_InfluxV2_QueryHour_Provider)->Apply(QueryShape);
BENCHMARK(BM_InfluxV2_QueryHour_Direct)->Apply(QueryShape);

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  tev::bench::InitializeInterleaved(argc, argv);
  std::printf("load average at start: %s\n", LoadAverage().c_str());
  tev::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  std::printf("write: provider points/s over direct (goal at least 0.8); query: provider time over direct (goal at most 1.25)\n");
  reporter.PrintRatio("InfluxDB 1.x write", "provider", "BM_InfluxV1_Write_Provider", "direct", "BM_InfluxV1_Write_Direct");
  reporter.PrintTimeRatio("InfluxDB 1.x query", "provider", "BM_InfluxV1_QueryHour_Provider", "direct",
                          "BM_InfluxV1_QueryHour_Direct");
  reporter.PrintTimeRatio("InfluxDB 1.x query, direct answer not decoded", "provider",
                          "BM_InfluxV1_QueryHour_Provider", "direct", "BM_InfluxV1_QueryHour_DirectBytes");
  reporter.PrintRatio("Prometheus write", "provider", "BM_Prometheus_Write_Provider", "direct",
                      "BM_Prometheus_Write_Direct");
  reporter.PrintTimeRatio("Prometheus query", "provider", "BM_Prometheus_QueryHour_Provider", "direct",
                          "BM_Prometheus_QueryHour_Direct");
  reporter.PrintTimeRatio("Prometheus query, direct answer not decoded", "provider", "BM_Prometheus_QueryHour_Provider",
                          "direct", "BM_Prometheus_QueryHour_DirectBytes");
  reporter.PrintRatio("InfluxDB 2.x write", "provider", "BM_InfluxV2_Write_Provider", "direct", "BM_InfluxV2_Write_Direct");
  reporter.PrintTimeRatio("InfluxDB 2.x query", "provider", "BM_InfluxV2_QueryHour_Provider", "direct",
                          "BM_InfluxV2_QueryHour_Direct");
  benchmark::Shutdown();
  return 0;
}
