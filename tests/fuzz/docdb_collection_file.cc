// A collection file of the file store as found on disk (record texts are kept as they are).
// Whatever opens must list, take one more record, and read back from the rewritten file exactly as
// it was left.
#include <cstddef>
#include <cstdint>
#include <string>

#include "docdb_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = tev::fuzz::DocRoot() / tev::fuzz::kDocDBName;
  std::filesystem::create_directories(dir);
  if (!tev::fuzz::WriteAll(dir / "file.db", std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  std::vector<std::string> after;
  {
    auto store = tev::fuzz::OpenCollection("file");
    if (!store) return 0;
    (void)tev::fuzz::AllRecords(store->coll, tev::fuzz::Origin::kFile);
    (void)store->coll->addRecord(tev::db::docdb::RecordValue::parse(R"({"added":1})"), false);
    after = tev::fuzz::AllRecords(store->coll, tev::fuzz::Origin::kFile);
  }
  auto reopened = tev::fuzz::OpenCollection("file");
  if (!reopened) tev::fuzz::Violated("a collection file the store wrote does not open again");
  if (tev::fuzz::AllRecords(reopened->coll, tev::fuzz::Origin::kFile) != after) {
    tev::fuzz::Violated("records read back differently");
  }
  return 0;
}
