/*
 * Pins the exact error texts of the record validation, the rewriting of file-store roots, and
 * which fields take part in the provider key. The validation cases run from one table, each on its
 * own copy of the record, so the original stays available to show whether validation changed it.
 */
#include "tev/db/dbconfig/dbconfig.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tev::db {
namespace {

struct ValidCase {
  const char* name;
  DBConf conf;
  const char* error;  // empty: valid
};

TEST(ValidDBConfTest, RequiredFieldsPerType) {
  // Each failing record lacks just the field its message names, except the second, which lacks
  // both name and Url and so fixes the order of the checks, and the last, which is complete but of
  // an unknown type.
  const ValidCase cases[] = {
      {"no type", {.DBName = "d", .Url = "u"}, "database config must specify <DBType>"},
      {"no name before no url", {.DBType = "filedb"}, "database config must specify <DBName>"},
      {"no url", {.DBType = "filedb", .DBName = "d"}, "database config must specify <Url>"},
      {"mongo without user", {.DBType = "mongodb", .DBName = "d", .Url = "h:1", .Password = "p"},
       "database config must specify <Username>"},
      {"mongo without password", {.DBType = "mongodb", .DBName = "d", .Url = "h:1", .Username = "u"},
       "database config must specify <Password>"},
      {"mongo complete",
       {.DBType = "mongodb", .DBName = "d", .Url = "h:1", .Username = "u", .Password = "p"},
       ""},
      {"influx2 without org", {.DBType = "influxdbv2", .DBName = "d", .Url = "h:1", .Token = "t"},
       "database config must specify <Organization>"},
      {"influx2 without token", {.DBType = "influxdbv2", .DBName = "d", .Url = "h:1", .Organization = "o"},
       "database config must specify <Token>"},
      {"influx1 needs nothing more", {.DBType = "influxdbv1", .DBName = "d", .Url = "h:1"}, ""},
      {"prometheus needs nothing more", {.DBType = "prometheus", .DBName = "d", .Url = "h:1"}, ""},
      {"unknown type", {.DBType = "sqlite", .DBName = "d", .Url = "h:1"}, "db type sqlite not supported"},
  };
  for (const auto& c : cases) {
    DBConf conf = c.conf;
    auto r = ValidDBConf(conf);
    if (*c.error == '\0') {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(conf, c.conf) << c.name << ": server records are not changed";
    } else {
      // ASSERT rather than EXPECT: the next line calls error(), which is valid only on a failed
      // result.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ValidDBConfTest, FileStoresGetAbsoluteUrl) {
  const auto cwd = std::filesystem::current_path();
  for (const char* type : {"filedb", "tsfiledb"}) {
    // A relative root with a "." component covers both steps: the working directory is put in
    // front and the "." is dropped.
    DBConf conf{.DBType = type, .DBName = "d", .Url = "data/./store"};
    ASSERT_TRUE(ValidDBConf(conf).has_value()) << type;
    EXPECT_EQ(conf.Url, (cwd / "data/store").string()) << type;

    // An absolute, already normal path must come back unchanged.
    DBConf abs{.DBType = type, .DBName = "d", .Url = "/var/lib/x"};
    ASSERT_TRUE(ValidDBConf(abs).has_value());
    EXPECT_EQ(abs.Url, "/var/lib/x");
  }
}

TEST(ProviderKeyTest, JoinsTypeUrlAndUserWithBackslash) {
  DBConf conf{.DBType = "influxdbv2", .DBName = "x", .Url = "localhost:8086", .Username = "admin"};
  EXPECT_EQ(ProviderKey(conf), "influxdbv2\\localhost:8086\\admin");
  DBConf other = conf;
  other.DBName = "y";
  other.Password = "different";
  EXPECT_EQ(ProviderKey(other), ProviderKey(conf)) << "name and secrets do not split a provider";
  // The user name is part of the key, so changing it alone must give another key.
  other.Username = "root";
  EXPECT_NE(ProviderKey(other), ProviderKey(conf));
}

}  // namespace
}  // namespace tev::db
