// The document query language of the file store: the input is a query, then (after "\n--\n") a
// sorting text and a field filter as a JSON object of booleans. Each runs as a plain and as a
// regular-expression find, with and without paging, against a fixed small collection; every
// record returned must be JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docdb_store.h"

namespace {

tev::db::docdb::FieldFilter Filter(std::string_view text) {
  tev::db::docdb::FieldFilter filter;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return filter;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_boolean()) filter[key] = value.get<bool>();
  }
  return filter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tev::fuzz::OpenColl store = [] {
    auto c = tev::fuzz::OpenCollection("query");
    if (!c || !c->coll->deleteRecords("{}", false) || !c->coll->addRecords(tev::fuzz::SeedRecords(), false)) {
      std::abort();
    }
    return *c;
  }();
  const auto parts = tev::fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  const auto filter = Filter(parts[2]);
  for (const auto& [page, num] : {std::pair<std::int64_t, std::int64_t>{-1, 0}, {1, 2}}) {
    for (bool regex : {false, true}) {
      auto found = regex ? store.coll->findRecordsWithRegex(parts[0], page, num, parts[1], filter, false)
                         : store.coll->findRecords(parts[0], page, num, parts[1], filter, false);
      if (!found) continue;
      for (const auto& text : *found) {
        if (!nlohmann::json::accept(text)) tev::fuzz::Violated("a found record is not JSON");
      }
    }
  }
  return 0;
}
