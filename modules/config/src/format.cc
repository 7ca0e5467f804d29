// The three readers. YAML scalars carry no type of their own in yaml-cpp, so plain (unquoted)
// scalars are resolved here with the YAML 1.2 core rules plus the legacy "0777" octal form, the
// way the platform's other implementations read the same files.
#include "tev/config/format.h"

// yaml-cpp 0.7's inline node code trips GCC 12's dangling-pointer analysis; the library is fine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop

#include <nlohmann/json.hpp>
#include <limits>
#include <sstream>
#include <string>
#include <toml.hpp>

#include "tev/config/errors.h"
#include "tev/config/parse.h"
#include "tev/util/gotext.h"

namespace tev::config {
namespace {

Err FormatInvalid(const std::string& parser_message) {
  return Err::Wrap(ErrConfigFileFormatInvalid.message() + ": " + parser_message,
                   ErrConfigFileFormatInvalid);
}

// ---- YAML -----------------------------------------------------------------------------------

bool IsYamlNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsYamlStyleFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

Value ResolvePlainScalar(const std::string& text) {
  if (IsYamlNull(text)) return Value();
  if (text == "true" || text == "True" || text == "TRUE") return Value(true);
  if (text == "false" || text == "False" || text == "FALSE") return Value(false);
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf" || text == "+.Inf" ||
      text == "+.INF") {
    return Value(std::numeric_limits<double>::infinity());
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return Value(-std::numeric_limits<double>::infinity());
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    return Value(std::numeric_limits<double>::quiet_NaN());
  }
  const char first = text[0];
  if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') {
    std::string plain;
    for (char c : text) {
      if (c != '_') plain += c;
    }
    if (auto i = ParseInt(plain, 0, 64)) return Value(*i);
    if (auto u = ParseUint(plain, 0, 64)) return Value(*u);
    if (IsYamlStyleFloat(plain)) {
      if (auto f = ParseFloat(plain, 64)) return Value(*f);
    }
  }
  return Value(text);
}

class YamlConverter {
 public:
  Result<Value> Convert(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        List list;
        for (const auto& item : node) {
          auto v = Convert(item);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return Value(std::move(list));
      }
      case YAML::NodeType::Map:
        return Mapping(node);
    }
    return Value();
  }

 private:
  static Value Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value(node.Scalar());
    return ResolvePlainScalar(node.Scalar());
  }

  Result<Value> Mapping(const YAML::Node& node) {
    Map map;
    std::map<std::string, int> lines;
    std::vector<Map> merges;
    for (auto it = node.begin(); it != node.end(); ++it) {
      // The iterator yields a temporary pair: hold the nodes by value, not by reference.
      const YAML::Node key = it->first;
      const YAML::Node item = it->second;
      if (!key.IsScalar() && !key.IsNull()) {
        return Fail(Err("yaml: line " + std::to_string(key.Mark().line + 1) +
                        ": mapping keys must be scalars"));
      }
      const std::string name = key.IsScalar() ? key.Scalar() : "";
      auto value = Convert(item);
      if (!value) return value;
      if (name == "<<" && key.Tag() == "?") {
        // Merge keys: explicit keys of this mapping win over merged ones, whatever the order.
        if (Map* m = value->AsMap()) {
          merges.push_back(std::move(*m));
          continue;
        }
        if (const List* l = value->AsList()) {
          bool all_maps = true;
          for (const Value& v : *l) all_maps = all_maps && v.AsMap() != nullptr;
          if (all_maps) {
            for (const Value& v : *l) merges.push_back(*v.AsMap());
            continue;
          }
        }
        return Fail(Err("yaml: line " + std::to_string(key.Mark().line + 1) +
                        ": map merge requires map or sequence of maps as the value"));
      }
      const int line = key.Mark().line + 1;
      if (auto [pos, inserted] = lines.emplace(name, line); !inserted) {
        return Fail(Err("yaml: line " + std::to_string(line) + ": mapping key " + util::Quote(name) +
                        " already defined at line " + std::to_string(pos->second)));
      }
      map.emplace(name, std::move(*value));
    }
    for (Map& merged : merges) {
      for (auto& [k, v] : merged) map.emplace(k, std::move(v));
    }
    return Value(std::move(map));
  }
};

