/*
 * Builds the InfluxQL text of select and count queries from a Query. Both builders take their tag
 * and time conditions from WhereClause and their from part from Source. Names, values and patterns
 * of the query enter the text through Ident, String or Regex, so each is quoted for the place it
 * stands in. Nothing is sent here: the result is the finished statement or the first error met.
 */
#include "tev/db/tsdb/influxv1.h"

#include <fmt/format.h>

namespace tev::db::tsdb {

namespace influxql {
namespace {

// InfluxQL string and identifier escapes: \\, \n and the quote.
std::string Quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    // Only the quote in use is escaped, so Ident leaves ' alone and String leaves " alone: it's
    // becomes 'it\'s' as a string but "it's" as an identifier.
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string TagCondition(const std::string& name, const std::string& value, bool regex) {
  return Ident(name) + (regex ? " =~ " + Regex(value) : " = " + String(value));
}

Result<void> CheckPaging(const Query& q) {
  // A negative page means no offset. Page 0 already counts as paging and therefore needs a limit.
  if (q.limit == 0 && q.page >= 0) return Fail("do not specify how many data points will show in one page");
  return {};
}

}  // namespace

std::string Ident(std::string_view name) { return Quoted(name, '"'); }

std::string String(std::string_view text) { return Quoted(text, '\''); }

std::string Regex(std::string_view pattern) {
  std::string out = "/";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      out += '\\';
      // An escape stays as written; a lone trailing backslash would swallow the closing slash.
      out += i + 1 < pattern.size() ? pattern[++i] : '\\';
    } else if (c == '/') {
      out += "\\/";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '/';
  return out;
}

std::string Source(std::string_view rp, std::string_view measurement) {
  // The two names are quoted separately, so a dot inside either one stays part of that name.
  return rp.empty() ? Ident(measurement) : Ident(rp) + "." + Ident(measurement);
}

Result<std::string> WhereClause(const Query& query, bool regex) {
  std::vector<std::string> conds;
  // Names and values pair up by index, as far as the shorter list goes. A list of values becomes
  // ("host" = 'a' or "host" = 'b'), bracketed because "and" binds tighter than "or".
  for (std::size_t i = 0; i < query.tagNames.size() && i < query.tagValues.size(); ++i) {
    const std::string& name = query.tagNames[i];
    if (const auto* one = std::get_if<std::string>(&query.tagValues[i])) {
      conds.push_back(TagCondition(name, *one, regex));
    } else {
      std::vector<std::string> any;
      for (const auto& v : std::get<std::vector<std::string>>(query.tagValues[i])) {
        any.push_back(TagCondition(name, v, regex));
      }
      conds.push_back("(" + fmt::format("{}", fmt::join(any, " or ")) + ")");
    }
  }
  const auto& tr = query.timeRange;
  if (tr.bitmap & kStepBit) return Fail("influxdbv1 do not support set step option in query");
  if (tr.bitmap & kStartBit) conds.push_back("time >= " + std::to_string(tr.start.UnixNano()));
  if (tr.bitmap & kStopBit) conds.push_back("time <= " + std::to_string(tr.stop.UnixNano()));
  // Empty when the query sets no condition; the callers then leave out "where" altogether.
  return fmt::format("{}", fmt::join(conds, " and "));
}

Result<std::string> SelectStatement(const Query& query, const std::vector<std::string>& fields,
                                    const std::vector<std::string>& tagKeys, std::string_view measurement,
                                    bool regex) {
  auto where = WhereClause(query, regex);
  if (!where) return Fail(where.error());
  if (auto r = CheckPaging(query); !r) return Fail(r.error());
  std::string s = "select ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ", ";
    // In regex mode the fields are patterns too, while the tag keys below stay exact names.
    s += regex ? Regex(fields[i]) : Ident(fields[i]);
  }
  for (const auto& k : tagKeys) s += ", " + Ident(k);
  s += " from " + Source(query.rpName, measurement);
  if (!where->empty()) s += " where " + *where;
  if (query.desc) s += " order by desc ";
  if (query.limit != 0) {
    s += fmt::format(" limit {}", query.limit);
    // Pages count from 0: page 2 with limit 50 gives offset 100. The cast makes the product 64
    // bits wide.
    if (query.page >= 0) s += fmt::format(" offset {}", static_cast<std::uint64_t>(query.page) * query.limit);
  }
  return s;
}

// Counts the whole matching range: order, limit and page of the query are not looked at, and tag
// values are compared exactly.
Result<std::string> CountStatement(const Query& query, std::string_view measurement) {
  if (query.field.empty()) return Fail("must specify a field");
  auto where = WhereClause(query, false);
  if (!where) return Fail(where.error());
  std::string s = "select count(" + Ident(query.field) + ") from " + Source(query.rpName, measurement);
  if (!where->empty()) s += " where " + *where;
  return s;
}

}  // namespace influxql

}  // namespace tev::db::tsdb
