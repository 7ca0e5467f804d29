// The three readers. YAML scalars carry no type of their own in yaml-cpp, so plain (unquoted)
// scalars are resolved here with the YAML 1.2 core rules plus the legacy "0777" octal form, the
// way the platform's other implementations read the same files.
#include "tev/config/format.h"

// yaml-cpp 0.7's inline node code trips GCC 12's dangling-pointer analysis; the library is fine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#include <yaml-cpp/yaml.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <toml.hpp>

#include "tev/config/errors.h"
#include "tev/config/parse.h"
#include "tev/util/gotext.h"
#include "tev/util/utf8.h"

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

constexpr std::size_t kMaxYamlDepth = 200;

// Aliases are shared nodes in the parsed document; converting expands each use into a copy, so
// the values produced are counted and the conversion ends once they pass the bound. An alias
// inside the node it names makes the graph cyclic; the path from the root is kept to refuse it
// (and nesting is bounded like the other readers), since expanding it would never end.
class YamlConverter {
 public:
  Result<Value> Convert(const YAML::Node& node) {
    if (++produced_ > kMaxConfigValues) {
      return Fail(Err::Wrap(ErrConfigFileTooLarge.message() + ": yaml: document expands to more than " +
                                std::to_string(kMaxConfigValues) + " values",
                            ErrConfigFileTooLarge));
    }
    if (node.IsSequence() || node.IsMap()) {
      for (const YAML::Node& outer : path_) {
        if (outer.is(node)) {
          return Fail(Err("yaml: line " + std::to_string(node.Mark().line + 1) +
                          ": an alias refers to a node that contains it"));
        }
      }
      if (path_.size() >= kMaxYamlDepth) {
        return Fail(Err("yaml: nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels"));
      }
      path_.push_back(node);
    }
    auto converted = ConvertNode(node);
    if (node.IsSequence() || node.IsMap()) path_.pop_back();
    return converted;
  }

 private:
  Result<Value> ConvertNode(const YAML::Node& node) {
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

  std::size_t produced_ = 0;
  std::vector<YAML::Node> path_;  // the sequences and mappings being converted, outermost first
};

// The text of a document must be UTF-8; `controls` also refuses control characters other than tab
// and line breaks. The error names the language and the line.
Result<void> CheckTextStream(std::string_view text, std::string_view language, bool controls) {
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto [rune, width] = util::DecodeRune(text.substr(i));
    if (rune == util::kRuneError && width == 1) {
      return Fail(Err(std::string(language) + ": line " + std::to_string(line) + ": invalid UTF-8"));
    }
    if (controls && rune < 0x20 && rune != '\t' && rune != '\n' && rune != '\r') {
      return Fail(Err(std::string(language) + ": line " + std::to_string(line) +
                      ": control characters are not allowed"));
    }
    if (rune == '\n') ++line;
    i += width;
  }
  return {};
}

// yaml-cpp reads any bytes, but its writer turns each invalid UTF-8 byte into U+FFFD, so a file
// holding one would change at the next save. The stream must be UTF-8 without control characters
// other than tab and line breaks, which the JSON and TOML readers demand of their texts too.
Result<void> CheckYamlStream(std::string_view text) { return CheckTextStream(text, "yaml", true); }

Result<Map> ParseYAML(std::string_view text) {
  if (auto stream = CheckYamlStream(text); !stream) return Fail(FormatInvalid(stream.error().message()));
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
  if (!tree) {
    if (tree.error().Is(ErrConfigFileTooLarge)) return Fail(tree.error());
    return Fail(FormatInvalid(tree.error().message()));
  }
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

// The JSON reader itself nests without recursion, but converting a document does recurse: refuse
// nesting that would exhaust the stack (a 600 kB file of brackets did). No configuration nests
// anywhere near this deep (records nest at most 50 levels, two per level inside a list).
constexpr int kMaxJsonDepth = 200;


Result<Map> ParseJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) {
        throw std::length_error("json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
      }
      return true;
    });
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

