// GuardPluginCall is the one fence between the node and plugin code: plugin code must not throw
// into the node, so every call into a plugin runs through it and an exception that escapes
// becomes an error value naming the call ("Start threw: <what>").
//
// Stateless; safe from any thread.
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "tev/service/servicenode.h"

namespace tev::node {

// The error value for the exception being handled. Call from inside a catch handler only.
tev::service::Error CurrentExceptionError(std::string_view call);

// Returns f(), or onThrow(the error naming `call`) when f throws. onThrow must not throw.
template <class F, class OnThrow>
std::invoke_result_t<F> GuardPluginCall(std::string_view call, F&& f, OnThrow&& onThrow) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return std::forward<OnThrow>(onThrow)(CurrentExceptionError(call));
  }
}

// For plugin calls whose result is the plugin's error itself.
template <class F>
tev::service::Error GuardPluginCall(std::string_view call, F&& f) {
  return GuardPluginCall(call, std::forward<F>(f), [](tev::service::Error err) { return err; });
}

}  // namespace tev::node
