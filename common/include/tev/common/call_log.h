// Logging of every call of the local gRPC server on the API logger A, with outcome and duration.
//
// Thread-safety: stateless apart from the loggers, which are thread-safe; the interceptor keeps
// per-call state only in the per-call interceptor object.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tev/service/log.h"

namespace tev::common {

// Names the module a call log line belongs to.
using LogModule = std::string_view;
inline constexpr LogModule kNodeCli = "nodeCli";

// One line on A: at info level "[module] method -> OK (1.5ms)" for an OK status, else at error
// level "[module] method -> Unknown (1.5ms): <status message>". A call that its client ended
// itself is no failure of the node: its line, with the status, is written at info level.
void printLogs(LogModule module, std::string_view method, std::chrono::nanoseconds elapsed,
               const grpc::Status& err, bool clientEnded = false);
// The same onto any API stream.
void printLogs(service::TEVLogger& api, LogModule module, std::string_view method,
               std::chrono::nanoseconds elapsed, const grpc::Status& err, bool clientEnded = false);

// How a call ended, for its line: a failure of the node (error level), a call its client ended
// (info), or a call the node refused to its peer (warning).
enum class CallEnd { kFailure, kClientEnded, kRefused };
// The line with the peer named after the method ("[module] method from <peer> -> ..."), when
// `peer` is not empty.
void printLogs(service::TEVLogger& api, LogModule module, std::string_view method, std::string_view peer,
               std::chrono::nanoseconds elapsed, const grpc::Status& err, CallEnd end);

// Marks the final status of a stream handler whose client ended the stream itself (the end of its
// sending side, or its cancellation). The interceptor sends it as any other status, but logs the
// call and its error below error level. The mark travels in the status details, which the
// interceptor's conversion drops.
grpc::Status ClientEnded(const grpc::Status& status);
bool IsClientEnded(const grpc::Status& status);

// Marks the final status of a stream the node refused to its peer (PERMISSION_DENIED,
// RESOURCE_EXHAUSTED): the interceptor sends it with its own code and message, unconverted, and
// logs the call at warning level.
grpc::Status Refused(const grpc::Status& status);
bool IsRefused(const grpc::Status& status);

// Names the peer of a call for its log line, given ServerContext::peer(); "" leaves it out.
using PeerDescriber = std::function<std::string(std::string_view grpcPeer)>;

// A server interceptor for streaming calls (unary calls are left alone): it notes the start of
// each call and, when the handler's final status is about to be sent, replaces it with
// ToGRPCError(status) and logs the call with printLogs. Install it with
//   std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> v;
//   v.push_back(StreamInterceptor(kNodeCli));
//   builder.experimental().SetInterceptorCreators(std::move(v));
// A handler that fails with a structured error returns ToGRPCError(error) (or any status whose
// message is the error's JSON form); its chain and trace identifier pass through unchanged. A
// handler whose client ended the stream returns ClientEnded(status).
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(LogModule module);
// The same, logging onto the given API stream, which must outlive the server.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(
    LogModule module, service::TEVLogger& api);
// The same onto the default A stream, naming each call's peer through `describe`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(LogModule module,
                                                                                         PeerDescriber describe);

}  // namespace tev::common
