// A node over a temporary tree (see tests/plugins/fixture.h) whose document and time-series stores
// are the file stores under that tree, with the no-op plugin loaded as the service that owns the
// databases.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "fixture.h"
#include "tev/server/dbhandle.h"
#include "tev/server/docdb.h"
#include "tev/server/tsdb.h"

namespace tev::service {
// Failure messages show values as JSON.
inline void PrintTo(const DBValue& v, std::ostream* os) { *os << tev::node::ToJSON(v).dump(); }
}  // namespace tev::service

namespace tev::node::testing {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

inline constexpr char kOwner[] = "testnoop";

class DBTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    auto& doc = conf_->DBs.DocDB;
    doc.Enabled = true;
    doc.Provider = "filedb";
    doc.Url = (root_ / "doc").string();
    auto& ts = conf_->DBs.TSDB;
    ts.Enabled = true;
    ts.Provider = "tsfiledb";
    ts.Url = (root_ / "ts").string();
    Load(kOwner);
  }

  std::shared_ptr<serviceDocDB> OpenDoc(const std::string& name) {
    auto db = initServiceDocDB(*node_, owner_, name);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }
  std::shared_ptr<serviceTSDB> OpenTS(const std::string& name) {
    auto db = initServiceTSDB(*node_, owner_, name);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }

  const std::string owner_ = kOwner;
};

}  // namespace tev::node::testing
