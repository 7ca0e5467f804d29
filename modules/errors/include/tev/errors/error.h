// Error is the structured error record that every failure the node reports to a caller carries:
// a dotted code, optional metadata, a human reason, the chain of services it passed through
// (origin first) and a trace identifier shared by all hops. It has a one-line text form
// (message()) and a JSON form (MarshalJSON/UnmarshalJSON), both fixed byte for byte because
// other processes parse them.
//
// Error is a plain value without locks: const use from several threads is safe, mutation needs
// external synchronization. Functions in this header are pure and thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tev/util/err.h"

namespace tev::errors {

struct Error {
  std::string Code;
  std::map<std::string, std::string> Meta;  // sorted by key, as both forms require
  std::string Reason;
  std::vector<std::string> Chain;  // originating service first
  std::string TraceID;

  // The one-line text form, e.g. `shared.service.timeout {service=a} [a>tev] trace=...: reason`.
  std::string message() const;
  // The first service of the chain, or "" for an empty chain.
  std::string Origin() const;

  // {"code":..,"meta":{..},"reason":..,"chain":[..],"trace_id":..} in Go's encoding/json byte
  // form; "meta" and "reason" are left out when empty, an empty chain is null.
  std::string MarshalJSON() const;
  // Same as MarshalJSON; kept for callers that want "the JSON text or empty".
  std::string Marshal() const { return MarshalJSON(); }
  // Decodes the JSON form. Member names match case-insensitively and null members are skipped,
  // as Go's decoder does; a member of the wrong type is a failure.
  static ::tev::Result<Error> UnmarshalJSON(std::string_view json);

  // Carries this error as a plain tev::Err whose message is the text form; As() finds it again
  // anywhere in a chain built on top with Err::Wrap.
  Err AsErr() const;

  bool operator==(const Error&) const = default;
};

// For failures a caller may act on (tev::Result, by contrast, carries a plain tev::Err).
template <class T>
using Result = std::expected<T, Error>;

// A change applied to an Error being built by Instance::New.
using Option = std::function<void(Error&)>;
// Sets Meta[key] = value; a later option with the same key wins.
Option WithMeta(std::string key, std::string value);
Option WithReason(std::string reason);

// The Error carried by err or by any error it wraps (see Error::AsErr).
std::optional<Error> As(const Err& err);
// The code of the carried Error, or "" when there is none.
std::string CodeOf(const Err& err);
bool Is(const Err& err, std::string_view code);
bool Is(const Error& err, std::string_view code);

// A new random version 4 UUID in canonical text form.
std::string NewTraceID();

}  // namespace tev::errors
