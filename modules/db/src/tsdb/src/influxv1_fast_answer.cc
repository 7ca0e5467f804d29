/*
 * Reads an answer body through JSON parser events, without building a document. The stack holds
 * the role of each open container, and together with the latest key it decides where a value goes;
 * a callback that returns false ends the read. Row cells of all series lie in one flat array and
 * their texts in one string, with rows and cells holding offsets. Read must have returned true
 * before Document or AppendSeries is used.
 */
#include "influxv1_fast_answer.h"

#include "jsonscan.h"
#include "tev/db/tsdb/influxv1.h"
#include "tev/db/tsdb/time.h"

namespace tev::db::tsdb::influxv1 {

// Nothing is reset here, so a reader takes one body. An object without "results", such as {},
// parses but still gives false.
bool FastAnswer::Read(const std::string& body) {
  // Texts are shorter than the body, and a cell of a row takes some ten bytes of it: room made
  // once instead of grown (and copied) step by step.
  text_.reserve(body.size());
  // A body of 800,000 bytes gets room for 100,000 cells, against some 80,000 needed at ten bytes
  // each.
  cells_.reserve(body.size() / 8);
  return jsonscan::SaxParse(body, *this) && hasResults_;
}

bool FastAnswer::null() { return scalar(Cell()); }

bool FastAnswer::boolean(bool v) {
  Cell c;
  c.kind = Kind::Bool;
  c.b = v;
  return scalar(c);
}

bool FastAnswer::number_integer(number_integer_t v) {
  Cell c;
  c.kind = Kind::Int;
  c.i = v;
  return scalar(c);
}

bool FastAnswer::number_unsigned(number_unsigned_t v) {
  Cell c;
  c.kind = Kind::Uint;
  c.u = v;
  return scalar(c);
}

bool FastAnswer::number_float(number_float_t v, const string_t&) {
  Cell c;
  c.kind = Kind::Float;
  c.d = v;
  return scalar(c);
}

bool FastAnswer::string(string_t& v) {
  Cell c;
  c.kind = Kind::Text;
  // Taken before the text is appended, so it is the place where `v` will start.
  c.text.off = static_cast<std::uint32_t>(text_.size());
  c.text.len = static_cast<std::uint32_t>(v.size());
  // Offsets are 32 bits wide; past that they would wrap and point at the wrong text, so the body
  // is refused.
  if (text_.size() + v.size() > UINT32_MAX) return false;
  const Role top = stack_.empty() ? Role::Root : stack_.back();
  if (top == Role::Row) {
    text_ += v;
    return scalar(c);
  }
  // Names are kept as texts of their own.
  if (top == Role::Series && key_ == "name") {
    Series& s = results_.back().series.back();
    if (s.hasName) return false;
    s.hasName = true;
    s.name = v;
    return true;
  }
  if (top == Role::Columns) {
    results_.back().series.back().columns.push_back(v);
    return true;
  }
  // Reached by a textual statement_id, whose cell needs its text stored; elsewhere scalar()
  // refuses the value.
  text_ += v;
  return scalar(c);
}

bool FastAnswer::key(string_t& k) {
  // One key for all levels is enough: after a nested container closes, the parent's next key
  // replaces it before it is read again.
  key_ = k;
  return true;
}

bool FastAnswer::start_object(std::size_t) {
  if (stack_.empty()) {
    stack_.push_back(Role::Root);
    return true;
  }
  switch (stack_.back()) {
    case Role::Results:
      results_.emplace_back();
      stack_.push_back(Role::Result);
      return true;
    case Role::SeriesList:
      results_.back().series.emplace_back();
      stack_.push_back(Role::Series);
      return true;
    default: return false;  // tags, messages, objects as cells
  }
}

bool FastAnswer::start_array(std::size_t) {
  if (stack_.empty()) return false;
  // Points at the flag that records whether this key was already met in the same object.
  bool* seen = nullptr;
  Role role{};
  switch (stack_.back()) {
    case Role::Root:
      if (key_ != "results") return false;
      seen = &hasResults_, role = Role::Results;
      break;
    case Role::Result:
      if (key_ != "series") return false;
      seen = &results_.back().hasSeries, role = Role::SeriesList;
      break;
    case Role::Series:
      if (key_ == "columns") {
        seen = &results_.back().series.back().hasColumns, role = Role::Columns;
      } else if (key_ == "values") {
        seen = &results_.back().series.back().hasValues, role = Role::Values;
      } else {
        return false;
      }
      break;
    case Role::Values:
      // The row starts at the current end of cells_ and scalar() raises its count. With 3 cells
      // per row, the second row has first 3. Rows stay contiguous because a container inside a row
      // is refused.
      results_.back().series.back().rows.push_back({cells_.size(), 0});
      stack_.push_back(Role::Row);
      return true;
    default: return false;
  }
  // A repeated key: the decoded document keeps the last one.
  if (*seen) return false;
  *seen = true;
  stack_.push_back(role);
  return true;
}

bool FastAnswer::close() {
  stack_.pop_back();
  return true;
}

bool FastAnswer::scalar(Cell c) {
  if (stack_.empty()) return false;
  switch (stack_.back()) {
    case Role::Row:
      cells_.push_back(c);
      ++results_.back().series.back().rows.back().count;
      return true;
    case Role::Result: {
      // Anything but the statement's number (an error, a partial mark) is for the decoded document.
      ResultData& r = results_.back();
      if (key_ != "statement_id" || r.hasId) return false;
      r.hasId = true;
      r.id = c;
      return true;
    }
    // A value such as the 5 in "columns":["time",5] ends the read here.
    default: return false;
  }
}

nlohmann::json FastAnswer::Json(const Cell& c) const {
  switch (c.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return c.b;
    case Kind::Int: return c.i;
    case Kind::Uint: return c.u;
    case Kind::Float: return c.d;
    case Kind::Text: return std::string(Text(c));
  }
  return nullptr;
}

// Keys that were not in the body stay absent, while an empty array stays an empty array. The index
// is not checked, so `i` must be below size().
nlohmann::json FastAnswer::Document(std::size_t i) const {
  const ResultData& r = results_[i];
  nlohmann::json out = nlohmann::json::object();
  if (r.hasId) out["statement_id"] = Json(r.id);
  if (!r.hasSeries) return out;
  nlohmann::json& series = out["series"] = nlohmann::json::array();
  for (const Series& s : r.series) {
    nlohmann::json one = nlohmann::json::object();
    if (s.hasName) one["name"] = s.name;
    if (s.hasColumns) one["columns"] = s.columns;
    if (s.hasValues) {
      nlohmann::json& values = one["values"] = nlohmann::json::array();
      for (const Row& row : s.rows) {
        nlohmann::json cells = nlohmann::json::array();
        for (std::size_t k = 0; k < row.count; ++k) cells.push_back(Json(cells_[row.first + k]));
        values.push_back(std::move(cells));
      }
    }
    series.push_back(std::move(one));
  }
  return out;
}

// Takes the same steps as ConvertSeries in influxv1_answer.cc, so a change to one has to be made
// in the other. The caller checks `i` and discards `out` on false, as FindResult does.
bool FastAnswer::AppendSeries(std::size_t i, std::size_t tagCount, QueryResult& out) const {
  for (const Series& s : results_[i].series) {
    const auto& cols = s.columns;
    if (cols.size() < 1 + tagCount) return false;
    const std::size_t firstTag = cols.size() - tagCount;
    for (std::size_t k = 1; k < firstTag; ++k) out.Results.try_emplace(cols[k]);
    SeriesAppender append(out);
    const Cell* last = nullptr;  // the row whose tag cells are the current tags
    for (const Row& row : s.rows) {
      // Without this check a short row would read on into the cells of the next one.
      if (row.count != cols.size()) return false;
      const Cell* cells = &cells_[row.first];
      if (cells[0].kind != Kind::Text) return false;
      auto t = ParseRFC3339(Text(cells[0]));
      if (!t) return false;
      bool sameTags = last != nullptr;
      for (std::size_t k = firstTag; sameTags && k < cols.size(); ++k) {
        const Cell &a = cells[k], &b = last[k];
        // Kinds are compared because a null cell has zero offset and length, so its text would
        // equal that of an empty string. A number in a tag column makes this false, which leads to
        // the kind check below.
        sameTags = IsTagCell(a) && a.kind == b.kind && Text(a) == Text(b);
      }
      if (!sameTags) {
        std::map<std::string, std::string> tags;
        for (std::size_t k = firstTag; k < cols.size(); ++k) {
          if (cells[k].kind == Kind::Null) continue;
          if (cells[k].kind != Kind::Text) return false;
          tags[cols[k]] = std::string(Text(cells[k]));
        }
        append.SetTags(std::move(tags));
        // The pointer stays valid because cells_ does not grow after Read.
        last = cells;
      }
      for (std::size_t k = 1; k < firstTag; ++k) {
        // Going through Json and ConvertNumber gives the value the decoded path would: 3.0 is
        // stored as the integer 3 either way.
        if (cells[k].kind != Kind::Null) append.Add(cols[k], t->UnixMilli(), ConvertNumber(Json(cells[k])));
      }
    }
  }
  return true;
}

}  // namespace tev::db::tsdb::influxv1
