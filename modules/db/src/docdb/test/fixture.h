// Shared pieces of the document database tests: a temporary store root and a registry of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tev/db/docdb/docdb.h"

namespace tev::db::docdb::testing {

// Owns one directory: the constructor creates it and the destructor removes it with everything
// inside. Keep one object per directory, since a copy would hold the same path and the first one
// destroyed would empty it under the other.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "docdb-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of tmpl
    // rather than a constant string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A file store database "db" under a temporary root, opened through a registry of its own.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Open("db"); }

  Database Open(const std::string& name) {
    DBConf conf{.DBType = "filedb", .DBName = name, .Url = root_.path().string()};
    auto r = registry_.InitFromDBConf(conf);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    auto db = registry_.InitDatabase(name, false);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return *db;
  }

  Collection<Record> Coll(const std::string& name) {
    auto c = db_->FindOrCreateCollection<Record>(name, std::nullopt);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return *c;
  }

  // FileOf("users") is <root>/db/users.db.
  std::filesystem::path FileOf(const std::string& coll, const std::string& db = "db") const {
    return root_.path() / db / (coll + ".db");
  }

  // Declared first and so destroyed last: the directory outlives the registry and the database
  // that use it.
  TempDir root_;
  Registry registry_;
  std::optional<Database> db_;
};

}  // namespace tev::db::docdb::testing
