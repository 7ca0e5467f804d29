#include "tev/common/error_handler.h"

#include <memory>
#include <mutex>

#include "tev/log/log.h"

namespace tev::common {
namespace {

std::once_flag g_once;
std::shared_ptr<errors::Instance> g_handler;  // written once under g_once

}  // namespace

void InitErrorHandler() {
  std::call_once(g_once, [] {
    auto inst = errors::Instance::Register(std::string(kServiceName));
    SetErrorLoggers(*inst, log::R());
    g_handler = std::move(inst);
  });
}

errors::Instance& ErrorHandler() {
  InitErrorHandler();
  return *g_handler;
}

void SetErrorLoggers(errors::Instance& inst, service::TEVLogger& runtime) {
  service::TEVLogger* r = &runtime;
  inst.SetDefaultLogger([r](std::string_view v) { r->Debug(v); }, [r](std::string_view v) { r->Trace(v); });
  inst.SetLogger(errors::code::kSystemInternal, [r](std::string_view v) { r->Error(v); },
                 [r](std::string_view v) { r->Debug(v); });
}

grpc::Status ToGRPCError(const errors::Error& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, ErrorHandler().FromError(err).MarshalJSON());
}

grpc::Status ToGRPCError(const Err& err) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, ErrorHandler().FromError(err).MarshalJSON());
}

namespace {

// Any text of an UNKNOWN status is what a plain error's message becomes on the transport.
std::string StatusText(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNKNOWN) return status.error_message();
  return "rpc error: code = " + StatusCodeName(status.error_code()) + " desc = " + status.error_message();
}

}  // namespace

grpc::Status ToGRPCError(const grpc::Status& status) {
  if (status.ok()) return status;
  // A message in an error's JSON form is adopted by FromErrorString.
  return grpc::Status(grpc::StatusCode::UNKNOWN, ErrorHandler().FromErrorString(StatusText(status)).MarshalJSON());
}

grpc::Status ToGRPCErrorQuietly(const grpc::Status& status) {
  if (status.ok()) return status;
  // What FromErrorString makes of a foreign text, without its error-level log.
  errors::Error e;
  e.Code = std::string(errors::code::kSystemInternal);
  e.Reason = StatusText(status);
  e.Chain = {ErrorHandler().Service()};
  e.TraceID = errors::NewTraceID();
  log::R().Debug(e.message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.MarshalJSON());
}

std::string errorToString(const grpc::Status& status) { return status.ok() ? std::string() : status.error_message(); }

std::string errorToString(const Err& err) { return err.message(); }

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
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

}  // namespace tev::common
