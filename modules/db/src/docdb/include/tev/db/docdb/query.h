// Pieces of the query language that callers build and every provider reads the same way: the
// Sorting record and its JSON text, and the paging rule. Pure values and functions, safe from any
// thread (a Sorting itself is not synchronised).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tev/util/err.h"

namespace tev::db::docdb {

// Order of a find: by Fields[0], ties by Fields[1], ..., each ascending when Asc[i] is true.
// Exchanged as {"fields":[...],"asc":[...]}; lists never given print as null.
struct Sorting {
  std::optional<std::vector<std::string>> Fields{};
  std::optional<std::vector<bool>> Asc{};

  Sorting& Ascending(std::string field);
  Sorting& Descending(std::string field);
  std::string Build() const;
  void Clear();
};

// Reads a sorting text. Errors: the JSON parser's message; "in sortOption, fields and asc length
// are not equal".
Result<Sorting> ParseSorting(std::string_view text);

// The slice [begin, begin+count) of a result of `size` records that page/num select: page < 0
// means no paging (num > 0 still limits); page >= 0 needs num > 0 ("do not specify how many
// records will show in one page").
struct PageWindow {
  std::size_t begin = 0;
  std::size_t count = 0;
};
Result<PageWindow> SelectPage(std::int64_t page, std::int64_t num, std::size_t size);

// The error text of a JSON parse failure without the library's "[json.exception...]" prefix.
std::string JSONParseMessage(const std::exception& e);

}  // namespace tev::db::docdb