Result<Map> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Fail(FormatInvalid(e.what()));
  }
  YamlConverter converter;
  Result<Value> tree;
  try {
    tree = converter.Convert(root);
  } catch (const std::exception& e) {
    return Fail(FormatInvalid(e.what()));
  }
  if (!tree) return Fail(FormatInvalid(tree.error().message()));
  if (tree->IsNull()) return Map{};
  if (Map* m = tree->AsMap()) return std::move(*m);
  return Fail(FormatInvalid("yaml: line " + std::to_string(root.Mark().line + 1) +
                            ": cannot unmarshal " + std::string(tree->TypeName()) +
                            " into a key map"));
}

// ---- JSON -----------------------------------------------------------------------------------

Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      Map map;
      for (auto it = j.begin(); it != j.end(); ++it) map.emplace(it.key(), FromJson(it.value()));
      return Value(std::move(map));
    }
    case nlohmann::json::value_t::array: {
      List list;
      for (const auto& item : j) list.push_back(FromJson(item));
      return Value(std::move(list));
    }
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    default:
      return Value();
  }
}

Result<Map> ParseJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Fail(FormatInvalid(e.what()));
  }
  if (j.is_null()) return Map{};
  if (!j.is_object()) {
    return Fail(FormatInvalid(std::string("json: cannot unmarshal ") + j.type_name() +
                              " into a key map"));
  }
  Value tree = FromJson(j);
  return std::move(*tree.AsMap());
}

// ---- TOML -----------------------------------------------------------------------------------

template <class T>
std::string TextOf(const T& datetime) {
  std::ostringstream out;
  out << datetime;
  return out.str();
}

Value FromToml(const toml::value& v) {
  switch (v.type()) {
    case toml::value_t::boolean:
      return Value(v.as_boolean());
    case toml::value_t::integer:
      return Value(static_cast<std::int64_t>(v.as_integer()));
    case toml::value_t::floating:
      return Value(static_cast<double>(v.as_floating()));
    case toml::value_t::string:
      return Value(v.as_string().str);
    case toml::value_t::offset_datetime:
      return Value(TextOf(v.as_offset_datetime()));
    case toml::value_t::local_datetime:
      return Value(TextOf(v.as_local_datetime()));
    case toml::value_t::local_date:
      return Value(TextOf(v.as_local_date()));
    case toml::value_t::local_time:
      return Value(TextOf(v.as_local_time()));
    case toml::value_t::array: {
      List list;
      for (const auto& item : v.as_array()) list.push_back(FromToml(item));
      return Value(std::move(list));
    }
    case toml::value_t::table: {
      Map map;
      for (const auto& [k, item] : v.as_table()) map.emplace(k, FromToml(item));
      return Value(std::move(map));
    }
    default:
      return Value();
  }
}

Result<Map> ParseTOML(std::string_view text, const std::string& source_name) {
  std::istringstream in{std::string(text)};
  toml::value doc;
  try {
    doc = toml::parse(in, source_name);
  } catch (const std::exception& e) {
    return Fail(FormatInvalid(e.what()));
  }
  Value tree = FromToml(doc);
  if (Map* m = tree.AsMap()) return std::move(*m);
  return Map{};
}

}  // namespace

std::string_view ToString(FileType type) {
  switch (type) {
    case FileType::YAML:
      return "yaml";
    case FileType::JSON:
      return "json";
    case FileType::TOML:
      return "toml";
  }
  return "";
}

Result<Map> ParseDocument(FileType type, std::string_view text, const std::string& source_name) {
  switch (type) {
    case FileType::YAML:
      return ParseYAML(text);
    case FileType::JSON:
      return ParseJSON(text);
    case FileType::TOML:
      return ParseTOML(text, source_name);
  }
  return Fail(ErrConfigFileTypeNotSupported);
}

}  // namespace tev::config
