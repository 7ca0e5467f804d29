/*
 * Turns the exception in flight into a service error that names the plugin call.
 */
#include "tev/server/plugin_call.h"

#include <exception>
#include <string>

namespace tev::node {

// Call it only inside a catch handler: the bare throw needs a current exception, and without one
// the process terminates.
tev::service::Error CurrentExceptionError(std::string_view call) {
  try {
    throw;
  } catch (const std::exception& e) {
    return tev::service::Error::New(std::string(call) + " threw: " + e.what());
  } catch (...) {
    return tev::service::Error::New(std::string(call) + " threw an unknown exception");
  }
}

}  // namespace tev::node
