// Value rules of the file store's query language: equality, member matching, the text of a value
// for regular expressions and sorting, the numeric reading of a value, and the decoded form in
// which filtered records and update values are written. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tev/db/docdb/provider.h"

namespace tev::db::docdb::filedb {

using Json = nlohmann::ordered_json;

// Same JSON type and content: numbers as doubles, objects member by member in any order, arrays
// element by element.
bool JSONEqual(const Json& a, const Json& b);

// One query member against the record's value (nullptr: missing, counts as null). Arrays on either
// side match when they share an element.
bool MemberMatches(const Json& query, const Json* record);

// The text a value is matched and compared as: a string's content, the raw text of a number,
// object or array, "true"/"false", and "" for null or nothing.
std::string ValueText(std::optional<std::string_view> raw);

// A value read as a number: numbers as they are, strings parsed as decimals (0 when they are
// none), true as 1, anything else 0.
double ValueNumber(std::optional<std::string_view> raw);

// The value as a generic decoder would hand it back: members in ascending key order at every
// level, every number a double.
Json Decoded(const Json& v);

// A record with members in ascending key order at every level, numbers untouched.
Json KeySorted(const Json& v);

// True when a double in the value is not finite (such a record has no JSON form).
bool HasNonFinite(const Json& v);

// Projection of a record's top-level members as compact JSON with sorted keys.
std::string ApplyFieldFilter(const Json& record, const FieldFilter& filter);

// The text of a single number set by an update: an integer when it has no fraction, otherwise a
// decimal without exponent.
std::string SingleNumberText(const Json& number);

}  // namespace tev::db::docdb::filedb
