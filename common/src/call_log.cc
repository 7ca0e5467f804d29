/*
 * Logs how each streaming gRPC call ended and rewrites its final status into the daemon's JSON
 * error form. The factory is asked for an interceptor per call and supplies one unless the call is
 * unary; that object keeps the start time and acts when the status is about to be sent. A handler
 * marks a status with ClientEnded, and the interceptor reads the mark back with IsClientEnded. The
 * mark then selects both the quiet conversion and the info level of the log line.
 */
#include "tev/common/call_log.h"

#include <string>

#include "tev/common/grpc_status.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::common {
namespace {

using grpc::experimental::InterceptionHookPoints;

// Travels in the status's error_details from handler to interceptor. The converted status is built
// without details, so the mark does not reach the client.
constexpr std::string_view kClientEndedMark = "tev:client-ended";

// Lives for one call; gRPC owns and deletes it.
class StreamLogInterceptor final : public grpc::experimental::Interceptor {
 public:
  StreamLogInterceptor(std::string module, std::string method, service::TEVLogger* api)
      : module_(std::move(module)),
        method_(std::move(method)),
        api_(api),
        start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      const bool clientEnded = IsClientEnded(status);
      // Convert before logging, so the log line carries the same JSON and trace ID that the client
      // receives.
      const grpc::Status converted = clientEnded ? ToGRPCErrorQuietly(status) : ToGRPCError(status);
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      service::TEVLogger& api = api_ != nullptr ? *api_ : log::A();
      printLogs(api, module_, method_, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), converted,
                clientEnded);
      methods->ModifySendStatus(converted);
    }
    // Needed at every hook point, not just the one handled above; without it the call's batch
    // would never continue.
    methods->Proceed();
  }

 private:
  const std::string module_;
  const std::string method_;
  service::TEVLogger* const api_;  // nullptr: the default logger's A
  const std::chrono::steady_clock::time_point start_;
};

class StreamLogFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  StreamLogFactory(LogModule module, service::TEVLogger* api) : module_(module), api_(api) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // A null interceptor leaves the call alone: unary calls are neither logged here nor converted.
    if (info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
    return new StreamLogInterceptor(module_, info->method(), api_);
  }

 private:
  const std::string module_;
  service::TEVLogger* const api_;
};

}  // namespace

void printLogs(service::TEVLogger& api, LogModule module, std::string_view method,
               std::chrono::nanoseconds elapsed, const grpc::Status& err, bool clientEnded) {
  const std::string took = util::FormatDuration(elapsed);
  if (!err.ok() && clientEnded) {
    api.Infof("[{}] {} -> {} ({}): {}", module, method, StatusCodeName(err.error_code()), took, errorToString(err));
  } else if (!err.ok()) {
    api.Errorf("[{}] {} -> {} ({}): {}", module, method, StatusCodeName(err.error_code()), took, errorToString(err));
  } else {
    api.Infof("[{}] {} -> {} ({})", module, method, StatusCodeName(grpc::StatusCode::OK), took);
  }
}

void printLogs(LogModule module, std::string_view method, std::chrono::nanoseconds elapsed,
               const grpc::Status& err, bool clientEnded) {
  printLogs(log::A(), module, method, elapsed, err, clientEnded);
}

// Replaces any details the status already had. An OK status gains nothing from the mark, since
// IsClientEnded answers false for it.
grpc::Status ClientEnded(const grpc::Status& status) {
  return grpc::Status(status.error_code(), status.error_message(), std::string(kClientEndedMark));
}

bool IsClientEnded(const grpc::Status& status) {
  return !status.ok() && status.error_details() == kClientEndedMark;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(LogModule module) {
  return std::make_unique<StreamLogFactory>(module, nullptr);
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(
    LogModule module, service::TEVLogger& api) {
  return std::make_unique<StreamLogFactory>(module, &api);
}

}  // namespace tev::common
