// Instance is the error factory of one service: it makes new errors with the service as their
// origin, adopts errors from elsewhere into its chain and logs each error through loggers chosen
// by its code (an exact code, else the longest matching "prefix*" pattern, else the defaults).
//
// Thread-safety: all methods may be called concurrently. Logger settings are guarded by an
// internal reader/writer lock; the log functions are called after it is released, so they may
// call back into the Instance.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tev/errors/error.h"
#include "tev/util/err.h"

namespace tev::errors {

// Receives one text to log: the error's text form, or a stack trace.
using LogFunc = std::function<void(std::string_view)>;
// Whether a stack logger would write now (its level is on). A stack trace is symbolised only then:
// that walks every loaded library for each frame, which at many plugins costs more than the error.
using LogWanted = std::function<bool()>;

class Instance {
 public:
  // A new factory for `service`, with no loggers.
  static std::shared_ptr<Instance> Register(std::string service);
  explicit Instance(std::string service) : service_(std::move(service)) {}
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string& Service() const { return service_; }

  // A new error originating here: chain [service], options applied in order, a fresh trace
  // identifier unless an option set one. Logs the error and the caller's stack.
  template <class... Opts>
  Error New(std::string_view code, Opts&&... opts) const {
    return NewWithOptions(code, {Option(std::forward<Opts>(opts))...});
  }
  Error NewWithOptions(std::string_view code, std::initializer_list<Option> opts) const;

  // Adopts an Error: an empty code becomes "shared.system.internal", this service is appended to
  // the chain unless already last, an empty trace identifier is replaced. Logged without stack.
  Error FromError(Error err) const;
  // Adopts the Error carried by err if there is one, else FromErrorString(err.message()).
  Error FromError(const Err& err) const;
  // Parses text as an Error's JSON form and adopts it; any other text becomes a new
  // "shared.system.internal" error with the whole text as its reason.
  Error FromErrorString(std::string_view text) const;

  // Loggers used when no pattern matches. Either function may be empty; an empty stackWanted
  // means the stack logger always writes.
  Instance& SetDefaultLogger(LogFunc err, LogFunc stack, LogWanted stackWanted = {});
  // pattern "a.b.*" matches codes beginning with "a.b." ("*" matches all); any other pattern is
  // an exact code. Setting a pattern again replaces its loggers.
  Instance& SetLogger(std::string_view pattern, LogFunc err, LogFunc stack, LogWanted stackWanted = {});

 private:
  struct Loggers {
    LogFunc err;
    LogFunc stack;
    LogWanted stackWanted;
  };
  struct WildcardLogger {
    std::string prefix;
    Loggers lg;
  };

  void adopt(Error& err) const;
  void logEvent(const Error& err, bool origin) const;

  const std::string service_;
  mutable std::shared_mutex mu_;
  Loggers defaultLog_;                          // guarded by mu_
  std::map<std::string, Loggers> exactLog_;     // guarded by mu_
  std::vector<WildcardLogger> wildcardLog_;     // guarded by mu_, in registration order
};

// The calling thread's stack as text, one frame per line.
std::string StackTrace();

}  // namespace tev::errors
