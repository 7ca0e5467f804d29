// The file time-series store over the scratch directory for the time-series fuzz targets: one
// collection "cpu" holding a few points written at a fixed "now", so every run sees the same data.
//
// Not thread-safe: a target runs one input at a time.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "tev/db/tsdb/tsfiledb.h"

namespace tev::fuzz {

// 2024-03-15T09:07:30Z; the store's clock never moves.
inline db::tsdb::TimePoint FuzzNow() {
  return db::tsdb::TimePoint::FromUnixMilli(1710493650000LL, db::tsdb::Zone::UTC());
}

class FixedClock : public db::tsdb::Clock {
 public:
  db::tsdb::TimePoint Now() const override { return FuzzNow(); }
  db::tsdb::Zone LocalZone() const override { return db::tsdb::Zone::UTC(); }
};

struct TsStore {
  std::shared_ptr<db::tsdb::TsFileDBProvider> provider;
  db::tsdb::dbHandlePtr db;
  std::shared_ptr<db::tsdb::TsFileDBCollectionHandle> coll;
  std::filesystem::path collDir;
};

// Opens the collection in `root` (under the scratch directory) and writes the fixed points.
inline TsStore OpenTsStore(const std::string& root) {
  TsStore s;
  const auto dir = ScratchDir::Get() / root;
  auto provider = db::tsdb::NewTsFileDBProvider({db::kTsFileDB, "ts", dir.string(), "", "", "", ""},
                                                std::make_shared<FixedClock>());
  if (!provider) std::abort();
  s.provider = *provider;
  auto db = s.provider->ConnectDB("ts", false);
  if (!db) std::abort();
  s.db = *db;
  db::tsdb::CollOptions opts;
  auto coll = s.db->createCollection("cpu", &opts, false);
  if (!coll) std::abort();
  s.coll = std::static_pointer_cast<db::tsdb::TsFileDBCollectionHandle>(*coll);
  s.collDir = dir / "ts" / "cpu";
  const std::pair<const char*, nlohmann::json> samples[] = {{"h1", 1.5}, {"h2", 7}, {"h1", "idle"}, {"h2", true}};
  std::int64_t ms = -20000;
  for (const auto& [host, value] : samples) {
    db::tsdb::Point p;
    p.SetTime(FuzzNow().Add(std::chrono::milliseconds(ms += 5000)));
    p.AddTag("host", host);
    p.AddField("usage", value);
    if (!s.coll->addDataPoint(p, false)) std::abort();
  }
  return s;
}

}  // namespace tev::fuzz
