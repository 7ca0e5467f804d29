// Failures as gRPC statuses for a caller: errors adopted into the daemon's chain (see
// error_handler.h) in their JSON form, and the texts of statuses.
//
// Thread-safety: as error_handler.h; every function may be called from any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "tev/common/error_handler.h"

namespace tev::common {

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

// A failed call as text: "rpc error: code = <Name> desc = <message>".
std::string RpcErrorText(const grpc::Status& status);

// The message a status carries ("" for OK).
std::string errorToString(const grpc::Status& status);

// "OK", "Canceled", "Unknown", ...; "Code(<n>)" for codes outside the known set.
std::string StatusCodeName(grpc::StatusCode code);

}  // namespace tev::common
