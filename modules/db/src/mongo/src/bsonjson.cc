/*
 * Converts values between JSON and BSON by walking the tree recursively in each direction. Going
 * in, DocumentFromJSON checks the root and AppendJSON writes each member, opening a child document
 * for every nested object or array. Coming out, DocumentToJSON and Children step an iterator and
 * hand each element to ValueToJSON, which calls Children again for containers. Failures on the way
 * in travel up as a Result, while on the way out an unconvertible value turns into null. The
 * functions share no state.
 */
#include "tev/db/mongo/bsonjson.h"

#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <ctime>

namespace tev::db::mongo {

using Json = nlohmann::ordered_json;

// The switch leaves the outcome of the libbson append in ok, which is false when the document
// can't grow further; one check at the end turns that into the error. After a failure doc may
// already hold earlier members, so the caller has to discard it.
Result<void> AppendJSON(bson_t* doc, std::string_view key, const Json& value, Numbers numbers) {
  // BSON ends a key with a NUL byte, so one inside the name would cut it short.
  if (key.find('\0') != std::string_view::npos) return Fail("field names must not contain NUL");
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  bool ok = true;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      ok = bson_append_null(doc, k, kl);
      break;
    case Json::value_t::boolean:
      ok = bson_append_bool(doc, k, kl, value.get<bool>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      if (numbers == Numbers::kDoubles) {
        // Integers beyond 2^53 are rounded here: 9007199254740993 is stored as 9007199254740992.
        ok = bson_append_double(doc, k, kl, value.get<double>());
      } else if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        // No signed 64-bit BSON integer can hold a value above INT64_MAX, so it becomes the
        // nearest double.
        ok = bson_append_double(doc, k, kl, value.get<double>());
      } else {
        // The branch above has excluded larger unsigned values, so this conversion can't wrap.
        // 2147483647 goes in as int32, 2147483648 as int64.
        const auto n = value.get<std::int64_t>();
        ok = (n >= INT32_MIN && n <= INT32_MAX) ? bson_append_int32(doc, k, kl, static_cast<std::int32_t>(n))
                                                : bson_append_int64(doc, k, kl, n);
      }
      break;
    }
    case Json::value_t::number_float:
      ok = bson_append_double(doc, k, kl, value.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      ok = bson_append_utf8(doc, k, kl, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Json::value_t::binary: {
      const auto& b = value.get_binary();
      ok = bson_append_binary(doc, k, kl, BSON_SUBTYPE_BINARY, b.data(), static_cast<std::uint32_t>(b.size()));
      break;
    }
    case Json::value_t::object: {
      // The child writes into the parent's buffer, so the parent must not be appended to until the
      // matching end call, which is also made on the error path.
      bson_t child;
      if (!bson_append_document_begin(doc, k, kl, &child)) return Fail("document too large");
      for (const auto& [name, v] : value.items()) {
        if (auto r = AppendJSON(&child, name, v, numbers); !r) {
          bson_append_document_end(doc, &child);
          return r;
        }
      }
      ok = bson_append_document_end(doc, &child);
      break;
    }
    case Json::value_t::array: {
      bson_t child;
      if (!bson_append_array_begin(doc, k, kl, &child)) return Fail("document too large");
      // A BSON array is a document keyed by decimal positions: ["a","b"] is stored under "0" and
      // "1".
      std::size_t i = 0;
      for (const auto& v : value) {
        const std::string idx = std::to_string(i++);
        if (auto r = AppendJSON(&child, idx, v, numbers); !r) {
          bson_append_array_end(doc, &child);
          return r;
        }
      }
      ok = bson_append_array_end(doc, &child);
      break;
    }
  }
  if (!ok) return Fail("document too large");
  return {};
}

Result<Bson> DocumentFromJSON(const Json& object, Numbers numbers) {
  if (!object.is_object()) return Fail(fmt::format("a document must be a JSON object, not {}", object.type_name()));
  Bson doc;
  for (const auto& [name, v] : object.items()) {
    if (auto r = AppendJSON(doc.get(), name, v, numbers); !r) return std::unexpected(r.error());
  }
  return doc;
}

namespace {

std::string DateText(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and
  // frac -1, corrected to -1 and 999, which prints 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Json ExtendedJSON(const bson_iter_t& iter) {
  // libbson converts whole documents only, so the value is wrapped as {"v": ...} and taken out
  // again after parsing.
  bson_t one = BSON_INITIALIZER;
  bson_append_iter(&one, "v", 1, &iter);
  std::size_t len = 0;
  char* text = bson_as_relaxed_extended_json(&one, &len);
  bson_destroy(&one);
  if (!text) return nullptr;
  Json out;
  try {
    out = Json::parse(std::string_view(text, len)).at("v");
  } catch (const nlohmann::json::exception&) {
    out = nullptr;
  }
  bson_free(text);
  return out;
}

Json Children(const bson_iter_t& iter, bool array) {
  Json out = array ? Json::array() : Json::object();
  bson_iter_t child;
  if (!bson_iter_recurse(&iter, &child)) return out;
  while (bson_iter_next(&child)) {
    if (array) {
      out.push_back(ValueToJSON(child));
    } else {
      // If a name occurs twice, the later value replaces the earlier one.
      out[bson_iter_key(&child)] = ValueToJSON(child);
    }
  }
  return out;
}

}  // namespace

Json ValueToJSON(const bson_iter_t& iter) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_DOUBLE: return bson_iter_double(&iter);
    case BSON_TYPE_INT32: return bson_iter_int32(&iter);
    case BSON_TYPE_INT64: return bson_iter_int64(&iter);
    case BSON_TYPE_BOOL: return bson_iter_bool(&iter);
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return nullptr;
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&iter, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT: return Children(iter, false);
    case BSON_TYPE_ARRAY: return Children(iter, true);
    case BSON_TYPE_OID: {
      // An object identifier is 12 bytes: 24 hex digits plus the closing NUL.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&iter), hex);
      return std::string(hex);
    }
    case BSON_TYPE_DATE_TIME: return DateText(bson_iter_date_time(&iter));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&iter, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      return std::string(text);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&iter, &subtype, &len, &data);
      return Json::binary(std::vector<std::uint8_t>(data, data + len));
    }
    default: return ExtendedJSON(iter);
  }
}

Json DocumentToJSON(const bson_t* doc) {
  Json out = Json::object();
  bson_iter_t iter;
  if (!bson_iter_init(&iter, doc)) return out;
  while (bson_iter_next(&iter)) out[bson_iter_key(&iter)] = ValueToJSON(iter);
  return out;
}

// Leaves out untouched when the element isn't numeric. Large int64 values are rounded to the
// nearest double.
bool NumberOf(const bson_iter_t& iter, double& out) {
  switch (bson_iter_type(&iter)) {
    case BSON_TYPE_DOUBLE: out = bson_iter_double(&iter); return true;
    case BSON_TYPE_INT32: out = bson_iter_int32(&iter); return true;
    case BSON_TYPE_INT64: out = static_cast<double>(bson_iter_int64(&iter)); return true;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&iter, &dec);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, text);
      char* end = nullptr;
      out = std::strtod(text, &end);
      // Succeeds only if strtod consumed the whole text, as with "1.5" or "1E+3".
      return end && *end == '\0';
    }
    default: return false;
  }
}

}  // namespace tev::db::mongo
