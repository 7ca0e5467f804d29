// What the MongoDB time-series provider sends and what it makes of the answers, as pure functions
// (BSON in, BSON out). Tag names, the queried field and index parts are plain names: one starting
// with "$" or holding "." is refused, so no caller text becomes an operator or another path.
#pragma once

#include <optional>
#include <string>

#include "tev/db/mongo/client.h"
#include "tev/db/tsdb/point.h"
#include "tev/db/tsdb/query.h"
#include "tev/db/tsdb/result.h"

namespace tev::db::tsdb::mongots {

using tev::db::mongo::Bson;

struct Layout {
  std::string timeField;
  std::string metaField;  // empty: the collection has none
};

Result<void> CheckPlainName(std::string_view name);

// The document of a point: the time (now when the point has none), the tags under the meta
// field, then every field (a field named like either replaces it). Tags without a meta field:
// "without specified metaField name, can not insert data with tags".
Result<Bson> pointDocument(const Point& point, const Layout& layout, std::int64_t nowMillis);

// Tag conditions on meta field + "." + tag and the time range. Errors: "mongo ts do not support
// set step option in query".
Result<Bson> queryJsonToMongoBson(const Query& query, const Layout& layout);
// Projection, order, skip and limit. Errors: "do not specify how many data points will show in
// one page".
Result<Bson> findOptions(const Query& query, const Layout& layout);

// {"timeseries": {...}, "expireAfterSeconds": n} for a new collection. Errors: "in mongodb ts,
// timeField is mandatory", timeStringToSeconds'.
Result<Bson> createOptions(const MongoTSOptions& options);
// The createIndexes command: each entry "a;b" one index on meta field + ".a", ".b" ascending.
Result<Bson> indexCommand(const std::string& collection, const MongoTSOptions& options);
// The layout of an existing collection from its listCollections entry. Errors: "here must be time
// serial collection, but it is %s, something is wrong", "timeField is mandatory but not set,
// error happend".
Result<Layout> existingLayout(const bson_t* spec);

// Adds one found document to a result: its time, its tags and one sample per field.
Result<void> addDocument(QueryResult& result, const bson_t* doc, const Layout& layout);
// One pivot row per document with at least one field.
Result<std::optional<PivotRow>> pivotRow(const bson_t* doc, const Layout& layout);

}  // namespace tev::db::tsdb::mongots