// The deepest nesting of arrays and inline tables in a TOML text, strings and comments skipped.
// The TOML reader recurses once per level, so a deep document must be refused before it is read.
int TomlNesting(std::string_view text) {
  int depth = 0, deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string(3, c);
      const std::string close(multi ? 3 : 1, c);
      i += close.size();
      while (i < text.size() && text.substr(i, close.size()) != close) {
        // An escaped character, a quote included; a text ending in the backslash ends here.
        if (c == '"' && text[i] == '\\' && ++i == text.size()) break;
        if (!multi && text[i] == '\n') break;
        ++i;
      }
      i += close.size() - 1;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr int kMaxTomlDepth = 200;

Result<Map> ParseTOML(std::string_view text, const std::string& source_name) {
  if (TomlNesting(text) > kMaxTomlDepth) {
    return Fail(FormatInvalid("toml: nesting deeper than " + std::to_string(kMaxTomlDepth) + " levels"));
  }
  // toml11 reads past the end of its buffer while reporting invalid UTF-8 in some keys; a TOML
  // document must be UTF-8 anyway, so such text never reaches it.
  if (auto stream = CheckTextStream(text, "toml", false); !stream) return Fail(FormatInvalid(stream.error().message()));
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

// ---- writers --------------------------------------------------------------------------------

// Shortest text that reads back as the same floating-point number (never as an integer).
std::string FloatText(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

// yaml-cpp writes a text holding a bare CR as a plain scalar, yet a CR is a line break in
// YAML: one before the writer's line end reads back as a CR LF line end and is lost, and other
// readers split the line at it. Double quotes write it as the escape "\r", which reads back as is.
bool HasCarriageReturn(std::string_view s) { return s.find('\r') != std::string_view::npos; }

void EmitYaml(YAML::Emitter& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          out << YAML::Null;
        } else if constexpr (std::is_same_v<X, bool> || std::is_same_v<X, std::int64_t> ||
                             std::is_same_v<X, std::uint64_t>) {
          out << x;
        } else if constexpr (std::is_same_v<X, double>) {
          if (std::isnan(x)) {
            out << ".nan";
          } else if (std::isinf(x)) {
            out << (x > 0 ? ".inf" : "-.inf");
          } else {
            out << FloatText(x);
          }
        } else if constexpr (std::is_same_v<X, std::string>) {
          const Value plain = ResolvePlainScalar(x);
          const std::string* same = plain.AsString();
          if (x.empty() || same == nullptr || *same != x || HasCarriageReturn(x)) {
            out << YAML::DoubleQuoted;
          }
          out << x;
        } else if constexpr (std::is_same_v<X, List>) {
          out << YAML::BeginSeq;
          for (const Value& item : x) EmitYaml(out, item);
          out << YAML::EndSeq;
        } else {
          out << YAML::BeginMap;
          for (const auto& [k, item] : x) {
            // Keys are read as their text, except that a plain "<<" merges and a plain null
            // spelling is the empty key.
            out << YAML::Key;
            if (k == "<<" || IsYamlNull(k) || HasCarriageReturn(k)) out << YAML::DoubleQuoted;
            out << k << YAML::Value;
            EmitYaml(out, item);
          }
          out << YAML::EndMap;
        }
      },
      v.data());
}

Result<std::string> WriteYAML(const Map& tree) {
  YAML::Emitter out;
  EmitYaml(out, Value(tree));
  if (!out.good()) return Fail(Err("yaml: " + out.GetLastError()));
  return std::string(out.c_str()) + "\n";
}

Result<nlohmann::json> ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> Result<nlohmann::json> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return nlohmann::json();
        } else if constexpr (std::is_same_v<X, double>) {
          if (!std::isfinite(x)) return Fail(Err("json: unsupported value: " + FormatFloat(x)));
          return nlohmann::json(x);
        } else if constexpr (std::is_same_v<X, List>) {
          nlohmann::json array = nlohmann::json::array();
          for (const Value& item : x) {
            auto j = ToJson(item);
            if (!j) return j;
            array.push_back(std::move(*j));
          }
          return array;
        } else if constexpr (std::is_same_v<X, Map>) {
          nlohmann::json object = nlohmann::json::object();
          for (const auto& [k, item] : x) {
            auto j = ToJson(item);
            if (!j) return j;
            object[k] = std::move(*j);
          }
          return object;
        } else {
          return nlohmann::json(x);
        }
      },
      v.data());
}

