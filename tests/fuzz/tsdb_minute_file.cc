// A minute data file of the file time-series store as found on disk: the input replaces the file
// holding the fixed points, which is then read by finds over its minute and over all time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tsdb_store.h"
#include "tev/db/tsdb/query.h"

namespace {

// The data file of field "usage" of host h1 in the fixed collection.
std::filesystem::path MinuteFile(const tev::fuzz::TsStore& store) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store.collDir)) {
    if (entry.path().extension() == ".db" && entry.path().parent_path().filename() == "usage" &&
        entry.path().parent_path().parent_path().filename() == "h1") {
      return entry.path();
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tev::fuzz::TsStore store = [] {
    auto s = tev::fuzz::OpenTsStore("tsminute");
    s.coll->FlushAndClose();  // queries still read; nothing holds the data files open
    return s;
  }();
  static const std::filesystem::path file = MinuteFile(store);
  if (!tev::fuzz::WriteAll(file, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;

  auto minute = tev::db::tsdb::NewQuery();
  minute.SetField("usage");
  minute.SetStart(tev::fuzz::FuzzNow().Add(std::chrono::seconds(-30)));
  minute.SetStop(tev::fuzz::FuzzNow());
  (void)minute.AddTag("host", std::string("h1"));
  auto all = tev::db::tsdb::NewQuery();
  for (const auto& q : {minute, all}) {
    (void)store.coll->findDataPoints(q, false);
    (void)store.coll->findPivotDataPoints(q, false);
    (void)store.coll->countDataPoints(q, false);
  }
  return 0;
}
