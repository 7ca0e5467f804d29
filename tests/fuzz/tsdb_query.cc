// The time-series JSON query: whatever reads as a query runs as a plain, a regular-expression and a
// pivot find and as a count against a small fixed collection of the file store.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tsdb_store.h"
#include "tev/db/tsdb/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tev::fuzz::TsStore store = tev::fuzz::OpenTsStore("tsquery");
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto query = tev::db::tsdb::NewQueryFromJsonBytes(json);
  if (!query) return 0;
  (void)store.coll->findDataPoints(*query, false);
  (void)store.coll->findPivotDataPoints(*query, false);
  (void)store.coll->countDataPoints(*query, false);
  (void)store.coll->findDataPointsWithRegexFromJson(json, false);
  (void)store.coll->findPivotDataPointsWithRegexFromJson(json, false);
  return 0;
}
