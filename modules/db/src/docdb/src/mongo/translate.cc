/*
 * Turns JSON queries, updates, sortings and field filters into the BSON a MongoDB call takes, and
 * stored BSON documents back into JSON. A query passes from Filter through ParseObject to
 * Conditions, which makes one small document per member for Filter to join. Array updates share
 * ArrayUpdate, while setUpdate passes its parsed object on whole. Names from queries, updates,
 * sortings and projections go through CheckFieldPath before they become BSON keys. The functions
 * share no mutable state, and failures travel back as the error of a Result.
 */
#include "translate.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tev/db/docdb/query.h"
#include "tev/db/mongo/bsonjson.h"
#include "tev/util/gojson.h"

namespace tev::db::docdb::mongo {
namespace {

using Json = nlohmann::ordered_json;
using tev::db::mongo::AppendJSON;
using tev::db::mongo::Numbers;

Result<Json> ParseJSON(std::string_view text) {
  try {
    // Members keep the order of the text. A repeated name keeps its first place but takes the last
    // value, so {"a":1,"a":2} reads as {"a":2}.
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONParseMessage(e));
  }
}

Result<Json> ParseObject(std::string_view text, std::string_view what) {
  auto doc = ParseJSON(text);
  if (!doc) return doc;
  if (!doc->is_object()) return Fail(fmt::format("{} must be a JSON object, not {}", what, doc->type_name()));
  return doc;
}

bool Put(bson_t* doc, std::string_view key, const Json& v, Numbers numbers) {
  return AppendJSON(doc, key, v, numbers).has_value();
}

// Query numbers: integers when there is no fraction, else rounded to six decimals.
void AppendQueryNumber(bson_t* doc, std::string_view key, const Json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^63, about 9.223e18, so the cast cannot overflow. 3.0 becomes the
    // integer 3, while 1e19 fails the test and stays a double.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      Put(doc, key, Json(static_cast<std::int64_t>(d)), Numbers::kKeepTypes);
    } else if (std::isfinite(d)) {
      // Rounding goes through decimal text and back: 0.12345678 becomes 0.123457, and 0.0000001
      // becomes 0.
      const std::string text = fmt::format("{:.6f}", d);
      bson_append_double(doc, key.data(), static_cast<int>(key.size()), std::strtod(text.c_str(), nullptr));
    } else {
      bson_append_double(doc, key.data(), static_cast<int>(key.size()), d);
    }
    return;
  }
  Put(doc, key, v, Numbers::kKeepTypes);
}

// A scalar of a query (boolean, number, string) under key.
void AppendScalar(bson_t* doc, std::string_view key, const Json& v) {
  if (v.is_number()) {
    AppendQueryNumber(doc, key, v);
  } else {
    Put(doc, key, v, Numbers::kKeepTypes);
  }
}

// Null, arrays and objects fall outside, so a member such as {"a":{"$gt":5}} ends in Conditions as
// an unsupported type.
bool IsScalar(const Json& v) { return v.is_boolean() || v.is_number() || v.is_string(); }

void AppendRegex(bson_t* doc, std::string_view key, const std::string& pattern) {
  bson_t cond;
  // libbson builds the child inside doc, so nothing else may be appended to doc until the matching
  // end call.
  bson_append_document_begin(doc, key.data(), static_cast<int>(key.size()), &cond);
  bson_append_utf8(&cond, "$regex", -1, pattern.data(), static_cast<int>(pattern.size()));
  BSON_APPEND_UTF8(&cond, "$options", "i");
  bson_append_document_end(doc, &cond);
}

