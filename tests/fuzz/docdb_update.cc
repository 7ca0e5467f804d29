// Update documents of the file store: the input is a query, then (after "\n--\n") a new record or
// array value. It runs as update-one, update-all, array append and array delete against a fresh
// copy of a small collection; afterwards every record must be JSON and the collection must read
// back from its file exactly as it was left.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docdb_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tev::fuzz::SplitInput(std::string_view(reinterpret_cast<const char*>(data), size), 2);
  std::vector<std::string> before;
  {
    auto store = tev::fuzz::OpenCollection("update");
    if (!store) tev::fuzz::Violated("the update collection does not open");
    auto& coll = store->coll;
    if (!coll->deleteRecords("{}", false) || !coll->addRecords(tev::fuzz::SeedRecords(), false)) {
      tev::fuzz::Violated("resetting the update collection failed");
    }
    (void)coll->updateRecord(parts[0], parts[1], false);
    (void)coll->updateRecords(parts[0], parts[1], false);
    (void)coll->arrayAppend(parts[0], parts[1], size % 2 == 0, false);
    (void)coll->arrayDelete(parts[0], parts[1], false);
    before = tev::fuzz::AllRecords(coll, tev::fuzz::Origin::kStore);
  }
  auto reopened = tev::fuzz::OpenCollection("update");
  if (!reopened) tev::fuzz::Violated("the collection file written by updates does not open again");
  if (tev::fuzz::AllRecords(reopened->coll, tev::fuzz::Origin::kStore) != before) {
    tev::fuzz::Violated("updated records read back differently");
  }
  return 0;
}
