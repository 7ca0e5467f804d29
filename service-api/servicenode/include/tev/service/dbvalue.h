// DBValue is the value type of the database handles: one JSON value (null, boolean, integer,
// float, text, array or object). Documents are objects (DocRecord); time-series fields, sample
// values and pivot cells are scalars.
//
//   tev::service::DocRecord host{{"name", "a"}, {"cores", 8}, {"tags", DBValue::Array{"x", "y"}}};
//   if (const auto* n = host.at("cores").Get<std::int64_t>()) ...
//
// Integers read back from a store are std::int64_t; only values above INT64_MAX come back as
// std::uint64_t. DBValue is a plain value without locks: copies are independent.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tev::service {

class DBValue {
 public:
  using Array = std::vector<DBValue>;
  using Object = std::map<std::string, DBValue>;
  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;

  DBValue() : v_(nullptr) {}
  DBValue(std::nullptr_t) : v_(nullptr) {}
  DBValue(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  DBValue(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  template <std::floating_point T>
  DBValue(T d) : v_(static_cast<double>(d)) {}
  DBValue(const char* s) : v_(std::string(s)) {}
  DBValue(std::string_view s) : v_(std::string(s)) {}
  DBValue(std::string s) : v_(std::move(s)) {}
  DBValue(Array a) : v_(std::move(a)) {}
  DBValue(Object o) : v_(std::move(o)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  // The value as T, or null when it holds another kind.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* Get() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  bool operator==(const DBValue&) const = default;

 private:
  Variant v_;
};

// A document: member names to values.
using DocRecord = DBValue::Object;

}  // namespace tev::service
