/*
 * Builds and edits a Query, either through its setters or from JSON. Setting or resetting start,
 * stop or step changes both the value and its bit in timeRange.bitmap, and the two must stay in
 * step. NewQueryFromJsonBytes works in two stages: Decode checks the JSON types and fills a
 * QueryFromJson, then the members that differ from their empty value are applied over the defaults
 * of NewQuery. Failures come back as results whose texts follow the wording of Go's strconv and
 * encoding/json.
 */
#include "tev/db/tsdb/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tev/util/gotext.h"

namespace tev::db::tsdb {
namespace {

constexpr char kTagTypeMsg[] = "tag value only supports 'string' or '[]string' type";

// Signed decimal as strconv.ParseInt reads it.
Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so a plus is taken off by hand; the test on digits[0]
  // below then refuses "+-5".
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size() ||
      (plus && digits[0] == '-')) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", util::Quote(text)));
  }
  // On overflow from_chars still runs to the end of the digits, so 99999999999999999999 passes the
  // syntax test above and is reported here, while the same digits followed by a letter are a
  // syntax error.
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", util::Quote(text)));
  }
  return v;
}

}  // namespace

// tagNames and tagValues are parallel: index i in one belongs to index i in the other, so both
// must grow and shrink together. A name already present is added again, not replaced.
Result<void> Query::AddTag(std::string name, TagValue value) {
  tagNames.push_back(std::move(name));
  tagValues.push_back(std::move(value));
  return {};
}

Result<void> Query::AddTagJSON(std::string name, const nlohmann::json& value) {
  // Checked before either list is touched, so a refused value leaves the query as it was.
  if (!value.is_string()) return Fail(kTagTypeMsg);
  return AddTag(std::move(name), value.get<std::string>());
}

Result<void> Query::AddTags(const std::vector<std::string>& names, const std::vector<TagValue>& values) {
  // Pairs by index up to the shorter list: three names with two values add two tags, and the third
  // name is dropped without an error.
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) AddTag(names[i], values[i]);
  return {};
}

Result<void> Query::AddTagsJSON(const std::vector<std::string>& names, const std::vector<nlohmann::json>& values) {
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
    // Stops at the first bad value; the tags added before it stay in the query.
    if (auto r = AddTagJSON(names[i], values[i]); !r) return r;
  }
  return {};
}

Result<void> Query::DeleteTag(const std::string& name) {
  auto it = std::find(tagNames.begin(), tagNames.end(), name);
  if (it == tagNames.end()) return Fail(fmt::format("tag name({}) do not exist", name));
  // The index is taken before the erase, which invalidates the iterator. Only the first tag of
  // that name goes.
  const auto idx = it - tagNames.begin();
  tagNames.erase(it);
  tagValues.erase(tagValues.begin() + idx);
  return {};
}

Result<void> Query::DeleteTags(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    // Not all or nothing: names deleted before a missing one stay deleted. A name listed twice
    // needs two tags.
    if (auto r = DeleteTag(n); !r) return r;
  }
  return {};
}

void Query::SetStart(TimePoint t) {
  timeRange.start = std::move(t);
  // The bit is what tells a start that was set from one that was not.
  timeRange.bitmap |= kStartBit;
}

void Query::ResetStart() {
  timeRange.start = TimePoint();
  // Clears this bit alone and leaves the others as they were.
  timeRange.bitmap &= static_cast<QueryType>(~kStartBit);
}

void Query::SetStop(TimePoint t) {
  timeRange.stop = std::move(t);
  timeRange.bitmap |= kStopBit;
}

void Query::ResetStop() {
  timeRange.stop = TimePoint();
  timeRange.bitmap &= static_cast<QueryType>(~kStopBit);
}

