/*
 * Turns points, queries and collection options into the BSON that MongoDB time-series collections
 * take, and turns stored documents back into results. Nothing here talks to a server or keeps
 * state: a function works on its arguments, and the Layout naming the time and meta fields ties
 * writing and reading together. Writes go through pointDocument, and reads pair a filter with find
 * options. The documents that come back pass through Decode, then land either in a per-series
 * result or in a pivot row. Setting up a collection uses createOptions and indexCommand, while
 * existingLayout recovers the Layout of one that is already there.
 */
#include "mongots_build.h"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <map>
#include <vector>

#include "tev/db/mongo/bsonjson.h"

namespace tev::db::tsdb::mongots {
namespace {

namespace m = tev::db::mongo;

void AppendKey(bson_t* doc, const std::string& key, std::int32_t v) {
  bson_append_int32(doc, key.data(), static_cast<int>(key.size()), v);
}

// With meta field "meta" the tag "host" becomes "meta.host"; without a meta field the tag is a
// top-level key.
std::string MetaKey(const Layout& layout, const std::string& tag) {
  return layout.metaField.empty() ? tag : layout.metaField + "." + tag;
}

// A document's time field as milliseconds, its tags, and its other keys in stored order.
struct Decoded {
  // Left empty when the document has no time field. Decode does not fail on that: addDocument
  // refuses such a document, pivotRow makes a row without a time.
  std::optional<std::int64_t> time;
  std::map<std::string, std::string> tags;
  std::vector<std::pair<std::string, nlohmann::json>> fields;
};

// Sorts each key into one of four cases, tested in this order: time field, meta field, "_id"
// (dropped), anything else (a value field). A wrong type in the time or meta field fails the whole
// document, but either field may be absent.
Result<Decoded> Decode(const bson_t* doc, const Layout& layout) {
  Decoded out;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return Fail("mongo ts: malformed document");
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    if (key == layout.timeField) {
      if (!BSON_ITER_HOLDS_DATE_TIME(&it)) {
        return Fail(fmt::format("mongo ts: time field {} is not a date-time", key));
      }
      out.time = bson_iter_date_time(&it);
    } else if (!layout.metaField.empty() && key == layout.metaField) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Fail(fmt::format("mongo ts: meta field {} is not a document", key));
      bson_iter_t tag;
      // Recursing is valid only because the check above established that the value is a document.
      bson_iter_recurse(&it, &tag);
      while (bson_iter_next(&tag)) {
        if (!BSON_ITER_HOLDS_UTF8(&tag)) {
          return Fail(fmt::format("mongo ts: tag {} of meta field {} is not a string", bson_iter_key(&tag), key));
        }
        std::uint32_t len = 0;
        const char* s = bson_iter_utf8(&tag, &len);
        // Built with the explicit length, so a tag value holding a NUL byte is kept whole.
        out.tags[bson_iter_key(&tag)] = std::string(s, len);
      }
    } else if (key != "_id") {
      out.fields.emplace_back(key, nlohmann::json(m::ValueToJSON(it)));
    }
  }
  return out;
}

}  // namespace

// BSON keys end at the first NUL, so a name holding one would be cut short and is refused as well.
// For example "a.b" and "$gt" fail, while "a$b" passes.
Result<void> CheckPlainName(std::string_view name) {
  if (name.empty() || name.front() == '$' || name.find('.') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("invalid name \"{}\": it must not be empty, start with '$' or contain '.'", name));
  }
  return {};
}

