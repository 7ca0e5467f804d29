// Error is the error value that crosses the plugin boundary in both directions: an English message,
// optionally wrapping the error it was made from. A default-constructed Error means "no error".
//
// The contract's well-known errors (ErrServiceNotFound, ErrRestartNeeded, ...) carry a fixed
// identity number, so a plugin and the daemon recognise them with Is() even though each side has
// its own copy of these header-only definitions. Two errors with the same text but made with New()
// never match each other: identity is never derived from the text.
//
// Error is an immutable value; copies share their representation, so it is safe to pass between
// threads and to keep after the call that produced it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tev::service {

class Error {
 public:
  // No error.
  Error() = default;

  static Error New(std::string message);
  // `message` is the whole text (usually "context: " + cause.message()); the cause stays matchable.
  static Error Wrap(std::string message, const Error& cause);
  // For the contract's own error values only: `identity` must be unique among them.
  static Error Sentinel(std::uint32_t identity, std::string message);

  bool ok() const { return rep_ == nullptr; }
  // Empty when ok().
  const std::string& message() const;
  // The wrapped error, or an ok() Error.
  Error cause() const;
  // True when this error, or any error it wraps, is the well-known error `target`.
  bool Is(const Error& target) const;

 private:
  struct Rep;
  Error(std::string message, std::uint32_t identity, const Error& cause);

  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  std::uint32_t identity = 0;
  Error cause;
};

inline Error::Error(std::string message, std::uint32_t identity, const Error& cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), identity, cause})) {}

inline Error Error::New(std::string message) { return Error(std::move(message), 0, Error()); }

inline Error Error::Wrap(std::string message, const Error& cause) { return Error(std::move(message), 0, cause); }

inline Error Error::Sentinel(std::uint32_t identity, std::string message) {
  return Error(std::move(message), identity, Error());
}

inline const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

inline Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

inline bool Error::Is(const Error& target) const {
  if (target.rep_ == nullptr || target.rep_->identity == 0) return false;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->identity == target.rep_->identity) return true;
  }
  return false;
}

// A value or an error, for calls where only one of the two is meaningful.
template <class T>
using Result = std::expected<T, Error>;

// The error values of the contract.
inline const Error ErrServiceNotFound = Error::Sentinel(1, "target service not found");
inline const Error ErrSlaveNotConnected = Error::Sentinel(2, "slave is not connected");
inline const Error ErrSlaveServiceNotFound = Error::Sentinel(3, "service not found on slave");
inline const Error ErrNotMasterNode = Error::Sentinel(4, "not running as master node");
// Returned (or wrapped) by a plugin's Start during a configuration update of a running service to
// ask the node for a full stop and start instead.
inline const Error ErrRestartNeeded = Error::Sentinel(5, "restart needed");

}  // namespace tev::service
