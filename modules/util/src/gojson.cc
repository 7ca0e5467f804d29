/*
 * Builds JSON text the way Go's encoder writes it, appending to a caller's string. One recursive
 * template walks both the sorted and the insertion-ordered document types, handing strings to the
 * escaper and floats to the number writer. Floats go first to shortest round-trip scientific
 * digits, which are then kept or rearranged into positional form.
 */
#include "tev/util/gojson.h"

#include <charconv>
#include <cmath>

#include "tev/util/utf8.h"

namespace tev::util {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    auto [r, w] = DecodeRune(s.substr(i));
    // Width 1 marks an invalid byte. A U+FFFD properly encoded in the input has width 3 and is
    // copied through below.
    if (r == kRuneError && w == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // These two separators are valid in JSON strings but were long illegal in JavaScript string
      // literals, so they are escaped even though they are valid UTF-8.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out.push_back('"');
}

namespace {

// Writes the scientific text "-d.ddde±XX" in positional form with the same digits.
void AppendFixed(std::string& out, std::string_view sci) {
  // The sign is written before the zero check, so negative zero comes out as "-0".
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus has to be skipped or the exponent
  // would stay 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  const int n = static_cast<int>(digits.size());
  // The number has exponent + 1 integer digits. With 17 digits and exponent 19, 19 - 16 = 3 zeros
  // are appended.
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // 123.456 arrives as digits 123456 with exponent 2, so three digits go before the point.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    // For 1e-7 this writes six zeros, giving 0.0000001.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

}  // namespace

void AppendJSONFloat(std::string& out, double v, bool allow_exponent) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[400];
  const double a = std::fabs(v);
  // The lower bound is exclusive and the upper inclusive: 1e-6 stays positional, 1e21 gets an
  // exponent. Zero is excluded because it would pass the small-value test.
  const bool exp = allow_exponent && a != 0 && (a < 1e-6 || a >= 1e21);
  // Always the shortest round-trip digits: to_chars' fixed form would print the exact binary value
  // of large numbers (12345678901234567168 where Go writes 12345678901234567000).
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!exp) {
    AppendFixed(out, text);
    return;
  }
  // Go writes e-07 as e-7 (but keeps e+21).
  const std::size_t n = text.size();
  // to_chars pads exponents to two digits. For "1e-07" the text up to "1e-" is kept and the 7
  // appended; "1.5e-10" fails the '0' test and stays whole.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
    return;
  }
  out.append(text);
}

namespace {

template <class J>
void Append(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      AppendJSONFloat(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      break;
    // Raw bytes have no JSON form here, so they are written as null, like a discarded value.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members come in the container's own order: sorted by key for json, insertion order for
      // ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, it.key());
        out.push_back(':');
        Append(out, it.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void AppendGoJSON(std::string& out, const nlohmann::json& v) { Append(out, v); }
void AppendGoJSON(std::string& out, const nlohmann::ordered_json& v) { Append(out, v); }

std::string GoJSON(const nlohmann::json& v) {
  std::string out;
  Append(out, v);
  return out;
}

std::string GoJSON(const nlohmann::ordered_json& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace tev::util
