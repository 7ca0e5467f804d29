// What the MongoDB document provider sends and what it makes of the answers, as pure functions:
// the query language as filters, update documents as update operators, paging, sorting and field
// filters as find options, records as documents and found documents as record texts.
//
// Outside texts become BSON values only. Member names of queries, update documents, sortings and
// field filters are field paths ("." nests); a path part starting with "$" is refused, so no
// caller text turns into an operator. Values that sit where an operator could read them (a
// pushed or pulled element) are wrapped so the server takes them literally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tev/db/docdb/provider.h"
#include "tev/db/mongo/client.h"

namespace tev::db::docdb::mongo {

using tev::db::mongo::Bson;

// Refuses empty paths, empty parts, parts starting with "$" and NUL.
Result<void> CheckFieldPath(std::string_view path);

// The filter of a query: "{}" or "" match all; one condition per member (strings, booleans and
// numbers equal, arrays of those as "$in"); several joined with "$and". Numbers without fraction
// are integers, others rounded to six decimals. Errors: the JSON parser's, "field %s is nil",
// "type %s not supported".
Result<Bson> queryJsonToMongoBson(std::string_view queryJson);
// As above, with strings as case-insensitive unanchored regular expressions and arrays as "$or".
Result<Bson> queryJsonToMongoBsonWithRegex(std::string_view queryJson);

// {"sort", "skip", "limit", "projection"} from page, num, sorting and field filter.
Result<Bson> buildFindOptions(std::int64_t page, std::int64_t num, std::string_view sorting,
                              const FieldFilter& fieldFilter);

// {"$set": newRecord}; values as they would be stored (numbers as doubles).
Result<Bson> setUpdate(std::string_view newRecord);
// {"$push"|"$addToSet": {field: {"$each": [...]}}}; a single value is one element.
Result<Bson> arrayAppendUpdate(std::string_view newRecord, bool ignoreDuplicate);
// {"$pullAll": {field: [...]}}: every element equal to a value goes; a single value is one element.
Result<Bson> arrayDeleteUpdate(std::string_view newRecord);

// The document stored for a record: through JSON with numbers as doubles, or for raw-format
// collections as given.
Result<Bson> recordDocument(const RecordValue& record, bool raw);
// A found document as record text: JSON, "_id" removed, top-level members sorted, nested ones in
// stored order.
std::string recordText(const bson_t* doc);
// A raw-format record's bytes as a JSON value (BSON-only values in their JSON forms).
Result<RecordValue> decodeRawRecord(std::string_view bytes);

}  // namespace tev::db::docdb::mongo