// One condition document per member, in member order.
Result<std::vector<Bson>> Conditions(const Json& query, bool regex) {
  std::vector<Bson> out;
  for (const auto& [name, v] : query.items()) {
    if (auto r = CheckFieldPath(name); !r) return std::unexpected(r.error());
    Bson cond;
    if (v.is_null()) return Fail(fmt::format("field {} is nil", name));
    if (regex && v.is_string()) {
      AppendRegex(cond.get(), name, v.get_ref<const std::string&>());
    } else if (IsScalar(v)) {
      AppendScalar(cond.get(), name, v);
    } else if (v.is_array()) {
      // All elements are checked before a child array is opened, so a refused element cannot leave
      // cond with an unfinished child. One null, object or nested array refuses the whole query.
      for (const auto& e : v) {
        if (!IsScalar(e)) return Fail(fmt::format("type {} not supported", e.type_name()));
      }
      // MongoDB does not accept $regex conditions inside $in, so each element gets its own
      // document under $or. {"a":["x",1]} becomes
      // {"$or":[{"a":{"$regex":"x","$options":"i"}},{"a":1}]}.
      if (regex) {
        bson_t any;
        BSON_APPEND_ARRAY_BEGIN(cond.get(), "$or", &any);
        std::size_t i = 0;
        for (const auto& e : v) {
          Bson one;
          if (e.is_string()) {
            AppendRegex(one.get(), name, e.get_ref<const std::string&>());
          } else {
            AppendScalar(one.get(), name, e);
          }
          const std::string idx = std::to_string(i++);
          bson_append_document(&any, idx.c_str(), -1, one.get());
        }
        bson_append_array_end(cond.get(), &any);
      } else {
        bson_t in, list;
        bson_append_document_begin(cond.get(), name.data(), static_cast<int>(name.size()), &in);
        BSON_APPEND_ARRAY_BEGIN(&in, "$in", &list);
        std::size_t i = 0;
        // A BSON array is a document keyed "0", "1" and so on, hence the counter as key.
        // {"a":[1,2.0]} gives {"a":{"$in":[1,2]}}.
        for (const auto& e : v) AppendScalar(&list, std::to_string(i++), e);
        bson_append_array_end(&in, &list);
        bson_append_document_end(cond.get(), &in);
      }
    } else {
      return Fail(fmt::format("type {} not supported", v.type_name()));
    }
    out.push_back(std::move(cond));
  }
  return out;
}

Result<Bson> Filter(std::string_view queryJson, bool regex) {
  if (queryJson.empty() || queryJson == "{}") return Bson();
  auto query = ParseObject(queryJson, "a query");
  if (!query) return std::unexpected(query.error());
  auto conds = Conditions(*query, regex);
  if (!conds) return std::unexpected(conds.error());
  // A text like "{ }" misses the shortcut above and ends here. The server refuses an empty $and,
  // so no conditions must give an empty filter.
  if (conds->empty()) return Bson();
  if (conds->size() == 1) return std::move(conds->front());
  // Conditions stay separate documents because merging could repeat a key: in regex mode
  // {"a":["x"],"b":["y"]} yields two conditions that are both keyed "$or".
  Bson filter;
  bson_t all;
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$and", &all);
  for (std::size_t i = 0; i < conds->size(); ++i) {
    const std::string idx = std::to_string(i);
    bson_append_document(&all, idx.c_str(), -1, (*conds)[i].get());
  }
  bson_append_array_end(filter.get(), &all);
  return filter;
}

// {op: {field: elements}} or, with a wrapper, {op: {field: {wrapper: elements}}}.
Result<Bson> ArrayUpdate(std::string_view newRecord, const char* op, const char* wrapper) {
  auto members = ParseObject(newRecord, "an update document");
  if (!members) return std::unexpected(members.error());
  Json fields = Json::object();
  for (auto& [name, v] : members->items()) {
    if (auto r = CheckFieldPath(name); !r) return std::unexpected(r.error());
    // A lone value is wrapped as well: an object value must stay an element, never modifiers.
    Json elements = v.is_array() ? v : Json::array({v});
    // The inner pair starts with a string, so nlohmann reads it as an object member and not as a
    // nested array. {"tags":"x"} becomes {"tags":{"$each":["x"]}} with that wrapper and
    // {"tags":["x"]} when wrapper is null.
    fields[name] = wrapper ? Json{{wrapper, std::move(elements)}} : std::move(elements);
  }
  Bson update;
  if (auto r = AppendJSON(update.get(), op, fields, Numbers::kDoubles); !r) return std::unexpected(r.error());
  return update;
}

}  // namespace

