// How a record type tells the loader about its fields. A record declares, once and in order, one
// Field per member: the key it is read from, an optional default text, and the member pointer (the
// kind is taken from the member's type):
//
//   struct Rotate {
//     std::int64_t FileNum = 0;
//     std::int64_t FileSize = 0;
//
//     static config::FieldList<Rotate> Fields() {
//       return {
//           {"file_num", &Rotate::FileNum, "100"},
//           {"file_size", &Rotate::FileSize, "100"},
//       };
//     }
//   };
//
// Fields() is called once per record type; the loader keeps the table (FieldsOf).
//
// Member types: bool; signed and unsigned integers of any width; float and double; std::string;
// std::optional of a scalar (treated as the scalar); a nested record (a type with Fields());
// std::optional of a record (an optional section); std::vector of scalars; std::vector of records
// or of std::optional records (a list of sections). Members without a Field entry are never read
// from files; derived values belong there.
//
// A field table is immutable after construction and may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tev/config/errors.h"
#include "tev/config/value.h"
#include "tev/util/err.h"

namespace tev::config {

template <class R>
class Field;
template <class R>
using FieldList = std::vector<Field<R>>;
class FieldInfo;

// A record type: one that lists its fields.
template <class T>
concept Record = requires {
  { T::Fields() } -> std::convertible_to<FieldList<T>>;
};

// The field table of R, built on first use and kept for the life of the process.
template <Record R>
const FieldList<R>& FieldsOf() {
  static const FieldList<R> fields = R::Fields();
  return fields;
}

enum class Kind {
  Bool,
  Int,     // signed, bits() wide
  Uint,    // unsigned, bits() wide
  Float,   // bits() wide
  String,
  List,              // list of scalars
  Record,            // nested section
  OptionalRecord,    // section that may be absent
  RecordList,        // list of sections (each possibly optional)
  TextMap,           // section of free keys, each with a text value (std::map<std::string, std::string>)
};

// Records deeper than this fail with ErrConfigMaxDepthExceeded.
inline constexpr int kMaxDepth = 50;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsTextMap : std::false_type {};
template <class C, class A>
struct IsTextMap<std::map<std::string, std::string, C, A>> : std::true_type {};

template <class T>
struct Unoptional {
  using type = T;
};
template <class T>
struct Unoptional<std::optional<T>> {
  using type = T;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// Fills in defaults for the record behind `fill` at `depth`.
using FillFn = Result<void> (*)(Map& section, int depth, bool create_missing);
// The fields of a nested record (for tools that compare a file's keys with the known ones).
using ChildrenFn = std::vector<const FieldInfo*> (*)();

// Weak-typing conversions of one tree value to a field's kind; `path` names the key in messages.
Result<bool> ToBool(const Value& v, const std::string& path);
Result<std::int64_t> ToInt(const Value& v, int bits, const std::string& path);
Result<std::uint64_t> ToUint(const Value& v, int bits, const std::string& path);
Result<double> ToFloat(const Value& v, int bits, const std::string& path);
Result<std::string> ToString(const Value& v, const std::string& path);
Err UnconvertibleError(const Value& v, std::string_view want, const std::string& path);

// The key's value: exact key first, else the first key equal to it but for letter case.
const Value* FindKey(const Map& section, std::string_view key);
std::string JoinPath(const std::string& path, std::string_view key);

template <class M>
constexpr Kind KindOf() {
  using S = typename Unoptional<M>::type;
  if constexpr (std::is_same_v<S, bool>) {
    return Kind::Bool;
  } else if constexpr (std::is_integral_v<S> && std::is_signed_v<S>) {
    return Kind::Int;
  } else if constexpr (std::is_integral_v<S>) {
    return Kind::Uint;
  } else if constexpr (std::is_floating_point_v<S>) {
    return Kind::Float;
  } else if constexpr (std::is_same_v<S, std::string>) {
    return Kind::String;
  } else if constexpr (Record<S>) {
    return IsOptional<M>::value ? Kind::OptionalRecord : Kind::Record;
  } else if constexpr (IsVector<S>::value) {
    using E = typename Unoptional<typename S::value_type>::type;
    return Record<E> ? Kind::RecordList : Kind::List;
  } else if constexpr (IsTextMap<S>::value) {
    return Kind::TextMap;
  } else {
    static_assert(kAlwaysFalse<M>, "unsupported configuration field type");
  }
}

template <class M>
Result<void> DecodeValue(M& out, const Value& v, const std::string& path);
template <class M>
bool EqualValue(const M& a, const M& b);

}  // namespace detail

template <Record R>
Result<void> FillDefaults(Map& section, int depth, bool create_missing);
template <Record R>
Result<void> DecodeRecord(const Map& section, R& out, const std::string& path);

// The type-independent half of a field: what the defaults step needs.
class FieldInfo {
 public:
  const std::string& key() const { return key_; }
  const std::string& default_text() const { return default_; }
  Kind kind() const { return kind_; }
  int bits() const { return bits_; }

