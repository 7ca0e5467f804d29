// Err is the plain error value of the project: an English message, optionally wrapping the error
// it was made from, so callers can both print the whole text and ask whether a known error sits
// anywhere in the chain (Is). Sentinels are Err values made once with Err::Sentinel; they are
// compared by identity, never by text.
//
// Err is an immutable value; copies share the cause chain, so it is safe to pass between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tev {

class Err {
 public:
  Err() = default;
  explicit Err(std::string message) : message_(std::move(message)) {}

  // A new sentinel with its own identity.
  static Err Sentinel(std::string message);
  // message is the whole text (usually "context: " + cause.message()); cause stays matchable.
  static Err Wrap(std::string message, const Err& cause);

  const std::string& message() const { return message_; }
  const Err* cause() const { return cause_.get(); }
  // True when this error or any error it wraps is the sentinel `target`.
  bool Is(const Err& target) const;

 private:
  std::string message_;
  std::uint64_t id_ = 0;  // non-zero only for sentinels and their copies
  std::shared_ptr<const Err> cause_;
};

template <class T>
using Result = std::expected<T, Err>;

// Shorthand for returning a failure: `return Fail("bad thing %d", n)` is not offered on purpose;
// build the text with fmt::format and wrap it here.
inline std::unexpected<Err> Fail(std::string message) { return std::unexpected(Err(std::move(message))); }
inline std::unexpected<Err> Fail(const Err& err) { return std::unexpected(err); }

}  // namespace tev