Result<Bson> pointDocument(const Point& point, const Layout& layout, std::int64_t nowMillis) {
  if (layout.metaField.empty() && !point.Tags.empty()) {
    return Fail("without specified metaField name, can not insert data with tags");
  }
  Bson doc;
  // BSON does not stop a key from being appended twice, so the default time is left out when a
  // field of that name follows in the loop below. The meta field is handled the same way.
  if (!point.Fields.contains(layout.timeField)) {
    const std::int64_t ms = point.Timestamp.IsZero() ? nowMillis : point.Timestamp.UnixMilli();
    bson_append_date_time(doc.get(), layout.timeField.data(), static_cast<int>(layout.timeField.size()), ms);
  }
  // Without a meta field there is nothing to put under one.
  if (!layout.metaField.empty() && !point.Fields.contains(layout.metaField)) {
    // Written even when the point has no tags, as an empty document, which Decode reads back as no
    // tags. The child must be ended before the parent takes another key.
    bson_t tags;
    bson_append_document_begin(doc.get(), layout.metaField.data(), static_cast<int>(layout.metaField.size()), &tags);
    for (const auto& [k, v] : point.Tags) {
      bson_append_utf8(&tags, k.data(), static_cast<int>(k.size()), v.data(), static_cast<int>(v.size()));
    }
    bson_append_document_end(doc.get(), &tags);
  }
  for (const auto& [name, value] : point.Fields) {
    // One value that cannot be converted fails the whole point, and the partly built document is
    // dropped.
    if (auto r = m::AppendJSON(doc.get(), name, nlohmann::ordered_json(value), m::Numbers::kKeepTypes); !r) {
      return std::unexpected(r.error());
    }
  }
  return doc;
}

// Builds one filter key per tag plus one for the time range. Names and values are paired by
// position, and surplus entries of the longer list are ignored.
Result<Bson> queryJsonToMongoBson(const Query& query, const Layout& layout) {
  // The pointers refer into query.tagValues, so the query must stay unchanged until the filter is
  // built.
  std::map<std::string, const TagValue*> conds;  // a later pair on the same tag replaces an earlier one
  for (std::size_t i = 0; i < query.tagNames.size() && i < query.tagValues.size(); ++i) {
    // The bare tag is checked before MetaKey joins it, because the joined key contains a dot by
    // design.
    if (auto r = CheckPlainName(query.tagNames[i]); !r) return std::unexpected(r.error());
    conds[MetaKey(layout, query.tagNames[i])] = &query.tagValues[i];
  }
  Bson filter;
  for (const auto& [key, value] : conds) {
    if (const auto* one = std::get_if<std::string>(value)) {
      bson_append_utf8(filter.get(), key.data(), static_cast<int>(key.size()), one->data(), static_cast<int>(one->size()));
    } else {
      const auto& list = std::get<std::vector<std::string>>(*value);
      // A list ["a","b"] on tag "host" becomes {"meta.host": {"$in": ["a","b"]}}. An empty list
      // gives an empty $in, which matches no document.
      bson_t in, arr;
      bson_append_document_begin(filter.get(), key.data(), static_cast<int>(key.size()), &in);
      BSON_APPEND_ARRAY_BEGIN(&in, "$in", &arr);
      for (std::size_t i = 0; i < list.size(); ++i) {
        // BSON arrays are documents keyed by decimal index: "0", "1" and so on.
        const std::string idx = std::to_string(i);
        bson_append_utf8(&arr, idx.c_str(), -1, list[i].data(), static_cast<int>(list[i].size()));
      }
      bson_append_array_end(&in, &arr);
      bson_append_document_end(filter.get(), &in);
    }
  }
  // Only the low three bits choose the kind of range. A step is refused, and start and stop may
  // each be given alone.
  const QueryType bits = query.timeRange.bitmap & 7;
  if (bits & kStepBit) return Fail("mongo ts do not support set step option in query");
  if (bits != QueryLazy) {
    const std::string& t = layout.timeField;
    bson_t range;
    bson_append_document_begin(filter.get(), t.data(), static_cast<int>(t.size()), &range);
    // Both bounds are inclusive, at the millisecond precision of BSON dates.
    if (bits & kStartBit) BSON_APPEND_DATE_TIME(&range, "$gte", query.timeRange.start.UnixMilli());
    if (bits & kStopBit) BSON_APPEND_DATE_TIME(&range, "$lte", query.timeRange.stop.UnixMilli());
    bson_append_document_end(filter.get(), &range);
  }
  return filter;
}