// One whole number and one unit letter: "5m" gives 300 seconds. "1h30m" fails, because "1h30" is
// left in front of the last letter. On failure the old step and its bit remain.
Result<void> Query::SetStep(std::string_view text) {
  std::int64_t unit = 0;
  // Empty text is mapped to a character that no case takes, so it ends in the default and size() -
  // 1 below cannot wrap.
  switch (text.empty() ? '\0' : text.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return Fail("not set date unit or wrong date unit format(d/h/m/s)");
  }
  auto n = ParseInt(text.substr(0, text.size() - 1));
  if (!n) return Fail(n.error());
  timeRange.step = std::chrono::seconds(*n * unit);
  timeRange.bitmap |= kStepBit;
  return {};
}

void Query::ResetStep() {
  timeRange.step = Nanos(0);
  timeRange.bitmap &= static_cast<QueryType>(~kStepBit);
}

Result<void> Query::SetRPName(std::string name) {
  rpName = std::move(name);
  return {};
}

Result<void> Query::ResetRPName() {
  rpName.clear();
  return {};
}

Result<void> Query::SetPage(std::int64_t n) {
  // Zero is accepted; a refused value leaves the page unchanged.
  if (n < 0) return Fail("the value of page cannot be less than 0");
  page = n;
  return {};
}

// "2h" gives 7200. Unlike SetStep, it reads the number before the unit, so "xy" is reported as a
// bad number and only "5y" as a bad unit.
Result<std::int64_t> timeStringToSeconds(std::string_view text) {
  if (text.empty()) return Fail("not support unit in time, choose[s, m, h, d] for your time");
  auto n = ParseInt(text.substr(0, text.size() - 1));
  if (!n) return Fail(n.error());
  switch (text.back()) {
    case 's': return *n;
    case 'm': return *n * 60;
    case 'h': return *n * 3600;
    case 'd': return *n * 86400;
    default: return Fail("not support unit in time, choose[s, m, h, d] for your time");
  }
}

namespace {

using OJson = nlohmann::ordered_json;

// The decoded JSON form before it becomes a Query.
struct QueryFromJson {
  std::string Field;
  TimePoint Start;
  TimePoint Stop;
  // Kept as text; SetStep checks it when the query is built.
  std::string Step;
  std::vector<std::string> TagNames;
  // Held as any JSON, because the string check comes later, in AddTagJSON.
  std::vector<nlohmann::json> TagValues;
  bool Desc = false;
  // 0 stands for no limit given; an explicit 0 is treated the same.
  std::uint64_t Limit = 0;
  std::int64_t Page = 0;
  bool havePage = false;  // an absent Page must not turn a plain limit into paging
  std::string RP;
};

// A number carries its own text, so a 5 given for Step reads "cannot unmarshal number 5 into Go
// struct field QueryFromJson.Step of type string".
std::string JsonKind(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::string: return "string";
    case OJson::value_t::boolean: return "bool";
    case OJson::value_t::array: return "array";
    case OJson::value_t::object: return "object";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
    case OJson::value_t::number_float: return "number " + v.dump();
    default: return "null";
  }
}

std::unexpected<Err> TypeError(const OJson& v, const char* field, const char* go_type) {
  return Fail(fmt::format("json: cannot unmarshal {} into Go struct field QueryFromJson.{} of type {}", JsonKind(v),
                          field, go_type));
}