Result<std::string> WriteJSON(const Map& tree) {
  auto j = ToJson(Value(tree));
  if (!j) return Fail(j.error());
  try {
    return j->dump(2);
  } catch (const std::exception& e) {
    return Fail(Err(std::string("json: ") + e.what()));
  }
}

// Tables keep their keys sorted, like the key tree.
using OrderedToml = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// Control characters toml11's key writer does not escape.
bool HasUnescapedTomlControl(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\b' && c != '\t' && c != '\f' && c != '\n' && c != '\r') || b == 0x7f;
  });
}

Result<OrderedToml> ToToml(const Value& v, const std::string& key) {
  return std::visit(
      [&](const auto& x) -> Result<OrderedToml> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) {
          return Fail(Err("toml: cannot encode a null value for key " + util::Quote(key)));
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Fail(Err("toml: integer " + std::to_string(x) + " for key " + util::Quote(key) +
                            " is out of range"));
          }
          return OrderedToml(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_same_v<X, List>) {
          typename OrderedToml::array_type array;
          for (const Value& item : x) {
            auto t = ToToml(item, key);
            if (!t) return t;
            array.push_back(std::move(*t));
          }
          return OrderedToml(std::move(array));
        } else if constexpr (std::is_same_v<X, Map>) {
          typename OrderedToml::table_type table;
          for (const auto& [k, item] : x) {
            // toml11 quotes such a key but leaves the character raw, which no reader accepts.
            if (HasUnescapedTomlControl(k)) {
              return Fail(Err("toml: cannot encode key " + util::Quote(key.empty() ? k : key + "." + k) +
                              ": it holds a control character"));
            }
            auto t = ToToml(item, key.empty() ? k : key + "." + k);
            if (!t) return t;
            table.emplace(k, std::move(*t));
          }
          return OrderedToml(std::move(table));
        } else {
          return OrderedToml(x);
        }
      },
      v.data());
}

Result<std::string> WriteTOML(const Map& tree) {
  auto t = ToToml(Value(tree), "");
  if (!t) return Fail(t.error());
  try {
    return toml::format(*t);
  } catch (const std::exception& e) {
    return Fail(Err(std::string("toml: ") + e.what()));
  }
}

Result<void> CheckTexts(const Map& map, const std::string& prefix);

Result<void> CheckTexts(const Value& v, const std::string& key) {
  if (const std::string* s = v.AsString(); s != nullptr && !util::IsValidUTF8(*s)) {
    return Fail(Err("config: value of key " + util::Quote(key) + " is not valid UTF-8"));
  }
  if (const List* list = v.AsList()) {
    for (const Value& item : *list) {
      if (auto ok = CheckTexts(item, key); !ok) return ok;
    }
  }
  if (const Map* map = v.AsMap()) return CheckTexts(*map, key);
  return {};
}

// The readers only produce UTF-8 texts, and the writers would replace or copy bad bytes into a
// file that reads back differently or not at all: such a tree is refused instead.
Result<void> CheckTexts(const Map& map, const std::string& prefix) {
  for (const auto& [k, item] : map) {
    const std::string key = prefix.empty() ? k : prefix + "." + k;
    if (!util::IsValidUTF8(k)) return Fail(Err("config: key " + util::Quote(key) + " is not valid UTF-8"));
    if (auto ok = CheckTexts(item, key); !ok) return ok;
  }
  return {};
}

}  // namespace

Result<std::string> FormatDocument(FileType type, const Map& tree) {
  if (auto texts = CheckTexts(tree, ""); !texts) return Fail(texts.error());
  switch (type) {
    case FileType::YAML:
      return WriteYAML(tree);
    case FileType::JSON:
      return WriteJSON(tree);
    case FileType::TOML:
      return WriteTOML(tree);
  }
  return Fail(ErrConfigFileTypeNotSupported);
}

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