Result<Bson> findOptions(const Query& query, const Layout& layout) {
  Bson opts;
  bson_t proj;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
  // With no field named, the projection is just {"_id": 0}, so everything else comes back. Naming
  // a field turns it into an inclusion list, which must then also carry the meta and time fields
  // for Decode to find them.
  if (!query.field.empty()) {
    if (auto r = CheckPlainName(query.field); !r) {
      bson_append_document_end(opts.get(), &proj);
      return std::unexpected(r.error());
    }
    AppendKey(&proj, query.field, 1);
    if (!layout.metaField.empty()) AppendKey(&proj, layout.metaField, 1);
    AppendKey(&proj, layout.timeField, 1);
  }
  BSON_APPEND_INT32(&proj, "_id", 0);
  bson_append_document_end(opts.get(), &proj);
  // Without desc no sort is sent, and the order is left to the server.
  if (query.desc) {
    bson_t sort;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
    AppendKey(&sort, layout.timeField, -1);
    bson_append_document_end(opts.get(), &sort);
  }
  // The limit is unsigned in the query but a signed 64-bit number in BSON, so larger values are
  // capped instead of turning negative.
  const std::int64_t limit = query.limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                 : static_cast<std::int64_t>(query.limit);
  if (limit != 0) {
    // Pages count from zero: limit 10 and page 2 skip 20 documents and return the next 10. A
    // negative page means no paging.
    if (query.page >= 0) {
      std::int64_t skip = 0;
      // On overflow the largest skip is used, which lies past any real data and gives an empty
      // page.
      if (__builtin_mul_overflow(limit, query.page, &skip)) skip = INT64_MAX;
      BSON_APPEND_INT64(opts.get(), "skip", skip);
    }
    BSON_APPEND_INT64(opts.get(), "limit", limit);
  } else if (query.page >= 0) {
    return Fail("do not specify how many data points will show in one page");
  }
  return opts;
}

Result<Bson> createOptions(const MongoTSOptions& options) {
  if (options.TimeField.empty()) return Fail("in mongodb ts, timeField is mandatory");
  Bson opts;
  bson_t ts;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "timeseries", &ts);
  bson_append_utf8(&ts, "timeField", -1, options.TimeField.data(), static_cast<int>(options.TimeField.size()));
  if (!options.MetaField.empty()) {
    bson_append_utf8(&ts, "metaField", -1, options.MetaField.data(), static_cast<int>(options.MetaField.size()));
  }
  // Passed on as given; when empty the key is left out and the server's default applies.
  if (!options.Granularity.empty()) {
    bson_append_utf8(&ts, "granularity", -1, options.Granularity.data(), static_cast<int>(options.Granularity.size()));
  }
  bson_append_document_end(opts.get(), &ts);
  // The expiry is a sibling of "timeseries", not part of it, so that subdocument is closed first.
  if (!options.Expired.empty()) {
    auto secs = timeStringToSeconds(options.Expired);
    if (!secs) return std::unexpected(secs.error());
    BSON_APPEND_INT64(opts.get(), "expireAfterSeconds", *secs);
  }
  return opts;
}

