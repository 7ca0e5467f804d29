/*
 * Finds and replaces values inside JSON text by scanning it, without building a tree. Skip
 * functions return the offset just past a string or value, two visitors use them to walk an array
 * or object, and a lookup on top finds one child by name or index. Reading a path narrows the text
 * child by child. Writing recurses the same way, copying the text around each child, and builds
 * the objects and arrays that the rest of the path needs where it stops existing.
 */
#include "jsontext.h"

#include <fmt/format.h>

#include <span>

#include "tev/util/gojson.h"

namespace tev::db::docdb::filedb {
namespace {

// Generous for records; keeps a path like "a.99999999999" from building a huge array.
constexpr std::size_t kMaxArrayIndex = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// s[i] must be the opening quote. Returns the offset just past the closing quote, or s.size() when
// the string never ends.
std::size_t SkipString(std::string_view s, std::size_t i) {
  ++i;  // opening quote
  while (i < s.size()) {
    if (s[i] == '\\') {
      // The escaped character is skipped with its backslash, so an escaped quote does not end the
      // string. This can step past the end, which is why the last line returns s.size() and not i.
      i += 2;
    } else if (s[i] == '"') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return s.size();
}

// End of the value starting at i (after any space).
std::size_t SkipValue(std::string_view s, std::size_t i) {
  i = SkipSpace(s, i);
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      // Strings are jumped over whole, so a brace inside one, as in {"a":"}"}, does not change the
      // depth.
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) ++i;
  return i;
}

// A decimal component; values past 18 digits saturate (they index nothing that exists).
std::optional<std::size_t> ParseIndex(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // Up to 18 digits stay below 10^18 and fit 64 bits, so the loop below cannot overflow. Leading
  // zeros are accepted: "007" gives 7.
  if (part.size() > 18) {
    if (part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return SIZE_MAX;
  }
  std::size_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Offsets count from the start of the text given to the visitor or lookup, so a nested span must
// be cut from that same text.
struct Span {
  std::size_t off;
  std::size_t len;
};

// Visits the elements of an array text; fn returns false to stop.
template <class Fn>
void ForEachElement(std::string_view s, Fn&& fn) {
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return;
  ++i;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == ']') return;
    const std::size_t end = SkipValue(s, i);
    if (!fn(Span{i, end - i})) return;
    i = SkipSpace(s, end);
    if (i >= s.size() || s[i] != ',') return;
    ++i;
  }
}

// Passes the key still quoted and escaped. The result tells only whether the text opens as an
// object; it is also true when fn stops the walk.
template <class Fn>
bool ForEachMemberSpan(std::string_view s, Fn&& fn) {
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return true;
    const std::size_t key_end = SkipString(s, i);
    const std::string_view key = s.substr(i, key_end - i);
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return true;
    i = SkipSpace(s, i + 1);
    const std::size_t end = SkipValue(s, i);
    if (!fn(key, Span{i, end - i})) return true;
    i = SkipSpace(s, end);
    if (i >= s.size() || s[i] != ',') return true;
    ++i;
  }
}

// Looks one level down. Scalars have no children, and the first of duplicate keys wins because the
// walk stops at a match.
std::optional<Span> Child(std::string_view s, const std::string& part) {
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size()) return std::nullopt;
  std::optional<Span> found;
  if (s[i] == '{') {
    ForEachMemberSpan(s, [&](std::string_view key, Span v) {
      if (DecodeString(key) == part) {
        found = v;
        return false;
      }
      return true;
    });
  } else if (s[i] == '[') {
    // "-1" is no index, so looking it up in an array finds nothing; SetIn relies on this to reach
    // its append branch.
    const auto index = ParseIndex(part);
    if (!index) return std::nullopt;
    std::size_t n = 0;
    ForEachElement(s, [&](Span v) {
      if (n++ == *index) {
        found = v;
        return false;
      }
      return true;
    });
  }
  return found;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

Result<void> CheckPadding(std::size_t index) {
  if (index > kMaxArrayIndex) return Fail(fmt::format("array index {} is too large", index));
  return {};
}

// The new value at paths[0] (with its key inside an object), creating what paths[1..] need.
Result<void> AppendBuild(std::string& buf, bool in_array, std::span<const std::string> paths, std::string_view raw) {
  if (!in_array) {
    util::AppendJSONString(buf, paths[0]);
    buf.push_back(':');
  }
  if (paths.size() == 1) {
    buf.append(raw);
    return {};
  }
  const auto index = ParseIndex(paths[1]);
  // "-1" opens an array with no padding. Parts a and 2 with raw 5 give "a":[null,null,5].
  if (index || paths[1] == "-1") {
    if (auto r = CheckPadding(index.value_or(0)); !r) return r;
    buf.push_back('[');
    for (std::size_t k = 0; k < index.value_or(0); ++k) buf += "null,";
    if (auto r = AppendBuild(buf, true, paths.subspan(1), raw); !r) return r;
    buf.push_back(']');
  } else {
    buf.push_back('{');
    if (auto r = AppendBuild(buf, false, paths.subspan(1), raw); !r) return r;
    buf.push_back('}');
  }
  return {};
}

Result<void> SetIn(std::string& buf, std::string_view json, std::span<const std::string> paths, std::string_view raw) {
  if (auto child = Child(json, paths[0])) {
    buf.append(json.substr(0, child->off));
    if (paths.size() > 1) {
      if (auto r = SetIn(buf, json.substr(child->off, child->len), paths.subspan(1), raw); !r) return r;
    } else {
      buf.append(raw);
    }
    buf.append(json.substr(child->off + child->len));
    return {};
  }
  const auto index = ParseIndex(paths[0]);
  std::string_view j = Trim(json);
  // A scalar or empty text gives way to a fresh container chosen by the part: 5 becomes an array
  // for "0" and an object for "b".
  if (j.empty() || (j.front() != '{' && j.front() != '[')) j = index ? "[]" : "{}";
  const std::string_view inner = Trim(j.substr(1));
  const bool has_members = !inner.empty() && inner.front() != '}' && inner.front() != ']';

  if (j.front() == '{') {
    // The last brace is cut off and put back after the new member: {"a":1} with b and 2 gives
    // {"a":1,"b":2}.
    buf.append(j.substr(0, j.rfind('}')));
    if (has_members) buf.push_back(',');
    if (auto r = AppendBuild(buf, false, paths, raw); !r) return r;
    buf.push_back('}');
    return {};
  }
  if (!index) {
    if (paths[0] != "-1") return Fail(fmt::format("cannot set array element for non-numeric key '{}'", paths[0]));
    std::string_view body = j;
    if (body.back() == ']') body.remove_suffix(1);
    buf.append(body);
    if (has_members) buf.push_back(',');
    if (auto r = AppendBuild(buf, true, paths, raw); !r) return r;
    buf.push_back(']');
    return {};
  }
  // Child found no such element, so the index is at or past the end of the array.
  if (auto r = CheckPadding(*index); !r) return r;
  buf.push_back('[');
  std::size_t count = 0;
  ForEachElement(j, [&](Span v) {
    if (count++) buf.push_back(',');
    buf.append(j.substr(v.off, v.len));
    return true;
  });
  if (count == 0) {
    for (std::size_t k = 0; k < *index; ++k) buf += "null,";
  } else {
    // Pads from the current end: [1] at index 3 has count 1, so two nulls are added and the value
    // lands at index 3.
    for (std::size_t k = count; k < *index; ++k) buf += ",null";
    buf.push_back(',');
  }
  if (auto r = AppendBuild(buf, true, paths, raw); !r) return r;
  buf.push_back(']');
  return {};
}

}  // namespace

