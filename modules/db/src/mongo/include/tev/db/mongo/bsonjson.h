// JSON values to BSON and back, as both MongoDB providers store and read them. Pure functions,
// safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "tev/db/mongo/client.h"
#include "tev/util/err.h"

namespace tev::db::mongo {

enum class Numbers {
  kDoubles,    // every number as a BSON double (records that went through JSON)
  kKeepTypes,  // integers as int32 when they fit, else int64; fractions as doubles
};

// Appends one value under key. Binary values become BSON binary. Keys must not hold NUL.
Result<void> AppendJSON(bson_t* doc, std::string_view key, const nlohmann::ordered_json& value, Numbers numbers);
// A JSON object as a document, members in their order. Anything but an object fails.
Result<Bson> DocumentFromJSON(const nlohmann::ordered_json& object, Numbers numbers);

// The JSON form of the value under an iterator. BSON-only values: object identifiers as their hex
// text, date-times as RFC 3339 texts in UTC with milliseconds, decimals as their text, binary as
// JSON binary; anything else as its relaxed extended JSON.
nlohmann::ordered_json ValueToJSON(const bson_iter_t& iter);
// Members in stored order.
nlohmann::ordered_json DocumentToJSON(const bson_t* doc);

// Reads a number of any BSON numeric type (servers may answer with another type than stored).
bool NumberOf(const bson_iter_t& iter, double& out);

}  // namespace tev::db::mongo