// Lets "limit" or "LIMIT" match Limit. The casts matter because tolower is undefined for negative
// char values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Result<void> DecodeMember(QueryFromJson& q, std::string_view key, const OJson& v) {
  if (v.is_null()) return {};  // null leaves a field as it is
  auto str = [&](std::string& out, const char* name) -> Result<void> {
    if (!v.is_string()) return TypeError(v, name, "string");
    out = v.get<std::string>();
    return {};
  };
  auto time = [&](TimePoint& out, const char* name) -> Result<void> {
    if (!v.is_string()) return TypeError(v, name, "time.Time");
    auto t = ParseRFC3339(v.get<std::string>());
    if (!t) return Fail(t.error());
    out = *t;
    return {};
  };
  if (EqualFold(key, "Field")) return str(q.Field, "Field");
  if (EqualFold(key, "Start")) return time(q.Start, "Start");
  if (EqualFold(key, "Stop")) return time(q.Stop, "Stop");
  if (EqualFold(key, "Step")) return str(q.Step, "Step");
  if (EqualFold(key, "RP")) return str(q.RP, "RP");
  if (EqualFold(key, "TagNames")) {
    if (!v.is_array()) return TypeError(v, "TagNames", "[]string");
    // A second key that matches, say "tagnames" after "TagNames", replaces the earlier list
    // instead of adding to it.
    q.TagNames.clear();
    for (const auto& e : v) {
      if (!e.is_string()) return TypeError(e, "TagNames", "string");
      q.TagNames.push_back(e.get<std::string>());
    }
    return {};
  }
  if (EqualFold(key, "TagValues")) {
    if (!v.is_array()) return TypeError(v, "TagValues", "[]interface {}");
    q.TagValues.clear();
    // The document is an ordered_json and the field a plain json, so each element crosses over as
    // text.
    for (const auto& e : v) q.TagValues.push_back(nlohmann::json::parse(e.dump()));
    return {};
  }
  if (EqualFold(key, "Desc")) {
    if (!v.is_boolean()) return TypeError(v, "Desc", "bool");
    q.Desc = v.get<bool>();
    return {};
  }
  if (EqualFold(key, "Limit")) {
    // Takes whole numbers from 0 up; -1 and 1.5 are refused.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      return TypeError(v, "Limit", "uint64");
    }
    q.Limit = v.get<std::uint64_t>();
    return {};
  }
  if (EqualFold(key, "Page")) {
    // is_number_integer is true for unsigned numbers as well, so those above INT64_MAX need their
    // own test or the conversion below would change them. Negative pages pass here and are dealt
    // with when the query is built.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      return TypeError(v, "Page", "int64");
    }
    q.Page = v.get<std::int64_t>();
    q.havePage = true;
    return {};
  }
  return {};  // unknown keys are ignored
}

Result<QueryFromJson> Decode(std::string_view bytes) {
  OJson doc;
  try {
    doc = OJson::parse(bytes);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  QueryFromJson q;
  // A bare null is an empty request, not an error.
  if (doc.is_null()) return q;
  if (!doc.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type tsdb.QueryFromJson", JsonKind(doc)));
  }
  // Members come in the order of the text, so of "limit":5 and "LIMIT":6 the later one, 6, wins.
  for (const auto& [key, value] : doc.items()) {
    if (auto r = DecodeMember(q, key, value); !r) return Fail(r.error());
  }
  return q;
}

}  // namespace

Result<Query> NewQueryFromJsonBytes(std::string_view json) {
  auto decoded = Decode(json);
  if (!decoded) return Fail(fmt::format("query json format is not valid, err=({})", decoded.error().message()));
  const QueryFromJson& in = *decoded;
  Query q = NewQuery();
  // Values without any names are ignored rather than refused.
  if (!in.TagNames.empty()) {
    if (auto r = q.AddTagsJSON(in.TagNames, in.TagValues); !r) return Fail(r.error());
  }
  if (!in.Field.empty()) q.field = in.Field;
  // A zero time counts as not given, so its bit stays clear.
  if (!in.Start.IsZero()) q.SetStart(in.Start);
  if (!in.Stop.IsZero()) q.SetStop(in.Stop);
  if (!in.Step.empty()) {
    if (auto r = q.SetStep(in.Step); !r) return Fail(r.error());
  }
  if (in.Limit != 0) {
    q.limit = in.Limit;
    // A negative page next to a limit is passed over and the default stays.
    if (in.havePage && in.Page >= 0) q.page = in.Page;
  } else if (in.Page > 0) {
    // Page 3 without a limit is an error; a page of 0 or below without one is let through and
    // ignored.
    return Fail("'page' option must specify a limit value");
  }
  if (in.Desc) q.desc = true;
  if (!in.RP.empty()) q.rpName = in.RP;
  return q;
}

}  // namespace tev::db::tsdb