// Returns at least one part, as SetIn needs: "" gives one empty part, and "a." gives a and an
// empty part.
Path SplitPath(std::string_view path) {
  Path parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string DecodeString(std::string_view token) {
  if (token.size() < 2) return {};
  const std::string_view body = token.substr(1, token.size() - 2);
  // Only escaped strings need the full parser. When it rejects the token, the content is returned
  // with its escapes as they stand.
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  try {
    return nlohmann::json::parse(token).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::string(body);
  }
}

bool ForEachMember(std::string_view json, const std::function<void(std::string key, std::string_view raw)>& fn) {
  return ForEachMemberSpan(json, [&](std::string_view key, Span v) {
    fn(DecodeString(key), json.substr(v.off, v.len));
    return true;
  });
}

// The result views the caller's text and is valid only as long as that text. An empty path returns
// the whole text.
std::optional<std::string_view> RawAt(std::string_view json, const Path& path) {
  std::string_view cur = json;
  for (const auto& part : path) {
    auto child = Child(cur, part);
    if (!child) return std::nullopt;
    cur = cur.substr(child->off, child->len);
  }
  return cur;
}

const nlohmann::ordered_json* ValueAt(const nlohmann::ordered_json& v, const Path& path) {
  const nlohmann::ordered_json* cur = &v;
  for (const auto& part : path) {
    if (cur->is_object()) {
      auto it = cur->find(part);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      const auto index = ParseIndex(part);
      if (!index || *index >= cur->size()) return nullptr;
      cur = &(*cur)[*index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// path must hold at least one part, because SetIn reads paths[0] at once. On failure the partly
// written text is dropped.
Result<std::string> SetRaw(std::string_view json, const Path& path, std::string_view raw) {
  std::string out;
  out.reserve(json.size() + raw.size() + 16);
  if (auto r = SetIn(out, json, path, raw); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace tev::db::docdb::filedb
