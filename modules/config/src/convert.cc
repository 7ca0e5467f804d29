// Weak typing between the key tree and a record's fields, and the defaults step of one field.
#include <cmath>
#include <limits>
#include <string>

#include "tev/config/fields.h"
#include "tev/config/parse.h"
#include "tev/util/gotext.h"

namespace tev::config {

// The variant's index picks the name, so the table must list the names in the order of the
// alternatives of data_. Reordering or adding an alternative without changing the table would make
// the error texts name the wrong type.
std::string_view Value::TypeName() const {
  static constexpr std::string_view kNames[] = {"null",   "bool", "int",  "uint",
                                                "float", "string", "list", "map"};
  return kNames[data_.index()];
}

namespace detail {
namespace {

std::string IntTypeName(bool is_signed, int bits) {
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

// Wraps the cause as well as quoting its message, so a caller can still test for the underlying
// parse error.
Err CannotParse(const std::string& path, std::string_view as, const Err& cause) {
  return Err::Wrap("cannot parse '" + path + "' as " + std::string(as) + ": " + cause.message(),
                   cause);
}

Err Overflows(const std::string& path, const std::string& value, std::string_view type) {
  return Err("cannot parse '" + path + "', " + value + " overflows " + std::string(type));
}

// Folds only ASCII letters; other bytes, those of multi-byte UTF-8 characters included, must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Err UnconvertibleError(const Value& v, std::string_view want, const std::string& path) {
  return Err("'" + path + "' expected type '" + std::string(want) + "', got unconvertible type '" +
             std::string(v.TypeName()) + "'");
}

// A number is true when it is not zero, so NaN is true as well. Empty text is false without
// reaching ParseBool; null, lists and maps are refused.
Result<bool> ToBool(const Value& v, const std::string& path) {
  if (const bool* b = v.AsBool()) return *b;
  if (const std::int64_t* i = v.AsInt()) return *i != 0;
  if (const std::uint64_t* u = v.AsUint()) return *u != 0;
  if (const double* f = v.AsFloat()) return *f != 0;
  if (const std::string* s = v.AsString()) {
    if (s->empty()) return false;
    auto b = ParseBool(*s);
    if (!b) return Fail(CannotParse(path, "bool", b.error()));
    return *b;
  }
  return Fail(UnconvertibleError(v, "bool", path));
}

Result<std::int64_t> ToInt(const Value& v, int bits, const std::string& path) {
  const std::string type = IntTypeName(true, bits);
  // With 8 bits this gives 127, and min below becomes -128. Width 64 is taken from the limits
  // because the shift formula would overflow there.
  const std::int64_t max = bits == 64 ? std::numeric_limits<std::int64_t>::max()
                                      : (std::int64_t{1} << (bits - 1)) - 1;
  const std::int64_t min = -max - 1;
  if (const std::int64_t* i = v.AsInt()) {
    if (*i < min || *i > max) return Fail(Overflows(path, std::to_string(*i), type));
    return *i;
  }
  if (const std::uint64_t* u = v.AsUint()) {
    if (*u > static_cast<std::uint64_t>(max)) return Fail(Overflows(path, std::to_string(*u), type));
    return static_cast<std::int64_t>(*u);
  }
  if (const double* f = v.AsFloat()) {
    // Truncated toward zero; values that no integer of the width holds are refused.
    const double t = std::trunc(*f);
    // The upper bound is -min, a power of two that a double holds exactly, whereas the 64-bit max
    // would round up to 2^63 and a `> max` test would let 2^63 through to an undefined cast. For 8
    // bits, 127.9 truncates to 127 and passes, while 128.0 is refused.
    if (!std::isfinite(t) || t < static_cast<double>(min) || t >= -static_cast<double>(min)) {
      return Fail(Overflows(path, FormatFloat(*f), type));
    }
    return static_cast<std::int64_t>(t);
  }
  if (const bool* b = v.AsBool()) return *b ? 1 : 0;
  if (const std::string* s = v.AsString()) {
    // Empty text counts as zero rather than as a parse error; ToUint and ToFloat do the same.
    auto i = ParseInt(s->empty() ? "0" : *s, 0, bits);
    if (!i) return Fail(CannotParse(path, "int", i.error()));
    return *i;
  }
  return Fail(UnconvertibleError(v, type, path));
}

Result<std::uint64_t> ToUint(const Value& v, int bits, const std::string& path) {
  const std::string type = IntTypeName(false, bits);
  // 8 bits give 255. Shifting a 64-bit one by 64 would be undefined, hence the separate case.
  const std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                       : (std::uint64_t{1} << bits) - 1;
  if (const std::int64_t* i = v.AsInt()) {
    // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) {
      return Fail(Overflows(path, std::to_string(*i), type));
    }
    return static_cast<std::uint64_t>(*i);
  }
  if (const std::uint64_t* u = v.AsUint()) {
    if (*u > max) return Fail(Overflows(path, std::to_string(*u), type));
    return *u;
  }
  if (const double* f = v.AsFloat()) {
    const double t = std::trunc(*f);
    // For 64 bits, max already rounds to 2^64 as a double and adding 1.0 leaves it there, so the
    // bound is right for every width. A value such as -0.5 truncates to negative zero, which is
    // not below 0, and converts to 0.
    if (!std::isfinite(t) || t < 0 || t >= static_cast<double>(max) + 1.0) {
      return Fail(Overflows(path, FormatFloat(*f), type));
    }
    return static_cast<std::uint64_t>(t);
  }
  if (const bool* b = v.AsBool()) return *b ? 1u : 0u;
  if (const std::string* s = v.AsString()) {
    auto u = ParseUint(s->empty() ? "0" : *s, 0, bits);
    if (!u) return Fail(CannotParse(path, "uint", u.error()));
    return *u;
  }
  return Fail(UnconvertibleError(v, type, path));
}

// The width matters only for parsing text and for the type named in the error. Integers beyond
// 2^53 may be rounded to the nearest double.
Result<double> ToFloat(const Value& v, int bits, const std::string& path) {
  if (const double* f = v.AsFloat()) return *f;
  if (const std::int64_t* i = v.AsInt()) return static_cast<double>(*i);
  if (const std::uint64_t* u = v.AsUint()) return static_cast<double>(*u);
  if (const bool* b = v.AsBool()) return *b ? 1.0 : 0.0;
  if (const std::string* s = v.AsString()) {
    auto f = ParseFloat(s->empty() ? "0" : *s, bits);
    if (!f) return Fail(CannotParse(path, "float", f.error()));
    return *f;
  }
  return Fail(UnconvertibleError(v, "float" + std::to_string(bits), path));
}

// Booleans become "1" and "0", not "true" and "false". Null, lists and maps have no text form and
// fail.
Result<std::string> ToString(const Value& v, const std::string& path) {
  if (const std::string* s = v.AsString()) return *s;
  if (const bool* b = v.AsBool()) return std::string(*b ? "1" : "0");
  if (const std::int64_t* i = v.AsInt()) return std::to_string(*i);
  if (const std::uint64_t* u = v.AsUint()) return std::to_string(*u);
  if (const double* f = v.AsFloat()) return FormatFloat(*f);
  return Fail(UnconvertibleError(v, "string", path));
}

// An exact match wins over one that differs in case; among several of the latter, the first in the
// map's order is taken. The result points into the section, so it is valid only while that entry
// exists, and is null when nothing matches.
const Value* FindKey(const Map& section, std::string_view key) {
  if (auto it = section.find(key); it != section.end()) return &it->second;
  for (const auto& [k, v] : section) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

std::string JoinPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return path + "." + std::string(key);
}

}  // namespace detail

// Parses the default only to see whether it fits the field's kind and width, and drops the result.
// Kinds without a case here accept any text.
Result<void> FieldInfo::ValidateDefault() const {
  Result<void> ok;
  switch (kind_) {
    case Kind::Bool:
      if (auto r = ParseBool(default_); !r) ok = Fail(r.error());
      break;
    case Kind::Int:
      if (auto r = ParseInt(default_, 0, bits_); !r) ok = Fail(r.error());
      break;
    case Kind::Uint:
      if (auto r = ParseUint(default_, 0, bits_); !r) ok = Fail(r.error());
      break;
    case Kind::Float:
      if (auto r = ParseFloat(default_, bits_); !r) ok = Fail(r.error());
      break;
    default:
      break;
  }
  if (!ok) {
    return Fail(Err::Wrap("invalid default value " + util::Quote(default_) + " for field " +
                              util::Quote(key_) + ": " + ok.error().message(),
                          ok.error()));
  }
  return {};
}

// Adds defaults to the section in place and never replaces a key that is present, even one holding
// null. On an error, defaults added earlier stay in the section.
Result<void> FieldInfo::FillDefault(Map& section, int depth, bool create_missing) const {
  auto it = section.find(key_);
  const bool present = it != section.end();
  switch (kind_) {
    case Kind::Record:
    case Kind::OptionalRecord: {
      if (!present && kind_ == Kind::OptionalRecord && !create_missing) return {};
      // An absent record gets an empty section so that its own fields' defaults have somewhere to
      // go.
      if (!present) it = section.emplace(key_, Map{}).first;
      // A present value that is not a map is left as it is, without an error here.
      if (Map* nested = it->second.AsMap()) return fill_(*nested, depth + 1, create_missing);
      return {};
    }
    case Kind::RecordList: {
      if (!present) return {};
      if (List* items = it->second.AsList()) {
        for (Value& item : *items) {
          if (Map* nested = item.AsMap()) {
            // Passes false whatever the caller asked for, so optional records absent from a list
            // item stay absent. Items that are not maps are skipped.
            if (auto r = fill_(*nested, depth + 1, false); !r) return r;
          }
        }
      }
      return {};
    }
    default:
      if (present || default_.empty()) return {};
      if (auto r = ValidateDefault(); !r) return r;
      // The default is stored as text, not in the field's type: "8080" stays a string until a
      // conversion such as ToInt parses it. The check above makes a bad default fail here, before
      // it enters the tree.
      section.emplace(key_, Value(default_));
      return {};
  }
}

}  // namespace tev::config