Result<Bson> indexCommand(const std::string& collection, const MongoTSOptions& options) {
  const Layout layout{options.TimeField, options.MetaField};
  Bson cmd;
  // The server takes the command's name from the first key, so this append has to stay first.
  bson_append_utf8(cmd.get(), "createIndexes", -1, collection.data(), static_cast<int>(collection.size()));
  bson_t list;
  BSON_APPEND_ARRAY_BEGIN(cmd.get(), "indexes", &list);
  for (std::size_t i = 0; i < options.Indexes.size(); ++i) {
    const std::string& entry = options.Indexes[i];
    Bson keys;
    std::size_t start = 0;
    // Splits on ';' and always handles the piece after the last one, so "", "a;" and "a;;b" each
    // produce an empty part and fail the name check.
    while (true) {
      const std::size_t semi = entry.find(';', start);
      const std::string part = entry.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      if (auto r = CheckPlainName(part); !r) {
        bson_append_array_end(cmd.get(), &list);
        return std::unexpected(r.error());
      }
      AppendKey(keys.get(), MetaKey(layout, part), 1);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // The name is derived from the keys: with meta field "m", entry "a;b" gives "m.a_1_m.b_1". The
    // driver allocates the string, and it is freed once the spec holds its copy.
    char* name = mongoc_collection_keys_to_index_string(keys.get());
    bson_t spec;
    const std::string idx = std::to_string(i);
    bson_append_document_begin(&list, idx.c_str(), -1, &spec);
    BSON_APPEND_DOCUMENT(&spec, "key", keys.get());
    BSON_APPEND_UTF8(&spec, "name", name);
    bson_append_document_end(&list, &spec);
    bson_free(name);
  }
  bson_append_array_end(cmd.get(), &list);
  return cmd;
}

Result<Layout> existingLayout(const bson_t* spec) {
  bson_iter_t it;
  std::string type = "";
  // An absent or non-string type leaves the text empty and ends in the error below.
  if (bson_iter_init_find(&it, spec, "type") && BSON_ITER_HOLDS_UTF8(&it)) type = bson_iter_utf8(&it, nullptr);
  if (type != "timeseries") {
    return Fail(fmt::format("here must be time serial collection, but it is {}, something is wrong", type));
  }
  Layout layout;
  bson_iter_t field;
  if (!bson_iter_init(&it, spec) || !bson_iter_find_descendant(&it, "options.timeseries.timeField", &field) ||
      !BSON_ITER_HOLDS_UTF8(&field)) {
    return Fail("timeField is mandatory but not set, error happend");
  }
  layout.timeField = bson_iter_utf8(&field, nullptr);
  // The first lookup moved the iterator forward, so it is started again from the top before
  // looking for the meta field, which is optional.
  if (bson_iter_init(&it, spec) && bson_iter_find_descendant(&it, "options.timeseries.metaField", &field) &&
      BSON_ITER_HOLDS_UTF8(&field)) {
    layout.metaField = bson_iter_utf8(&field, nullptr);
  }
  return layout;
}

// A document with fields cpu and mem adds one sample to each field's series under the same tag
// key. Decoding and the time check come first, so a refused document leaves the result untouched.
Result<void> addDocument(QueryResult& result, const bson_t* doc, const Layout& layout) {
  auto d = Decode(doc, layout);
  if (!d) return std::unexpected(d.error());
  if (!d->time) return Fail(fmt::format("mongo ts: document without time field {}", layout.timeField));
  const std::string key = SeriesKey(d->tags);
  for (auto& [name, value] : d->fields) {
    Samples& series = result.Results[name][key];
    if (series.Values.empty()) series.Tags = d->tags;
    series.Values.push_back({*d->time, std::move(value)});
  }
  return {};
}

// Has three outcomes: an error, an empty optional for a document without value fields, which the
// caller can skip, or a row.
Result<std::optional<PivotRow>> pivotRow(const bson_t* doc, const Layout& layout) {
  auto d = Decode(doc, layout);
  if (!d) return std::unexpected(d.error());
  if (d->fields.empty()) return std::optional<PivotRow>();
  PivotRow row;
  if (d->time) row[layout.timeField] = TimePoint::FromUnixMilli(*d->time, Zone::Local()).String();
  if (!layout.metaField.empty()) row[layout.metaField] = d->tags;
  // Decode already took the time and meta keys out of the fields, so these assignments cannot
  // overwrite the two set above.
  for (auto& [name, value] : d->fields) row[name] = std::move(value);
  return std::optional<PivotRow>(std::move(row));
}

}  // namespace tev::db::tsdb::mongots
