// The connection record of a database, shared by the document and the time-series layers, its
// validation, and the key under which both layers share one provider connection.
//
// DBConf is a plain value; the functions are pure (ValidDBConf reads the working directory to make
// file-store roots absolute) and safe from any thread.
#pragma once

#include <map>
#include <string>

#include "tev/util/err.h"

namespace tev::db {

// Provider types.
inline constexpr const char kFileDB[] = "filedb";
inline constexpr const char kMongoDB[] = "mongodb";
inline constexpr const char kTsFileDB[] = "tsfiledb";
inline constexpr const char kInfluxDBv1[] = "influxdbv1";
inline constexpr const char kInfluxDBv2[] = "influxdbv2";
inline constexpr const char kPrometheus[] = "prometheus";

// One database connection. Url is a directory for the file stores and "host:port" (no scheme)
// for the servers; Organization and Token serve InfluxDB 2 only.
struct DBConf {
  std::string DBType{};
  std::string DBName{};
  std::string Url{};
  std::string Username{};
  std::string Password{};
  std::string Organization{};
  std::string Token{};

  bool operator==(const DBConf&) const = default;
};

// Registered configurations by database name.
using DBConfs = std::map<std::string, DBConf>;

// Checks the record for its type; for "filedb" and "tsfiledb" replaces Url by its absolute form.
// Messages: "database config must specify <X>" for a missing field, "db type X not supported".
Result<void> ValidDBConf(DBConf& conf);

// DBType, Url and Username joined by a backslash: databases on one backend with one user share a
// provider connection.
std::string ProviderKey(const DBConf& conf);

}  // namespace tev::db
