/*
 * Turns errors and handler statuses into the form callers receive: code UNKNOWN with an error's
 * JSON as message. Errors go to the daemon's factory directly, while a status is first reduced to
 * a text that the factory adopts or wraps. The quiet variant fills in the error by hand, which
 * keeps it away from the factory's error-level logging.
 */
#include "tev/common/grpc_status.h"

#include "tev/log/log.h"

namespace tev::common {

grpc::Status ToGRPCError(const errors::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, ErrorHandler().FromError(err).MarshalJSON());
}

grpc::Status ToGRPCError(const Err& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, ErrorHandler().FromError(err).MarshalJSON());
}

namespace {

// Any text of an UNKNOWN status is what a plain error's message becomes on the transport.
std::string StatusText(const grpc::Status& status) {
  // The result is sent as UNKNOWN, so any other code survives only in the text: UNAVAILABLE with
  // an empty message gives "rpc error: code = Unavailable desc = ".
  if (status.error_code() == grpc::StatusCode::UNKNOWN) return status.error_message();
  return RpcErrorText(status);
}

}  // namespace

std::string RpcErrorText(const grpc::Status& status) {
  return "rpc error: code = " + StatusCodeName(status.error_code()) + " desc = " + status.error_message();
}

grpc::Status ToGRPCError(const grpc::Status& status) {
  // Without this return a successful call would reach its client as an internal error.
  if (status.ok()) return status;
  // A message in an error's JSON form is adopted by FromErrorString.
  return grpc::Status(grpc::StatusCode::UNKNOWN, ErrorHandler().FromErrorString(StatusText(status)).MarshalJSON());
}

grpc::Status ToGRPCErrorQuietly(const grpc::Status& status) {
  if (status.ok()) return status;
  // What FromErrorString makes of a foreign text, without its error-level log.
  errors::Error e;
  e.Code = std::string(errors::code::kSystemInternal);
  // The text is taken as it is and never parsed, so a message already in JSON form would end up
  // nested in the reason with a new trace identifier; hence the plain-text precondition.
  e.Reason = StatusText(status);
  e.Chain = {ErrorHandler().Service()};
  e.TraceID = errors::NewTraceID();
  log::R().Debug(e.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.MarshalJSON());
}

std::string errorToString(const grpc::Status& status) { return status.ok() ? std::string() : status.error_message(); }

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A number cast to the enum lands here, so 42 becomes "Code(42)".
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

}  // namespace tev::common
