// Logging of every call of the local gRPC server on the API logger A, with outcome and duration.
//
// Thread-safety: stateless apart from the loggers, which are thread-safe; the interceptor keeps
// per-call state only in the per-call interceptor object.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "tev/service/log.h"

namespace tev::common {

// Names the module a call log line belongs to.
using LogModule = std::string_view;
inline constexpr LogModule kNodeCli = "nodeCli";

// One line on A: at info level "[module] method -> OK (1.5ms)" for an OK status, else at error
// level "[module] method -> Unknown (1.5ms): <status message>".
void printLogs(LogModule module, std::string_view method, std::chrono::nanoseconds elapsed,
               const grpc::Status& err);
// The same onto any API stream.
void printLogs(service::TEVLogger& api, LogModule module, std::string_view method,
               std::chrono::nanoseconds elapsed, const grpc::Status& err);

// A server interceptor for streaming calls (unary calls are left alone): it notes the start of
// each call and, when the handler's final status is about to be sent, replaces it with
// ToGRPCError(status) and logs the call with printLogs. Install it with
//   std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> v;
//   v.push_back(StreamInterceptor(kNodeCli));
//   builder.experimental().SetInterceptorCreators(std::move(v));
// A handler that fails with a structured error returns ToGRPCError(error) (or any status whose
// message is the error's JSON form); its chain and trace identifier pass through unchanged.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(LogModule module);
// The same, logging onto the given API stream, which must outlive the server.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(
    LogModule module, service::TEVLogger& api);

}  // namespace tev::common