  // Inserts this field's default into `section`, or prepares and descends into its section(s).
  Result<void> FillDefault(Map& section, int depth, bool create_missing) const;

  // The fields of the record this field holds (record kinds; empty for the others).
  std::vector<const FieldInfo*> children() const { return children_ != nullptr ? children_() : std::vector<const FieldInfo*>{}; }

 protected:
  FieldInfo(std::string key, std::string default_text, Kind kind, int bits, detail::FillFn fill,
            detail::ChildrenFn children)
      : key_(std::move(key)), default_(std::move(default_text)), kind_(kind), bits_(bits), fill_(fill),
        children_(children) {}

 private:
  Result<void> ValidateDefault() const;

  std::string key_;
  std::string default_;
  Kind kind_;
  int bits_;
  detail::FillFn fill_;  // record kinds only
  detail::ChildrenFn children_;  // record kinds only
};

// The fields of record type R, as the type-independent half (pointers into FieldsOf<R>()).
template <Record R>
std::vector<const FieldInfo*> FieldInfosOf() {
  std::vector<const FieldInfo*> infos;
  for (const FieldInfo& field : FieldsOf<R>()) infos.push_back(&field);
  return infos;
}

template <class R>
class Field : public FieldInfo {
 public:
  template <class M>
  Field(std::string key, M R::*member, std::string default_text = {})
      : FieldInfo(std::move(key), std::move(default_text), detail::KindOf<M>(), BitsOf<M>(),
                  FillOf<M>(), ChildrenOf<M>()),
        decode_([member](R& record, const Value& v, const std::string& path) {
          return detail::DecodeValue(record.*member, v, path);
        }),
        equal_([member](const R& a, const R& b) { return detail::EqualValue(a.*member, b.*member); }) {}

  Result<void> Decode(R& record, const Value& v, const std::string& path) const {
    return decode_(record, v, path);
  }
  bool Equal(const R& a, const R& b) const { return equal_(a, b); }

 private:
  template <class M>
  static constexpr int BitsOf() {
    using S = typename detail::Unoptional<M>::type;
    if constexpr (std::is_arithmetic_v<S>) {
      return static_cast<int>(sizeof(S) * 8);
    } else {
      return 0;
    }
  }

  template <class M>
  static constexpr detail::FillFn FillOf() {
    using S = typename detail::Unoptional<M>::type;
    if constexpr (Record<S>) {
      return &FillDefaults<S>;
    } else if constexpr (detail::IsVector<S>::value) {
      using E = typename detail::Unoptional<typename S::value_type>::type;
      if constexpr (Record<E>) {
        return &FillDefaults<E>;
      } else {
        return nullptr;
      }
    } else {
      return nullptr;
    }
  }

  template <class M>
  static constexpr detail::ChildrenFn ChildrenOf() {
    using S = typename detail::Unoptional<M>::type;
    if constexpr (Record<S>) {
      return &FieldInfosOf<S>;
    } else if constexpr (detail::IsVector<S>::value) {
      using E = typename detail::Unoptional<typename S::value_type>::type;
      if constexpr (Record<E>) {
        return &FieldInfosOf<E>;
      } else {
        return nullptr;
      }
    } else {
      return nullptr;
    }
  }

