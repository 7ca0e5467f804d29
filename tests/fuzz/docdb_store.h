// The file document store over the scratch directory, for the document fuzz targets. Each call to
// Open connects afresh: once every handle of a collection is dropped, the next Open reads its file
// again, which is how the targets check that what was written reads back.
//
// Not thread-safe: a target runs one input at a time.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "tev/db/dbconfig/dbconfig.h"
#include "tev/db/docdb/filedb.h"
#include "tev/db/docdb/provider.h"

namespace tev::fuzz {

inline constexpr const char kDocDBName[] = "fz";

inline std::filesystem::path DocRoot() { return ScratchDir::Get() / "doc"; }

inline const db::docdb::dbProviderHandlePtr& DocProvider() {
  static const db::docdb::dbProviderHandlePtr provider = [] {
    auto p = db::docdb::InitFileDB({db::kFileDB, kDocDBName, DocRoot().string(), "", "", "", ""});
    if (!p) std::abort();
    return *p;
  }();
  return provider;
}

// An open collection and the database handle it came through (both dropped together).
struct OpenColl {
  db::docdb::dbHandlePtr db;
  db::docdb::collectionHandlePtr coll;
};

inline Result<OpenColl> OpenCollection(const std::string& name) {
  auto db = DocProvider()->ConnectDB(kDocDBName, false);
  if (!db) return std::unexpected(db.error());
  auto coll = (*db)->createCollection(name, std::nullopt, false);
  if (!coll) return std::unexpected(coll.error());
  return OpenColl{*db, *coll};
}

// Every record of the collection, in stored order. Records made through the store must be JSON
// texts; a collection file edited by hand may hold any text, which the store keeps as it is.
enum class Origin { kStore, kFile };
inline std::vector<std::string> AllRecords(const db::docdb::collectionHandlePtr& coll, Origin origin) {
  auto all = coll->findRecords("{}", -1, 0, "", {}, false);
  if (!all) Violated("listing a collection failed");
  if (origin == Origin::kStore) {
    for (const auto& text : *all) {
      if (!nlohmann::json::accept(text)) Violated("a stored record is not JSON");
    }
  }
  return *all;
}

// The records every query and update document runs against.
inline std::vector<db::docdb::RecordValue> SeedRecords() {
  using J = db::docdb::RecordValue;
  return {
      J::parse(R"({"name":"a","age":3,"tags":["x","y"],"sub":{"k":1,"l":[1,2]}})"),
      J::parse(R"({"name":"b","age":4.5,"tags":[],"sub":{"k":"t"}})"),
      J::parse(R"({"name":"c","flag":true,"n":null,"arr":[{"q":1},{"q":2}]})"),
      J::parse(R"({"name":"d","age":-1,"s":"\u00e9\u0000x"})"),
  };
}

}  // namespace tev::fuzz
