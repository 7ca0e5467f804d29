// Reading and editing record texts in place. Updates must keep every byte outside the changed
// value (member order, number forms), so they work on the text rather than on a parsed tree.
// Paths are member names joined by "."; a decimal component indexes an array.
//
// The scanners expect valid JSON (checked before, or written by this store) but never read past
// the text. Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev/util/err.h"

namespace tev::db::docdb::filedb {

using Path = std::vector<std::string>;

Path SplitPath(std::string_view path);

// The content of a JSON string token (with its quotes).
std::string DecodeString(std::string_view token);

// Calls fn for every member of an object text in document order (duplicates included). Returns
// false when the text is not an object.
bool ForEachMember(std::string_view json, const std::function<void(std::string key, std::string_view raw)>& fn);

// The raw text of the value at path, or nullopt when there is none.
std::optional<std::string_view> RawAt(std::string_view json, const Path& path);

// The value at path in a parsed record, or nullptr.
const nlohmann::ordered_json* ValueAt(const nlohmann::ordered_json& v, const Path& path);

// json with the value at path replaced by (or set to) the raw JSON text `raw`. Missing objects
// along the path are created and new members go to the end of their object; a value in the way
// that is neither object nor array is replaced. Arrays take decimal indexes (padded with null) and
// "-1" to append.
Result<std::string> SetRaw(std::string_view json, const Path& path, std::string_view raw);

}  // namespace tev::db::docdb::filedb
