/*
 * Keeps a sort order as two parallel optional lists, converts it to and from JSON, and works out
 * which slice of a result a page covers. Ascending and Descending grow both lists together, Build
 * writes them out, and ParseSorting reads them back, refusing unequal lengths so that one index
 * serves both. SelectPage stands apart and works on counts alone.
 */
#include "tev/db/docdb/query.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tev/util/gojson.h"

namespace tev::db::docdb {

Sorting& Sorting::Ascending(std::string field) {
  if (!Fields) Fields.emplace();
  if (!Asc) Asc.emplace();
  Fields->push_back(std::move(field));
  Asc->push_back(true);
  return *this;
}

Sorting& Sorting::Descending(std::string field) {
  if (!Fields) Fields.emplace();
  if (!Asc) Asc.emplace();
  Fields->push_back(std::move(field));
  Asc->push_back(false);
  return *this;
}

std::string Sorting::Build() const {
  std::string out = "{\"fields\":";
  // An absent list is written as null and an empty one as [], a difference ParseSorting keeps.
  // Ascending("a") then Descending("b") on a new Sorting gives
  // {"fields":["a","b"],"asc":[true,false]}.
  if (!Fields) {
    out += "null";
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < Fields->size(); ++i) {
      if (i) out.push_back(',');
      util::AppendJSONString(out, (*Fields)[i]);
    }
    out.push_back(']');
  }
  out += ",\"asc\":";
  if (!Asc) {
    out += "null";
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < Asc->size(); ++i) {
      if (i) out.push_back(',');
      out += (*Asc)[i] ? "true" : "false";
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

void Sorting::Clear() {
  // Both lists end up present but empty, so Build then writes [] and not null.
  Fields.emplace();
  Asc.emplace();
}

std::string JSONParseMessage(const std::exception& e) {
  std::string_view text = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] ".
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

Result<Sorting> ParseSorting(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(JSONParseMessage(e));
  }
  Sorting s;
  // A JSON null passes and yields a Sorting with both lists absent.
  if (!doc.is_object() && !doc.is_null()) {
    return Fail(fmt::format("cannot read a sorting from JSON {}", doc.type_name()));
  }
  if (doc.is_object()) {
    if (auto it = doc.find("fields"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("sorting member \"fields\" must be an array of strings");
      s.Fields.emplace();
      for (const auto& f : *it) {
        if (!f.is_string()) return Fail("sorting member \"fields\" must be an array of strings");
        s.Fields->push_back(f.get<std::string>());
      }
    }
    if (auto it = doc.find("asc"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return Fail("sorting member \"asc\" must be an array of booleans");
      s.Asc.emplace();
      for (const auto& a : *it) {
        if (!a.is_boolean()) return Fail("sorting member \"asc\" must be an array of booleans");
        s.Asc->push_back(a.get<bool>());
      }
    }
  }
  // An absent list counts as length 0, so {"fields":[]} alone is accepted, while {"fields":["a"]}
  // fails with 1 against 0.
  const std::size_t nf = s.Fields ? s.Fields->size() : 0;
  const std::size_t na = s.Asc ? s.Asc->size() : 0;
  if (nf != na) return Fail("in sortOption, fields and asc length are not equal");
  return s;
}

Result<PageWindow> SelectPage(std::int64_t page, std::int64_t num, std::size_t size) {
  if (page < 0) {
    // A negative page turns paging off, yet a positive num still caps the result: num 3 of size 10
    // gives {0, 3}.
    if (num > 0 && static_cast<std::uint64_t>(num) < size) return PageWindow{0, static_cast<std::size_t>(num)};
    return PageWindow{0, size};
  }
  if (num <= 0) return Fail("do not specify how many records will show in one page");
  // page * num may overflow; anything past the end is an empty page.
  const auto upage = static_cast<std::uint64_t>(page);
  const auto unum = static_cast<std::uint64_t>(num);
  // Dividing avoids the overflow that multiplying first could cause; the zero test guards the
  // division. With size 25 and num 10, page 3 gives 10 > 8 and is empty, while page 2 passes,
  // begins at 20 and holds 5.
  if (upage != 0 && unum > size / upage) return PageWindow{size, 0};
  const std::uint64_t begin = upage * unum;
  // Catches a page that starts exactly at the end, such as page 2 with num 10 and size 20, and an
  // empty result.
  if (begin >= size) return PageWindow{size, 0};
  return PageWindow{static_cast<std::size_t>(begin), static_cast<std::size_t>(std::min<std::uint64_t>(unum, size - begin))};
}

}  // namespace tev::db::docdb
