// GuardPluginCall is the one fence between the node and plugin code: plugin code must not throw
// into the node, so every call into a plugin runs through it and an exception that escapes
// becomes an error value naming the call ("Start threw: <what>"). While the plugin runs, the
// calling thread's record names the service and the call (last_word.h), for the line the process
// writes when plugin code brings it down.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tev/server/last_word.h"
#include "tev/service/servicenode.h"

namespace tev::node {

// The error value for the exception being handled. Call from inside a catch handler only.
tev::service::Error CurrentExceptionError(std::string_view call);

// Returns f(), or onThrow(the error naming `call`) when f throws; f runs as `call` of `service`,
// onThrow (node code, which must not throw) after it.
template <class F, class OnThrow>
std::invoke_result_t<F> GuardPluginCall(std::string_view service, std::string_view call, F&& f, OnThrow&& onThrow) {
  std::optional<tev::service::Error> thrown;
  {
    PluginCallScope scope(service, call);
    try {
      return std::forward<F>(f)();
    } catch (...) {
      thrown = CurrentExceptionError(call);
    }
  }
  return std::forward<OnThrow>(onThrow)(std::move(*thrown));
}

// For plugin calls whose result is the plugin's error itself.
template <class F>
tev::service::Error GuardPluginCall(std::string_view service, std::string_view call, F&& f) {
  return GuardPluginCall(service, call, std::forward<F>(f), [](tev::service::Error err) { return err; });
}

}  // namespace tev::node
