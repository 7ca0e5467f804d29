// The daemon's single error factory (the errors Instance of the service "tev") and the glue that
// turns any failure into a gRPC status for a caller.
//
// Thread-safety: InitErrorHandler is guarded by a once-only latch; the factory is read-only after
// it, so every function here may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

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

// The error adopted into the daemon's chain, as a status with code UNKNOWN and the error's JSON
// form as message. Callers read the structured code from the JSON.
grpc::Status ToGRPCError(const errors::Error& err);
// A plain error becomes "shared.system.internal" with its message as reason (unless it carries
// an Error, which is adopted).
grpc::Status ToGRPCError(const Err& err);
// For a handler's final status: OK stays OK; a message that is an error's JSON form is adopted;
// UNKNOWN with any other message is a plain error with that message; any other code becomes an
// internal error whose reason is "rpc error: code = <Name> desc = <message>".
grpc::Status ToGRPCError(const grpc::Status& status);

// ToGRPCError(status) for a status with a plain-text message that is no failure of the node (a
// stream its client ended): the same result, but the new internal error is logged at debug
// level on R, not at error level through the factory.
grpc::Status ToGRPCErrorQuietly(const grpc::Status& status);

// The message a status carries ("" for OK).
std::string errorToString(const grpc::Status& status);
std::string errorToString(const Err& err);

// "OK", "Canceled", "Unknown", ...; "Code(<n>)" for codes outside the known set.
std::string StatusCodeName(grpc::StatusCode code);

}  // namespace tev::common
