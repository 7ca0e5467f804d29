/*
 * Converts between the DBValue trees that plugins work with and the JSON that the document store
 * holds. ToJSON and FromJSON each recurse through arrays, and reach nested objects through the
 * record functions, so any depth is handled. The round trip keeps the content but not every type:
 * binary data comes back as a string and small unsigned numbers as signed ones.
 */
#include "tev/server/dbhandle.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

namespace tev::node {

using tev::service::DBValue;

nlohmann::json ToJSON(const DBValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, DBValue::Array>) {
          nlohmann::json out = nlohmann::json::array();
          for (const auto& item : v) out.push_back(ToJSON(item));
          return out;
        } else if constexpr (std::is_same_v<T, DBValue::Object>) {
          return ToJSON(v);
        } else {
          return nlohmann::json(v);
        }
      },
      value.variant());
}

nlohmann::json ToJSON(const tev::service::DocRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, v] : record) out[name] = ToJSON(v);
  return out;
}

DBValue FromJSON(const nlohmann::json& json) {
  using Kind = nlohmann::json::value_t;
  switch (json.type()) {
    case Kind::boolean:
      return json.get<bool>();
    case Kind::number_integer:
      return json.get<std::int64_t>();
    case Kind::number_unsigned: {
      // Stores hand back every non-negative integer as unsigned; plugins expect int64 for those
      // that fit.
      auto n = json.get<std::uint64_t>();
      // For example, 5 becomes an int64, while 9223372036854775808 (one above the int64 maximum)
      // stays a uint64 because the cast would turn it negative.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n);
      }
      return n;
    }
    case Kind::number_float:
      return json.get<double>();
    case Kind::string:
      return json.get_ref<const std::string&>();
    case Kind::array: {
      DBValue::Array out;
      out.reserve(json.size());
      for (const auto& item : json) out.push_back(FromJSON(item));
      return out;
    }
    case Kind::object:
      return RecordFromJSON(json);
    // DBValue gets the raw bytes in a string; a binary subtype, if there is one, is dropped.
    case Kind::binary: {
      const auto& bytes = json.get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
    // Both end in the null value returned after the switch.
    case Kind::null:
    case Kind::discarded:
      break;
  }
  return nullptr;
}

tev::service::DocRecord RecordFromJSON(const nlohmann::json& json) {
  tev::service::DocRecord out;
  // Anything but an object gives an empty record, so a caller cannot tell it from an empty object.
  if (!json.is_object()) return out;
  for (const auto& [name, v] : json.items()) out.emplace(name, FromJSON(v));
  return out;
}

}  // namespace tev::node
