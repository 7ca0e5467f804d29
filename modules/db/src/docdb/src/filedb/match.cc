/*
 * Decides whether record values satisfy query values, and turns values into text, numbers or
 * rewritten JSON. Matching works on parsed values and rests on one recursive equality test. The
 * text and number readings take raw value text and tell types apart by its first character.
 * Rewriting goes through one recursive copy that sorts members, and projection uses it to give its
 * output a fixed form.
 */
#include "match.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "jsontext.h"
#include "tev/util/gojson.h"

namespace tev::db::docdb::filedb {

bool JSONEqual(const Json& a, const Json& b) {
  // Runs before the type test because integers and floats are different types here, so 1 equals
  // 1.0.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!JSONEqual(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // With equal sizes and unique keys, finding each member of a in b proves that both hold the
      // same members.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !JSONEqual(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool MemberMatches(const Json& query, const Json* record) {
  static const Json kNull;
  const Json& rec = record ? *record : kNull;
  // Two arrays need one common element; they are not compared as wholes, so [1,2] matches [2,3]
  // and an empty array matches nothing.
  if (query.is_array() && rec.is_array()) {
    for (const auto& q : query) {
      for (const auto& r : rec) {
        if (JSONEqual(q, r)) return true;
      }
    }
    return false;
  }
  if (query.is_array()) {
    return std::any_of(query.begin(), query.end(), [&](const Json& q) { return JSONEqual(q, rec); });
  }
  if (rec.is_array()) {
    return std::any_of(rec.begin(), rec.end(), [&](const Json& r) { return JSONEqual(query, r); });
  }
  return JSONEqual(query, rec);
}

std::string ValueText(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return {};
  // The first character tells the type, so raw must not start with space.
  switch (raw->front()) {
    case '"':
      return DecodeString(*raw);
    case 'n':
      return {};
    default:
      return std::string(*raw);
  }
}

double ValueNumber(std::optional<std::string_view> raw) {
  if (!raw || raw->empty()) return 0;
  std::string_view text = *raw;
  // Holds the unescaped text that the view points into, so it must outlive the parse below.
  std::string decoded;
  switch (text.front()) {
    case 't':
      return 1;
    case 'f':
    case 'n':
    case '{':
    case '[':
      return 0;
    case '"':
      decoded = DecodeString(text);
      text = decoded;
      break;
    default:
      break;
  }
  // from_chars takes no leading '+', which a decimal text may carry.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number in range: "12abc" and "1e999" both give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

namespace {

// A copy with members in ascending key order at every level; numbers as doubles when asked.
Json Rebuilt(const Json& v, bool doubles) {
  if (doubles && v.is_number()) return Json(v.get<double>());
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(Rebuilt(e, doubles));
    return out;
  }
  if (v.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(v.size());
    // An ordered_json object keeps insertion order, so adding members by sorted key fixes the
    // output order.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = Rebuilt(v.at(k), doubles);
    return out;
  }
  return v;
}

}  // namespace

Json Decoded(const Json& v) { return Rebuilt(v, true); }

Json KeySorted(const Json& v) { return Rebuilt(v, false); }

bool HasNonFinite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    return std::any_of(v.begin(), v.end(), [](const Json& e) { return HasNonFinite(e); });
  }
  return false;
}

std::string ApplyFieldFilter(const Json& record, const FieldFilter& filter) {
  Json picked = Json::object();
  // One true entry switches to picking: {a: true, b: false} on {"b":2} gives {"a":null}. With no
  // true entry the whole record is copied and the false names are removed.
  const bool any_true = std::any_of(filter.begin(), filter.end(), [](const auto& e) { return e.second; });
  if (any_true) {
    for (const auto& [name, keep] : filter) {
      if (!keep) continue;
      auto it = record.is_object() ? record.find(name) : record.end();
      picked[name] = it != record.end() ? *it : Json();
    }
  } else if (record.is_object()) {
    picked = record;
  }
  for (const auto& [name, keep] : filter) {
    if (!keep) picked.erase(name);
  }
  return util::GoJSON(Decoded(picked));
}

std::string SingleNumberText(const Json& number) {
  // 3.0 gives "3". The cast below is defined only inside its range; NaN fails the trunc test and
  // 1e20 the range test, so both take the decimal path.
  const double d = number.get<double>();
  // [-2^63, 2^63): the doubles that convert to a 64-bit integer exactly.
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<long long>(d));
  }
  std::string out;
  util::AppendJSONFloat(out, d, /*allow_exponent=*/false);
  return out;
}

}  // namespace tev::db::docdb::filedb
