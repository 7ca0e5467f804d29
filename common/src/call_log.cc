/*
 * Logs the streaming calls of a gRPC server and settles the status their clients receive. The
 * factory makes one interceptor per non-unary call, which takes the start time when constructed
 * and acts at the hook just before the final status goes out. There it reads the mark a handler
 * may have left in the status details, picks the conversion and log level by it, writes the line
 * through printLogs and puts the converted status in place. Marking and testing share the two
 * constants below, so handlers should mark a status through the helpers and not by hand.
 */
#include "tev/common/call_log.h"

#include <string>

#include "tev/common/grpc_status.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::common {
namespace {

using grpc::experimental::InterceptionHookPoints;

// A mark fills the whole details field and is compared whole, so a status holds at most one, and
// marking overwrites details the handler had set.
constexpr std::string_view kClientEndedMark = "tev:client-ended";
constexpr std::string_view kRefusedMark = "tev:refused";

// Lives for one call; gRPC owns and deletes it.
class StreamLogInterceptor final : public grpc::experimental::Interceptor {
 public:
  StreamLogInterceptor(std::string module, grpc::experimental::ServerRpcInfo* info, service::TEVLogger* api,
                       const PeerDescriber* describe)
      : module_(std::move(module)),
        method_(info->method()),
        info_(info),
        api_(api),
        describe_(describe),
        start_(std::chrono::steady_clock::now()) {}

  // Runs for each batch of operations on the call; a batch that sends no final status goes
  // straight to Proceed.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      CallEnd end = CallEnd::kFailure;
      grpc::Status converted;
      if (IsRefused(status)) {
        end = CallEnd::kRefused;
        // Built from code and message alone, so the mark stays off the wire while a code such as
        // PERMISSION_DENIED still reaches the peer, where the conversions would turn it into
        // UNKNOWN.
        converted = grpc::Status(status.error_code(), status.error_message());
      } else if (IsClientEnded(status)) {
        end = CallEnd::kClientEnded;
        converted = ToGRPCErrorQuietly(status);
      } else {
        converted = ToGRPCError(status);
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
      service::TEVLogger& api = api_ != nullptr ? *api_ : log::A();
      std::string peer;
      // The factory passes the address of its member, so the pointer is set even without a
      // describer; the second test catches an empty std::function, whose call would throw.
      if (describe_ != nullptr && *describe_ && info_->server_context() != nullptr) {
        peer = (*describe_)(info_->server_context()->peer());
      }
      // The converted status is logged, so the line shows the message the client gets. A handler's
      // UNAVAILABLE with plain text therefore prints as Unknown, its own code standing in the
      // reason.
      printLogs(api, module_, method_, peer, elapsed, converted, end);
      methods->ModifySendStatus(converted);
    }
    // Needed for every batch, whether or not it was handled above; without it the call would hang.
    methods->Proceed();
  }

 private:
  const std::string module_;
  const std::string method_;
  grpc::experimental::ServerRpcInfo* const info_;
  service::TEVLogger* const api_;  // nullptr: the default logger's A
  const PeerDescriber* const describe_;  // owned by the factory, which outlives its calls
  const std::chrono::steady_clock::time_point start_;
};

class StreamLogFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  StreamLogFactory(LogModule module, service::TEVLogger* api, PeerDescriber describe = nullptr)
      : module_(module), api_(api), describe_(std::move(describe)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // A null interceptor tells gRPC that this factory takes no part in the call.
    if (info->type() == grpc::experimental::ServerRpcInfo::Type::UNARY) return nullptr;
    return new StreamLogInterceptor(module_, info, api_, &describe_);
  }

 private:
  const std::string module_;
  service::TEVLogger* const api_;
  const PeerDescriber describe_;
};

}  // namespace

void printLogs(service::TEVLogger& api, LogModule module, std::string_view method, std::string_view peer,
               std::chrono::nanoseconds elapsed, const grpc::Status& err, CallEnd end) {
  const std::string took = util::FormatDuration(elapsed);
  const std::string from = peer.empty() ? std::string() : " from " + std::string(peer);
  // Success is settled before `end` is looked at, so an OK call is written at info level whatever
  // its ending.
  if (err.ok()) {
    api.Infof("[{}] {}{} -> {} ({})", module, method, from, StatusCodeName(grpc::StatusCode::OK), took);
    return;
  }
  const std::string code = StatusCodeName(err.error_code());
  switch (end) {
    case CallEnd::kClientEnded:
      api.Infof("[{}] {}{} -> {} ({}): {}", module, method, from, code, took, errorToString(err));
      break;
    case CallEnd::kRefused:
      api.Warnf("[{}] {}{} -> {} ({}): {}", module, method, from, code, took, errorToString(err));
      break;
    case CallEnd::kFailure:
      api.Errorf("[{}] {}{} -> {} ({}): {}", module, method, from, code, took, errorToString(err));
      break;
  }
}

void printLogs(service::TEVLogger& api, LogModule module, std::string_view method,
               std::chrono::nanoseconds elapsed, const grpc::Status& err, bool clientEnded) {
  // A bool cannot express a refusal; kRefused needs the overload with the peer.
  printLogs(api, module, method, "", elapsed, err, clientEnded ? CallEnd::kClientEnded : CallEnd::kFailure);
}

void printLogs(LogModule module, std::string_view method, std::chrono::nanoseconds elapsed,
               const grpc::Status& err, bool clientEnded) {
  printLogs(log::A(), module, method, elapsed, err, clientEnded);
}

grpc::Status ClientEnded(const grpc::Status& status) {
  // An OK status stays OK here, and IsClientEnded is then false despite the mark.
  return grpc::Status(status.error_code(), status.error_message(), std::string(kClientEndedMark));
}

bool IsClientEnded(const grpc::Status& status) {
  return !status.ok() && status.error_details() == kClientEndedMark;
}

grpc::Status Refused(const grpc::Status& status) {
  return grpc::Status(status.error_code(), status.error_message(), std::string(kRefusedMark));
}

bool IsRefused(const grpc::Status& status) { return !status.ok() && status.error_details() == kRefusedMark; }

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(LogModule module) {
  // The null stream defers the choice to log::A() at the time each call is logged.
  return std::make_unique<StreamLogFactory>(module, nullptr);
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(
    LogModule module, service::TEVLogger& api) {
  return std::make_unique<StreamLogFactory>(module, &api);
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> StreamInterceptor(LogModule module,
                                                                                         PeerDescriber describe) {
  return std::make_unique<StreamLogFactory>(module, nullptr, std::move(describe));
}

}  // namespace tev::common
