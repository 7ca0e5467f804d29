/*
 * Turns an Error into text, JSON and a chained Err, and reads it back from the last two. JSON
 * reading goes through detail::Decode, which tolerates key case, nulls and invalid UTF-8 but fails
 * on wrong types. AsErr stacks three links, text over JSON over a shared sentinel, and As walks a
 * chain down to that sentinel to recover the record; CodeOf and Is on an Err build on As. The text
 * form is for reading only, since nothing here parses it.
 */
#include "tev/errors/error.h"

#include "decode.h"

#include <nlohmann/json.hpp>

#include "tev/util/gojson.h"
#include "tev/util/utf8.h"
#include "tev/uuid/uuid.h"

namespace tev::errors {
namespace {

// The innermost link of an Error carried as a tev::Err; the link above it holds the JSON form.
const Err& Carrier() {
  static const Err carrier = Err::Sentinel("structured error");
  return carrier;
}

// Folds only A to Z, so "Trace_ID" equals "trace_id" while bytes outside ASCII must match exactly.
// The size check first keeps b[i] in range.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Err TypeError(std::string_view got, std::string_view field, std::string_view want) {
  return Err("json: cannot unmarshal " + std::string(got) + " into Error field " + std::string(field) +
             " of type " + std::string(want));
}

// Decodes a JSON string member; null leaves the target unchanged.
::tev::Result<void> DecodeString(const nlohmann::ordered_json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(TypeError(v.type_name(), field, "string"));
  out = v.get<std::string>();
  return {};
}

}  // namespace

// Empty parts are left out with their separators, so a bare code prints alone. Keys and values go
// in unescaped: code c with Meta a=1 and b=2, Chain x, y and Reason r gives "c {a=1,b=2} [x>y]:
// r".
std::string Error::message() const {
  std::string out = Code;
  if (!Meta.empty()) {
    out += " {";
    bool first = true;
    for (const auto& [k, v] : Meta) {
      if (!first) out += ',';
      first = false;
      out += k;
      out += '=';
      out += v;
    }
    out += '}';
  }
  if (!Chain.empty()) {
    out += " [";
    for (std::size_t i = 0; i < Chain.size(); ++i) {
      if (i > 0) out += '>';
      out += Chain[i];
    }
    out += ']';
  }
  if (!TraceID.empty()) {
    out += " trace=";
    out += TraceID;
  }
  if (!Reason.empty()) {
    out += ": ";
    out += Reason;
  }
  return out;
}

std::string Error::Origin() const { return Chain.empty() ? std::string() : Chain.front(); }

// Member order is fixed, and code, chain and trace_id are written even when empty, while an empty
// meta or reason is dropped.
std::string Error::MarshalJSON() const {
  std::string out = "{\"code\":";
  util::AppendJSONString(out, Code);
  if (!Meta.empty()) {
    out += ",\"meta\":{";
    bool first = true;
    for (const auto& [k, v] : Meta) {
      if (!first) out += ',';
      first = false;
      util::AppendJSONString(out, k);
      out += ':';
      util::AppendJSONString(out, v);
    }
    out += '}';
  }
  if (!Reason.empty()) {
    out += ",\"reason\":";
    util::AppendJSONString(out, Reason);
  }
  out += ",\"chain\":";
  if (Chain.empty()) {
    out += "null";  // the zero value of a list, as other services write it
  } else {
    out += '[';
    for (std::size_t i = 0; i < Chain.size(); ++i) {
      if (i > 0) out += ',';
      util::AppendJSONString(out, Chain[i]);
    }
    out += ']';
  }
  out += ",\"trace_id\":";
  util::AppendJSONString(out, TraceID);
  out += '}';
  return out;
}

::tev::Result<Error> Error::UnmarshalJSON(std::string_view json) { return detail::Decode(json, nullptr); }

namespace detail {

::tev::Result<Error> Decode(std::string_view json, bool* identified) {
  bool code = false, chain = false, trace = false;
  // Other services' decoders replace invalid UTF-8 rather than reject it.
  auto doc = nlohmann::ordered_json::parse(util::ToValidUTF8(json), nullptr, false);
  // Parsing runs with exceptions off, so a syntax error or trailing text arrives here as a
  // discarded value.
  if (doc.is_discarded()) return Fail("invalid JSON for an error record");
  Error e;
  // A JSON null gives an empty Error. This return and the failing ones leave *identified
  // untouched, so the caller must initialise it.
  if (doc.is_null()) return e;
  if (!doc.is_object()) return Fail(TypeError(doc.type_name(), "", "object"));
  for (const auto& [key, v] : doc.items()) {
    if (EqualFoldASCII(key, "code")) {
      code = !v.is_null();
      if (auto r = DecodeString(v, "code", e.Code); !r) return Fail(r.error());
    } else if (EqualFoldASCII(key, "reason")) {
      if (auto r = DecodeString(v, "reason", e.Reason); !r) return Fail(r.error());
    } else if (EqualFoldASCII(key, "trace_id")) {
      trace = !v.is_null();
      if (auto r = DecodeString(v, "trace_id", e.TraceID); !r) return Fail(r.error());
    } else if (EqualFoldASCII(key, "meta")) {
      if (v.is_null()) {
        e.Meta.clear();
        continue;
      }
      if (!v.is_object()) return Fail(TypeError(v.type_name(), "meta", "map"));
      for (const auto& [mk, mv] : v.items()) {
        // Starts empty for each entry, so a null value still creates the key: {"n":null} stores n
        // with an empty value.
        std::string value;
        if (auto r = DecodeString(mv, "meta", value); !r) return Fail(r.error());
        e.Meta[mk] = std::move(value);
      }
    } else if (EqualFoldASCII(key, "chain")) {
      chain = !v.is_null();
      // Keys differing only in case are separate members here, so a second spelling replaces the
      // list instead of extending it; Meta entries, by contrast, are merged.
      e.Chain.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return Fail(TypeError(v.type_name(), "chain", "list"));
      for (const auto& item : v) {
        std::string hop;
        if (auto r = DecodeString(item, "chain", hop); !r) return Fail(r.error());
        e.Chain.push_back(std::move(hop));
      }
    }
  }
  if (identified != nullptr) *identified = code || chain || trace;
  return e;
}

}  // namespace detail

Err Error::AsErr() const { return Err::Wrap(message(), Err::Wrap(MarshalJSON(), Carrier())); }

Option WithMeta(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Error& e) { e.Meta[key] = value; };
}

Option WithReason(std::string reason) {
  return [reason = std::move(reason)](Error& e) { e.Reason = reason; };
}

std::optional<Error> As(const Err& err) {
  for (const Err* e = &err; e != nullptr; e = e->cause()) {
    const Err* c = e->cause();
    // Requiring c to be the last link makes e the JSON link, not the text link above it. A plain
    // Err whose message merely looks like JSON has no sentinel below it and is passed over.
    if (c != nullptr && c->cause() == nullptr && c->Is(Carrier())) {
      auto parsed = Error::UnmarshalJSON(e->message());
      if (parsed) return std::move(*parsed);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An empty result means either no carried record or a record with an empty code. Each call parses
// the JSON again, so call As once to read several fields.
std::string CodeOf(const Err& err) {
  auto e = As(err);
  return e ? e->Code : std::string();
}

bool Is(const Err& err, std::string_view code) {
  auto e = As(err);
  return e && e->Code == code;
}

bool Is(const Error& err, std::string_view code) { return err.Code == code; }

std::string NewTraceID() { return uuid::NewString(); }

}  // namespace tev::errors
