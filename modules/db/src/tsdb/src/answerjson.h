// Members of a server's decoded answer. The answer may hold anything under any key, or be no
// object at all; nlohmann's value() throws on a member of another type, which must not bring the
// node down, so the providers read members through these.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tev::db::tsdb::answerjson {

// The member's text; "" when it is missing or no text.
inline std::string Text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The member when it is a list; an empty list otherwise.
inline const nlohmann::json& List(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  if (!object.is_object()) return kEmpty;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

}  // namespace tev::db::tsdb::answerjson
