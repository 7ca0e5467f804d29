/*
 * Turns sample values and times into text, trims or reverses result sets, and collects samples
 * into series. Text is built from the bottom up, from ValueString and TimeString through
 * SamplePoint and Samples to QueryResult. When a result is built, SetTags picks the current series
 * and Add appends to it field by field, so SetTags comes before the Adds that belong to it. Limits
 * and reversals on a QueryResult apply to each series on its own, not to the total.
 */
#include "tev/db/tsdb/result.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tev/db/tsdb/time.h"
#include "tev/util/gojson.h"

namespace tev::db::tsdb {
namespace {

// Go's %v of a float64: shortest digits, an exponent only below 1e-4 or from 1e21 on.
std::string FloatString(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is printed first because it yields the decimal exponent: 1234.5 gives
  // "1.2345e+03", so exp is 3 and the fixed form is used.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  int exp = 0;
  auto epos = text.find('e');
  // from_chars rejects a leading '+', so the sign is stepped over for "e+21" but kept for "e-05".
  std::from_chars(text.data() + epos + (text[epos + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 21)) return std::string(text);
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

template <class T>
void Truncate(std::vector<T>& v, std::uint64_t n) {
  // A limit of 0 empties the vector; a caller for whom 0 means no limit has to skip the call.
  if (v.size() > n) v.resize(static_cast<std::size_t>(n));
}

}  // namespace

std::string ValueString(const SampleValue& v) {
  switch (v.type()) {
    case SampleValue::value_t::string: return v.get_ref<const std::string&>();
    case SampleValue::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case SampleValue::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case SampleValue::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case SampleValue::value_t::number_float: return FloatString(v.get<double>());
    case SampleValue::value_t::null: return "<nil>";
    default: return util::GoJSON(v);
  }
}

std::string TimeString(Time t) {
  return FloatString(static_cast<double>(t) / static_cast<double>(second)) + ", " +
         TimePoint::FromUnixMilli(t, Zone::Local()).String();
}

std::string SamplePoint::String() const { return fmt::format("{} @[{}]", ValueString(Value), TimeString(Timestamp)); }

void Samples::reverse() { std::reverse(Values.begin(), Values.end()); }

void Samples::limit(std::uint64_t n) { Truncate(Values, n); }

std::string Samples::String() const {
  std::vector<std::string> tags, points;
  for (const auto& [k, v] : Tags) tags.push_back(k + ": " + v);
  for (const auto& p : Values) points.push_back(p.String());
  return fmt::format("\nTags[{}] =>\n{}", fmt::join(tags, ", "), fmt::join(points, "\n"));
}

void QueryResult::reverse() {
  for (auto& [field, matrix] : Results) {
    for (auto& [key, samples] : matrix) samples.reverse();
  }
}

void QueryResult::limit(std::uint64_t n) {
  for (auto& [field, matrix] : Results) {
    for (auto& [key, samples] : matrix) samples.limit(n);
  }
}

std::string QueryResult::String() const {
  std::vector<std::string> fields;
  for (const auto& [field, matrix] : Results) {
    std::vector<std::string> series;
    for (const auto& [key, samples] : matrix) series.push_back(samples.String());
    fields.push_back("\nfield: " + field + fmt::format("{}", fmt::join(series, "\n")));
  }
  return fmt::format("{}", fmt::join(fields, "\n"));
}

void PivotQueryResult::reverse() { std::reverse(Rows.begin(), Rows.end()); }

void PivotQueryResult::limit(std::uint64_t n) { Truncate(Rows, n); }

std::string SeriesKey(const std::map<std::string, std::string>& tags) { return util::GoJSON(nlohmann::json(tags)); }

void SeriesAppender::SetTags(std::map<std::string, std::string> tags) {
  // started_ lets the first call through even when its tags are empty and so equal the initial
  // tags_.
  if (started_ && tags == tags_) return;
  started_ = true;
  tags_ = std::move(tags);
  key_ = SeriesKey(tags_);
  // The cached pointers lead to series under the old key and would take samples for the wrong
  // tags.
  series_.clear();
}

void SeriesAppender::Add(const std::string& field, Time t, SampleValue value) {
  auto s = series_.find(field);
  if (s == series_.end()) {
    auto m = out_.Results.find(field);
    // A field that out_.Results does not already hold is dropped silently, so the wanted fields
    // must be entered beforehand.
    if (m == out_.Results.end()) return;
    auto [it, fresh] = m->second.try_emplace(key_);
    // A key seen before keeps its tags and points, so a series that comes back after another one
    // continues where it stopped.
    if (fresh) it->second.Tags = tags_;
    s = series_.emplace(field, &it->second).first;
  }
  s->second->Values.push_back({t, std::move(value)});
}

std::string RetentionPolicy::String() const {
  return fmt::format("rp{} config data last {} on {} replica", Name, Duration, Replicas);
}

}  // namespace tev::db::tsdb
