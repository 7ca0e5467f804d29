/*
 * Turns annotated CSV, the text form of Flux query answers, into typed records. Rows splits the
 * text into cells, then ParseAnnotatedCSV walks the rows with the types, defaults and header of
 * the current table, handing cells other than times and nulls to Typed. That table state is
 * dropped as a whole at a blank line or at the first annotation after a header, so one table's
 * types don't reach the next. A cell that doesn't fit its type fails the whole parse.
 */
#include "tev/db/tsdb/fluxcsv.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "tev/util/gotext.h"

namespace tev::db::tsdb {
namespace {

// Splits CSV into rows of cells (RFC 4180 quoting); a blank line is an empty row.
std::vector<std::vector<std::string>> Rows(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // `any` tells a row with content from a blank line: "a," gives two cells, the second empty,
  // while a bare line break gives a row with none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CRLF must count as one line end, or each would add an empty row, which the parser takes as
      // the end of a table.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) row.push_back(std::move(cell));
      rows.push_back(std::move(row));
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<nlohmann::json> Typed(const std::string& type, const std::string& cell) {
  if (type == "long") {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    // from_chars stops at the first character that doesn't fit, so the end check is what refuses
    // "12x"; a number out of range sets ec.
    if (ec != std::errc() || p != cell.data() + cell.size()) return Fail(fmt::format("invalid long {}", util::Quote(cell)));
    return v;
  }
  if (type == "unsignedLong") {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), v);
    if (ec != std::errc() || p != cell.data() + cell.size()) {
      return Fail(fmt::format("invalid unsignedLong {}", util::Quote(cell)));
    }
    return v;
  }
  if (type == "double") {
    char* end = nullptr;
    const double v = std::strtod(cell.c_str(), &end);
    if (cell.empty() || end != cell.c_str() + cell.size()) return Fail(fmt::format("invalid double {}", util::Quote(cell)));
    return v;
  }
  if (type == "boolean") {
    if (cell == "true") return true;
    if (cell == "false") return false;
    return Fail(fmt::format("invalid boolean {}", util::Quote(cell)));
  }
  return cell;
}

}  // namespace

Result<std::vector<FluxRecord>> ParseAnnotatedCSV(std::string_view text) {
  std::vector<FluxRecord> out;
  std::vector<std::string> types, defaults;
  std::optional<std::vector<std::string>> header;
  for (auto& row : Rows(text)) {
    if (row.empty()) {  // the blank line between tables
      header.reset();
      types.clear();
      defaults.clear();
      continue;
    }
    if (!row[0].empty() && row[0][0] == '#') {
      // Only the first annotation after a header resets, so the #datatype and #default rows of one
      // table add up.
      if (header) {  // annotations of the next table
        header.reset();
        types.clear();
        defaults.clear();
      }
      if (row[0] == "#datatype") types = row;
      if (row[0] == "#default") defaults = row;
      continue;
    }
    if (!header) {
      header = std::move(row);
      continue;
    }
    const auto& h = *header;
    FluxRecord rec;
    std::optional<std::string> error;
    // Column 0 holds the annotation names and is skipped. A row shorter than the header reads as
    // empty cells, which then take their defaults.
    for (std::size_t i = 1; i < h.size(); ++i) {
      std::string cell = i < row.size() ? row[i] : "";
      if (cell.empty() && i < defaults.size()) cell = defaults[i];
      const std::string type = i < types.size() ? types[i] : "string";
      if (cell.empty() && type != "string") {
        rec.values[h[i]] = nullptr;
        continue;
      }
      // The prefix match covers both dateTime:RFC3339 and dateTime:RFC3339Nano.
      if (type.rfind("dateTime", 0) == 0) {
        auto t = ParseRFC3339(cell);
        if (!t) return Fail(t.error());
        rec.times[h[i]] = *t;
        rec.values[h[i]] = cell;
        continue;
      }
      auto v = Typed(type, cell);
      if (!v) return Fail(v.error());
      rec.values[h[i]] = std::move(*v);
    }
    // A row with just these two columns is the server reporting a failed query, so its text
    // becomes the error.
    if (rec.values.contains("error") && rec.values.contains("reference") && rec.values.size() == 2) {
      const auto& e = rec.values["error"];
      return Fail(e.is_string() ? e.get<std::string>() : e.dump());
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace tev::db::tsdb
