// The daemon's single error factory (the errors Instance of the service "tev"). Turning a failure
// into a gRPC status for a caller is in grpc_status.h, so that code without gRPC can make errors.
//
// Thread-safety: InitErrorHandler is guarded by a once-only latch; the factory is read-only after
// it, so every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tev/errors/errors.h"
#include "tev/service/log.h"
#include "tev/util/err.h"

namespace tev::common {

// Service name of every error the daemon raises.
inline constexpr std::string_view kServiceName = "tev";

// Creates the factory and routes its logs to the runtime logger R: internal errors at error
// level (stack at debug), every other code at debug level (stack at trace). Only the first call
// has an effect. Making an error before this call sets the factory up on the spot.
void InitErrorHandler();

// The daemon's factory.
errors::Instance& ErrorHandler();

// The log routing of InitErrorHandler, onto any runtime stream.
void SetErrorLoggers(errors::Instance& inst, service::TEVLogger& runtime);

// New on the daemon's factory: `NewError(errors::code::kServiceNotFound, errors::WithMeta(...))`.
template <class... Opts>
errors::Error NewError(std::string_view code, Opts&&... opts) {
  return ErrorHandler().New(code, std::forward<Opts>(opts)...);
}

// The message a plain error carries.
std::string errorToString(const Err& err);

}  // namespace tev::common
