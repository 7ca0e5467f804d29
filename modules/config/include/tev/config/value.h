// Value is one node of the key tree that a configuration file is read into: null, a boolean, an
// integer, a floating-point number, a text, a list of values or a section (a map from key text to
// value). The YAML, JSON and TOML readers all produce this one shape, so defaults, decoding and
// (later) writing back work the same whatever the file format.
//
// A Value is a plain value type: copies are deep and independent. Concurrent const access is safe;
// mutation needs external synchronization.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tev::config {

class Value;
using List = std::vector<Value>;
// Sections keep their keys sorted, which also gives the writers a stable key order.
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, List, Map>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      data_ = static_cast<std::int64_t>(i);
    } else {
      data_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(List l) : data_(std::move(l)) {}
  Value(Map m) : data_(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(data_); }
  const bool* AsBool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* AsInt() const { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* AsUint() const { return std::get_if<std::uint64_t>(&data_); }
  const double* AsFloat() const { return std::get_if<double>(&data_); }
  const std::string* AsString() const { return std::get_if<std::string>(&data_); }
  const List* AsList() const { return std::get_if<List>(&data_); }
  List* AsList() { return std::get_if<List>(&data_); }
  const Map* AsMap() const { return std::get_if<Map>(&data_); }
  Map* AsMap() { return std::get_if<Map>(&data_); }

  const Storage& data() const { return data_; }

  // "null", "bool", "int", "uint", "float", "string", "list" or "map", for messages.
  std::string_view TypeName() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage data_;
};

}  // namespace tev::config