  std::function<Result<void>(R&, const Value&, const std::string&)> decode_;
  std::function<bool(const R&, const R&)> equal_;
};

// Whether two records hold the same values in every field read from files (nested records, lists
// and optional sections compared deeply). Members without a Field entry are not compared.
template <Record R>
bool RecordsEqual(const R& a, const R& b) {
  for (const Field<R>& field : FieldsOf<R>()) {
    if (!field.Equal(a, b)) return false;
  }
  return true;
}

// Fills in the defaults of record type R into `section` (which is changed in place).
template <Record R>
Result<void> FillDefaults(Map& section, int depth, bool create_missing) {
  if (depth > kMaxDepth) return Fail(ErrConfigMaxDepthExceeded);
  for (const FieldInfo& field : FieldsOf<R>()) {
    if (auto r = field.FillDefault(section, depth, create_missing); !r) return r;
  }
  return {};
}

// Converts a completed section into `out`, field by field; absent keys leave fields untouched.
template <Record R>
Result<void> DecodeRecord(const Map& section, R& out, const std::string& path) {
  for (const Field<R>& field : FieldsOf<R>()) {
    const Value* v = detail::FindKey(section, field.key());
    if (v == nullptr) continue;
    if (auto r = field.Decode(out, *v, detail::JoinPath(path, field.key())); !r) return r;
  }
  return {};
}

namespace detail {

template <class M>
Result<void> DecodeValue(M& out, const Value& v, const std::string& path) {
  if (v.IsNull()) {
    out = M{};
    return {};
  }
  if constexpr (std::is_same_v<M, bool>) {
    auto b = ToBool(v, path);
    if (!b) return Fail(b.error());
    out = *b;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    auto i = ToInt(v, sizeof(M) * 8, path);
    if (!i) return Fail(i.error());
    out = static_cast<M>(*i);
  } else if constexpr (std::is_integral_v<M>) {
    auto u = ToUint(v, sizeof(M) * 8, path);
    if (!u) return Fail(u.error());
    out = static_cast<M>(*u);
  } else if constexpr (std::is_floating_point_v<M>) {
    auto f = ToFloat(v, sizeof(M) * 8, path);
    if (!f) return Fail(f.error());
    out = static_cast<M>(*f);
  } else if constexpr (std::is_same_v<M, std::string>) {
    auto s = ToString(v, path);
    if (!s) return Fail(s.error());
    out = std::move(*s);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    if (auto r = DecodeValue(inner, v, path); !r) return r;
    out = std::move(inner);
  } else if constexpr (IsVector<M>::value) {
    M list;
    auto add = [&](const Value& item, std::size_t index) -> Result<void> {
      typename M::value_type element{};
      if (auto r = DecodeValue(element, item, path + "[" + std::to_string(index) + "]"); !r) {
        return r;
      }
      list.push_back(std::move(element));
      return {};
    };
    if (const List* items = v.AsList()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        if (auto r = add((*items)[i], i); !r) return r;
      }
    } else if (const Map* m = v.AsMap(); m != nullptr && m->empty()) {
      // an empty section stands for an empty list
    } else if (auto r = add(v, 0); !r) {  // a single value is a list of one
      return r;
    }
    out = std::move(list);
  } else if constexpr (IsTextMap<M>::value) {
    M map;
    if (const Map* m = v.AsMap()) {
      for (const auto& [key, item] : *m) {
        auto text = ToString(item, JoinPath(path, key));
        if (!text) return Fail(text.error());
        map.emplace(key, std::move(*text));
      }
    } else if (const List* l = v.AsList(); l == nullptr || !l->empty()) {
      return Fail(UnconvertibleError(v, "section", path));  // an empty list stands for an empty section
    }
    out = std::move(map);
  } else if constexpr (Record<M>) {
    if (const Map* m = v.AsMap()) {
      return DecodeRecord(*m, out, path);
    }
    if (const List* l = v.AsList(); l != nullptr && l->empty()) {
      return {};  // an empty list stands for an empty section
    }
    return Fail(UnconvertibleError(v, "section", path));
  } else {
    static_assert(kAlwaysFalse<M>, "unsupported configuration field type");
  }
  return {};
}

template <class M>
bool EqualValue(const M& a, const M& b) {
  if constexpr (Record<M>) {
    return RecordsEqual(a, b);
  } else if constexpr (IsOptional<M>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || EqualValue(*a, *b);
  } else if constexpr (IsVector<M>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!EqualValue(a[i], b[i])) return false;
    }
    return true;
  } else {
    return a == b;
  }
}

}  // namespace detail

}  // namespace tev::config
