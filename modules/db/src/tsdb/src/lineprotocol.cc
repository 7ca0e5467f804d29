#include "tev/db/tsdb/lineprotocol.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tev/util/gotext.h"

namespace tev::db::tsdb {
namespace {

constexpr std::string_view kMeasurementSpecials = ", ";
constexpr std::string_view kKeySpecials = ",= ";

// Whether the text has a special, a backslash or a line break. One pass of its own: find_first_of
// tries every character against the set with a call each, the larger part of encoding a batch.
bool NeedsCare(std::string_view text, std::string_view specials) {
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-') {
      continue;
    }
    if (c == '\\' || c == '\n' || c == '\r' || specials.find(c) != std::string_view::npos) return true;
  }
  return false;
}

// The server skips the character after every backslash when it splits a line but unescapes only
// the escaped specials, so a backslash before a special (or at the end) cannot be written.
Result<void> AppendEscaped(std::string& out, std::string_view text, std::string_view specials, const char* what) {
  if (!NeedsCare(text, specials)) {
    out.append(text);  // the common case: nothing to escape
    return {};
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      return Fail(fmt::format("line protocol cannot carry a line break in {} {}", what, util::Quote(text)));
    }
    if (c == '\\' && (i + 1 == text.size() || specials.find(text[i + 1]) != std::string_view::npos)) {
      return Fail(fmt::format("line protocol cannot carry a backslash before a separator in {} {}", what,
                              util::Quote(text)));
    }
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return {};
}

Result<void> AppendFieldValue(std::string& out, const std::string& name, const nlohmann::json& v) {
  char buf[64];
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      out += 'i';
      return {};
    }
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail(fmt::format("field {} value {} is out of the integer range", util::Quote(name), u));
      }
      out += std::to_string(u);
      out += 'i';
      return {};
    }
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(fmt::format("field {} is unsupported value: {}", util::Quote(name), d));
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      return {};
    }
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::string:
      out += '"';
      for (char c : v.get_ref<const std::string&>()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      return {};
    default:
      return Fail(fmt::format("field {} has unsupported type {}", util::Quote(name), v.type_name()));
  }
}

}  // namespace

Result<void> AppendLine(std::string& out, std::string_view measurement, const Point& point) {
  if (point.Fields.empty()) return Fail("point without fields is unsupported");
  const std::size_t mark = out.size();
  auto fail = [&](Err e) {
    out.resize(mark);
    return Fail(std::move(e));
  };
  if (measurement.empty()) return fail(Err("point without measurement is unsupported"));
  if (auto r = AppendEscaped(out, measurement, kMeasurementSpecials, "measurement"); !r) return fail(r.error());
  for (const auto& [k, v] : point.Tags) {
    if (v.empty()) continue;
    out += ',';
    if (auto r = AppendEscaped(out, k, kKeySpecials, "tag key"); !r) return fail(r.error());
    out += '=';
    if (auto r = AppendEscaped(out, v, kKeySpecials, "tag value"); !r) return fail(r.error());
  }
  char sep = ' ';
  for (const auto& [k, v] : point.Fields) {
    out += sep;
    sep = ',';
    if (auto r = AppendEscaped(out, k, kKeySpecials, "field key"); !r) return fail(r.error());
    out += '=';
    if (auto r = AppendFieldValue(out, k, v); !r) return fail(r.error());
  }
  if (!point.Timestamp.IsZero()) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, point.Timestamp.UnixNano());
    out += ' ';
    out.append(buf, r.ptr);
  }
  out += '\n';
  return {};
}

Result<std::string> LineProtocolBody(const std::vector<Point>& points, const std::string* measurement) {
  std::string body;
  for (const auto& p : points) {
    if (auto r = AppendLine(body, measurement ? *measurement : p.Measurement, p); !r) return Fail(r.error());
    // Points of one batch are mostly alike: room for all of them after the first.
    if (&p == &points.front()) body.reserve(body.size() * points.size() + body.size() / 4 * points.size());
  }
  return body;
}

}  // namespace tev::db::tsdb
