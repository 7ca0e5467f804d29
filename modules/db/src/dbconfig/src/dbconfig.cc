/*
 * Checks a connection record field by field, stopping at the first problem, and builds the text
 * that identifies a provider connection. File-store roots are rewritten in place, so keys should
 * be built after validation: "data/./x" and "data/x" then agree.
 */
#include "tev/db/dbconfig/dbconfig.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace tev::db {
namespace {

std::unexpected<Err> Missing(const char* field) {
  return Fail(fmt::format("database config must specify <{}>", field));
}

}  // namespace

Result<void> ValidDBConf(DBConf& conf) {
  if (conf.DBType.empty()) return Missing("DBType");
  if (conf.DBName.empty()) return Missing("DBName");
  if (conf.Url.empty()) return Missing("Url");

  const std::string& type = conf.DBType;
  if (type == kFileDB || type == kTsFileDB) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(conf.Url, ec);
    if (ec) return Fail(fmt::format("absolute path of {}: {}", conf.Url, ec.message()));
    // Lexically clean, as an absolute form should be: no "." or ".." components left.
    std::string text = abs.lexically_normal().string();
    // Normalising can leave a trailing slash: "/srv/db/x/.." becomes "/srv/db/", stored as
    // "/srv/db". The size test keeps the root "/" from becoming empty.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    conf.Url = std::move(text);
    return {};
  }
  if (type == kMongoDB) {
    if (conf.Username.empty()) return Missing("Username");
    if (conf.Password.empty()) return Missing("Password");
    return {};
  }
  if (type == kInfluxDBv2) {
    if (conf.Organization.empty()) return Missing("Organization");
    if (conf.Token.empty()) return Missing("Token");
    return {};
  }
  if (type == kInfluxDBv1 || type == kPrometheus) return {};
  // Reached only after the common fields passed, so an unknown type without a name reports the
  // missing name instead.
  return Fail(fmt::format("db type {} not supported", type));
}

std::string ProviderKey(const DBConf& conf) { return conf.DBType + "\\" + conf.Url + "\\" + conf.Username; }

}  // namespace tev::db
