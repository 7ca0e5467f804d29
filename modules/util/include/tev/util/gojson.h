// Compact JSON in the exact byte form of Go's encoding/json, which several of our files and wire
// texts must match: ", \ and control characters escaped (\b \f \n \r \t, else \u00XX), "<", ">",
// "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 replaced by \ufffd, floats in shortest
// round-trip form with an exponent only below 1e-6 or from 1e21 upward, integers without fraction.
// Pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tev::util {

void AppendJSONString(std::string& out, std::string_view s);

// Non-finite values have no JSON form and are written as null.
void AppendJSONFloat(std::string& out, double v, bool allow_exponent = true);

// Object members in the container's order: sorted for nlohmann::json, insertion order for
// nlohmann::ordered_json.
std::string GoJSON(const nlohmann::json& v);
std::string GoJSON(const nlohmann::ordered_json& v);
void AppendGoJSON(std::string& out, const nlohmann::json& v);
void AppendGoJSON(std::string& out, const nlohmann::ordered_json& v);

}  // namespace tev::util