Result<void> CheckFieldPath(std::string_view path) {
  // BSON keys end at the first NUL, so a name holding one would be cut short or rejected later.
  if (path.find('\0') != std::string_view::npos) return Fail("field names must not contain NUL");
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    // For "a.b" the parts are "a" and then "b" from start 2. For "a." start equals the length,
    // which substr allows; the part is then empty and refused, as is an empty path.
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return Fail(fmt::format("invalid field name \"{}\": empty part", path));
    if (part.front() == '$') return Fail(fmt::format("invalid field name \"{}\": a part starts with '$'", path));
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

Result<Bson> queryJsonToMongoBson(std::string_view queryJson) { return Filter(queryJson, false); }

Result<Bson> queryJsonToMongoBsonWithRegex(std::string_view queryJson) { return Filter(queryJson, true); }

// Pages count from zero: page 2 with num 10 gives skip 20 and limit 10. A negative page means no
// paging, and then a positive num is still a plain limit. Options that were not asked for are left
// out.
Result<Bson> buildFindOptions(std::int64_t page, std::int64_t num, std::string_view sorting,
                              const FieldFilter& fieldFilter) {
  Bson opts;
  if (!sorting.empty()) {
    auto s = ParseSorting(sorting);
    if (!s) return std::unexpected(s.error());
    // ParseSorting has made sure that both lists are equally long, so Asc exists and can be
    // indexed alongside a non-empty Fields. Key order matters here, since the server sorts by the
    // first field before the next.
    if (s->Fields && !s->Fields->empty()) {
      bson_t sort;
      BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
      for (std::size_t i = 0; i < s->Fields->size(); ++i) {
        const std::string& f = (*s->Fields)[i];
        if (auto r = CheckFieldPath(f); !r) {
          // The child is closed before leaving, so opts is not destroyed with an append still
          // open.
          bson_append_document_end(opts.get(), &sort);
          return std::unexpected(r.error());
        }
        bson_append_int32(&sort, f.data(), static_cast<int>(f.size()), (*s->Asc)[i] ? 1 : -1);
      }
      bson_append_document_end(opts.get(), &sort);
    }
  }
  if (page >= 0) {
    if (num <= 0) return Fail("do not specify how many records will show in one page");
    std::int64_t skip = 0;
    // A page past anything storable is simply past the end.
    if (__builtin_mul_overflow(page, num, &skip)) skip = INT64_MAX;
    BSON_APPEND_INT64(opts.get(), "skip", skip);
    BSON_APPEND_INT64(opts.get(), "limit", num);
  } else if (num > 0) {
    BSON_APPEND_INT64(opts.get(), "limit", num);
  }
  if (!fieldFilter.empty()) {
    bson_t proj;
    BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &proj);
    for (const auto& [name, keep] : fieldFilter) {
      if (auto r = CheckFieldPath(name); !r) {
        bson_append_document_end(opts.get(), &proj);
        return std::unexpected(r.error());
      }
      bson_append_int32(&proj, name.data(), static_cast<int>(name.size()), keep ? 1 : 0);
    }
    bson_append_document_end(opts.get(), &proj);
  }
  return opts;
}

Result<Bson> setUpdate(std::string_view newRecord) {
  auto members = ParseObject(newRecord, "an update document");
  if (!members) return std::unexpected(members.error());
  // Names are checked before any BSON is built. The server reads a name like "a.b" as a path and
  // sets b inside a.
  for (const auto& [name, v] : members->items()) {
    if (auto r = CheckFieldPath(name); !r) return std::unexpected(r.error());
  }
  Bson update;
  if (auto r = AppendJSON(update.get(), "$set", *members, Numbers::kDoubles); !r) return std::unexpected(r.error());
  return update;
}

Result<Bson> arrayAppendUpdate(std::string_view newRecord, bool ignoreDuplicate) {
  // With $each both operators add the elements one by one; without it {"tags":["x","y"]} would add
  // the array itself as a single element. $addToSet leaves out values the array already holds.
  return ArrayUpdate(newRecord, ignoreDuplicate ? "$addToSet" : "$push", "$each");
}

// $pullAll removes by equality alone, so an element that looks like a query stays a value.
Result<Bson> arrayDeleteUpdate(std::string_view newRecord) { return ArrayUpdate(newRecord, "$pullAll", nullptr); }

Result<Bson> recordDocument(const RecordValue& record, bool raw) {
  return tev::db::mongo::DocumentFromJSON(record, raw ? Numbers::kKeepTypes : Numbers::kDoubles);
}

std::string recordText(const bson_t* doc) {
  std::vector<std::pair<std::string, Json>> members;
  bson_iter_t iter;
  if (bson_iter_init(&iter, doc)) {
    while (bson_iter_next(&iter)) {
      std::string key = bson_iter_key(&iter);
      if (key == "_id") continue;
      members.emplace_back(std::move(key), tev::db::mongo::ValueToJSON(iter));
    }
  }
  // Names sort by bytes, so "B" comes before "a". BSON may repeat a name; the stable sort keeps
  // such members in stored order, and the last one wins in the loop below.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // Json keeps insertion order, so the sorted order carries over into out.
  for (auto& [k, v] : members) out[k] = std::move(v);
  return util::GoJSON(out);
}

Result<RecordValue> decodeRawRecord(std::string_view bytes) {
  auto doc = Bson::FromBytes(bytes);
  if (!doc) return std::unexpected(doc.error());
  return tev::db::mongo::DocumentToJSON(doc->get());
}

}  // namespace tev::db::docdb::mongo
