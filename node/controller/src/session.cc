#include "tev/controller/session.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <utility>

#include <nlohmann/json.hpp>

#include "tev/common/error_handler.h"
#include "tev/common/grpc_status.h"
#include "tev/errors/codes.h"
#include "tev/log/log.h"
#include "tev/server/node_info.h"
#include "tev/util/gotext.h"

namespace tev::controller {
namespace {

using tev::node::TEVNode;
namespace code = tev::errors::code;

// Longest time limit taken from the controller: far beyond any real one, and still representable
// in nanoseconds.
constexpr std::int64_t kMaxTimeoutSeconds = 1'000'000'000;

// The cap comes before the conversion: 9223372036854775807 s would overflow in nanoseconds, while
// the capped 1000000000 s is 10^18 ns and fits in 64 bits.
std::chrono::nanoseconds Seconds(std::int64_t s) { return std::chrono::seconds(std::min(s, kMaxTimeoutSeconds)); }

// The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
// char can hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Carries no status code, so registrationRetry answers false for it; a caller that wants a free
// retry has to say so itself.
AttemptError InternalError(const std::string& reason) {
  auto err = tev::common::NewError(std::string(code::kSystemInternal), tev::errors::WithReason(reason));
  return {err.message(), std::nullopt};
}

// Ends a stream that is not read to its end.
void Abandon(grpc::ClientContext& ctx, grpc::ClientReader<tev::Payload>& reader) {
  // Finish blocks until the call is over, so without the cancel it could wait on a controller that
  // keeps the stream open.
  ctx.TryCancel();
  (void)reader.Finish();
}

}  // namespace

bool registrationRetry(const AttemptError& err) {
  if (!err.code) return false;
  switch (*err.code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::ALREADY_EXISTS:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::INTERNAL:
      return false;
    // An unreachable controller usually shows as UNAVAILABLE and lands here, so an outage alone
    // never spends the budget.
    default:
      return true;
  }
}

tev::SnRegistrationRequest tevNodeToProtoSNRegistrationRequest(const TEVNode& node) {
  const auto& general = node.conf().General;
  tev::SnRegistrationRequest req;
  req.set_version(tev::kVersionText);
  req.set_node_name(general.NodeName);
  req.set_network(general.Network);
  req.set_parent(general.Parent);
  req.set_type(general.Type);
  for (const auto& svc : node.ServiceSummaries()) (*req.mutable_services())[svc.name] = svc.version.ToString();
  tev::node::FillNodeInfo(general, node.DeviceParam(), req.mutable_info());
  return req;
}

LoadParams ParseLoadParams(const std::string& text, std::chrono::nanoseconds defaultTimeout) {
  const LoadParams fallback{false, true, defaultTimeout};
  // Ordered, so that of two members differing only in case the later one wins.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fallback;
  // An accepted object starts with both switches off, unlike the fallback, which has auto-stop on.
  // So {"AutoStart":true,"Timeout":3} gives start on, stop off and 3 s, while the same text with
  // "Timeout":1.5 is rejected as a whole and gives start off, stop on and the default limit.
  LoadParams out{false, false, std::chrono::nanoseconds(0)};
  std::int64_t timeout = 0;
  for (const auto& [key, value] : doc.items()) {
    const std::string name = Lower(key);
    if (value.is_null()) continue;  // leaves the member as it is
    if (name == "autostart" || name == "autostop") {
      if (!value.is_boolean()) return fallback;
      (name == "autostart" ? out.autoStart : out.autoStop) = value.get<bool>();
    } else if (name == "timeout") {
      // The library also counts unsigned values as integers, hence the second test:
      // 9223372036854775808 would turn negative in the int64 read below.
      if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
        return fallback;
      }
      timeout = value.get<std::int64_t>();
    } else if (name == "config") {
      // Only the type is checked, as LoadParams has no field for the value; a wrong type still
      // rejects the whole object.
      if (!value.is_string()) return fallback;
    }
  }
  // A negative limit would fail every call at once: it counts as unset, like 0.
  out.timeout = timeout > 0 ? Seconds(timeout) : defaultTimeout;
  return out;
}

void ReplyNotification(const TEVNode& node, const tev::node::ControllerLoan& controller, const std::string& requestID,
                       const ControllerReply& reply) {
  if (!node.IsConnected()) {
    tev::log::R().Debugf("not connected to the controller: reply to notification {} dropped", requestID);
    return;
  }
  controller.Call([&](tev::node::ControllerClient& client) {
    client.ReplyNotification(requestID, node.NodeID(), reply.frameworkErr, reply.response, reply.serviceErr,
                             node.conf().Controller.RpcTimeout);
  });
}

tev::node::StateReportFn SessionReports(TEVNode& node) {
  return [&node](const std::string& name, const tev::node::StateReport& r) {
    node.updateServiceState(name, r.state, r.timedOut, r.err);
  };
}

void processNotificationContents(TEVNode& node, const tev::node::ControllerLoan& controller, const std::string& service,
                                 const std::string& command, const std::string& requestID,
                                 const std::string& serviceCommand, const std::string& serviceParams,
                                 const std::map<std::string, std::string>& configOps, bool inTime) {
  if (command != "CHECK") tev::log::R().Debugf("received command {} for service {}", command, service);
  const tev::node::StateReportFn report = SessionReports(node);
  // The operations before it still hold the old instance: it is left as it is.
  if (!inTime && (command == "LOAD" || command == "UNLOAD" || command == "RESET")) {
    // LOAD and RESET report what a load reports; an UNLOAD reports nothing.
    node.serviceStillBusy(service, command != "UNLOAD" ? report : nullptr);
    return;
  }
  auto reply = [&](const tev::node::CommandOutcome& out) {
    ReplyNotification(node, controller, requestID, ControllerReplyOf(out));
  };
  if (command == "LOAD") {
    LoadParams p = ParseLoadParams(serviceParams, node.conf().Service.Timeout);
    node.loadService(service, p.timeout, p.autoStart, p.autoStop, report);
  } else if (command == "STOP") {
    node.stopService(service, report);
  } else if (command == "CHECK") {
    tev::log::R().Trace("tevc ping received");
  } else if (command == "RESET") {
    node.resetService(service, report);
  } else if (command == "START") {
    node.startService(service, serviceParams, report);
  } else if (command == "UNLOAD") {
    node.unloadServiceAndConfig(service);
  } else if (command == "UPDATE") {
    node.updateService(service, serviceParams, report);
  } else if (command == "ADD_OPS") {
    reply(node.AddConfigOps(service, configOps, report));
  } else if (command == "SYNC_OPS") {
    node.SyncConfigOps(service, configOps);
  } else if (command == "UPDATE_OP") {
    for (const auto& out : node.UpdateConfigOps(service, configOps, report)) reply(out);
  } else if (command == "DELETE_OPS") {
    reply(node.DeleteConfigOps(service, configOps, report));
  } else if (command == "OPERATIONS") {
    reply(node.operateService(service, serviceCommand, serviceParams));
  } else if (command == "UNREGISTER") {
    node.RequestStop();
  }
}

// ---- ControllerSession ----

ControllerSession::ControllerSession(std::shared_ptr<TEVNode> node, std::unique_ptr<GrpcControllerClient> client)
    : node_(std::move(node)),
      client_(std::move(client)),
      loan_(std::make_shared<tev::node::ControllerLoan>(*client_)),
      inFlight_(std::make_shared<tev::nodeapi::InFlightLimit>(kMaxNotificationsInFlight)) {
  node_->LendControllerClient(loan_);
}

ControllerSession::~ControllerSession() {
  Stop();
  // Tasks still stuck in a plugin call keep the loan; what they send after this is dropped.
  node_->LendControllerClient(nullptr);
  loan_->End();
}

// Must not be called while an earlier loop is unjoined, since assigning over a joinable
// std::thread terminates the process.
void ControllerSession::Start() {
  loop_ = std::thread([this] { KeepConnectingWithController(); });
}

void ControllerSession::Stop() {
  {
    std::lock_guard lock(stopMu_);
    if (stop_ && !loop_.joinable()) return;
    stop_ = true;
    if (current_) current_->TryCancel();
  }
  stopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  // What has not started is dropped: the daemon unloads every service next. A task in a plugin
  // call that never returns is left to end on its own.
  const auto grace = node_->conf().Service.Timeout;
  if (!sequencer_.Close(grace)) {
    tev::log::R().Warnf("controller session: notifications still running after {}, left behind",
                        tev::util::FormatDuration(grace));
  }
}

bool ControllerSession::stopping() const {
  std::lock_guard lock(stopMu_);
  return stop_;
}

bool ControllerSession::track(grpc::ClientContext* ctx) {
  std::lock_guard lock(stopMu_);
  // Null is accepted even while stopping, otherwise current_ would keep pointing to a context that
  // is about to be destroyed.
  if (stop_ && ctx) return false;
  current_ = ctx;
  return true;
}

void ControllerSession::KeepConnectingWithController() {
  const auto& c = node_->conf().Controller;
  std::int64_t remaining = c.MaxRetry;
  for (;;) {
    Outcome out = connectAndServe();
    if (stopping()) return;
    if (out.registered) remaining = c.MaxRetry;
    if (!out.retry && --remaining <= 0) break;
    if (out.err) {
      tev::log::R().Infof("Will try to re-register with the controller in {:.6f} seconds",
                          std::chrono::duration<double>(c.RetryInterval).count());
    }
    std::unique_lock lock(stopMu_);
    if (stopCv_.wait_for(lock, c.RetryInterval, [this] { return stop_; })) return;
  }
  node_->RequestStop();
}

ControllerSession::Outcome ControllerSession::connectAndServe() {
  std::unique_lock lock(connectLock_);
  if (node_->IsConnected()) return {};

  grpc::ClientContext ctx;
  Outcome out{true, false, std::nullopt};  // stopping
  if (track(&ctx)) {
    std::unique_ptr<Reader> reader;
    tev::SnRegistrationResponse response;
    if (auto failed = connect(ctx, reader, response, lock)) {
      out = std::move(*failed);
    } else {
      registerNode(response);
      lock.unlock();
      out = serve(*reader);
    }
  }
  track(nullptr);
  if (lock.owns_lock()) lock.unlock();
  endOfSession();
  return out;
}

std::optional<ControllerSession::Outcome> ControllerSession::connect(grpc::ClientContext& ctx,
                                                                     std::unique_ptr<Reader>& reader,
                                                                     tev::SnRegistrationResponse& response,
                                                                     std::unique_lock<std::mutex>& lock) {
  tev::log::R().Info("Start registration");
  reader = client_->RegisterServiceNode(&ctx, tevNodeToProtoSNRegistrationRequest(*node_));
  // The first frame, read on a task of its own so that its wait is bounded.
  auto first = std::async(std::launch::async, [r = reader.get()] {
    std::optional<tev::Payload> frame(std::in_place);
    if (!r->Read(&*frame)) frame.reset();
    return frame;
  });
  if (first.wait_for(node_->conf().Controller.RegistrationTimeout) != std::future_status::ready) {
    ctx.TryCancel();
    first.wait();
    Abandon(ctx, *reader);
    lock.unlock();
    AttemptError err = InternalError("timed out waiting for registration response");
    tev::log::R().Error(err.text);
    return Outcome{true, false, err};
  }
  std::optional<tev::Payload> frame = first.get();
  if (!frame) {
    grpc::Status st = reader->Finish();
    lock.unlock();
    if (stopping()) return Outcome{true, false, std::nullopt};  // cancelled for the shutdown
    if (!st.ok()) {
      AttemptError err{tev::common::RpcErrorText(st), st.error_code()};
      tev::log::R().Errorf("Register to controller failed, err = {}", err.text);
      return Outcome{registrationRetry(err), false, err};
    }
    // Closed cleanly before any frame: no status to judge by, so it counts.
    AttemptError err{"EOF", std::nullopt};
    tev::log::R().Errorf("Registration failed, err = {}", err.text);
    return Outcome{registrationRetry(err), false, err};
  }
  if (!frame->has_sn_registration_response()) {
    Abandon(ctx, *reader);
    lock.unlock();
    AttemptError err = InternalError("controller did not send a registration response first");
    tev::log::R().Error(err.text);
    return Outcome{false, false, err};
  }
  response = std::move(*frame->mutable_sn_registration_response());
  return std::nullopt;
}

void ControllerSession::registerNode(const tev::SnRegistrationResponse& resp) {
  for (const auto& s : resp.services()) {
    node_->applyRegisteredService({s.name(), s.registered(), s.auto_start(), s.auto_stop(), s.timeout(), s.config()});
  }
  tev::log::R().Info("Registration succeeded");
  node_->SetConnected(resp.node_id());
  for (const auto& [name, svc] : node_->GetServiceMap()) {
    sequencer_.Submit(name, CommandSequencer::Kind::kExclusive,
                      [node = node_, name](bool) { node->autoStartOrReport(name, SessionReports(*node)); });
  }
}

ControllerSession::Outcome ControllerSession::serve(Reader& reader) {
  // The next frame is read only once a place is free: a controller that pushes faster than the
  // services answer is held back by flow control.
  while (inFlight_->Acquire([this] { return stopping(); })) {
    tev::log::R().Trace("start receiving notification from controller");
    tev::Payload payload;
    const bool ok = reader.Read(&payload);
    tev::log::R().Trace("finish receiving notification from controller");
    if (!ok) {
      inFlight_->Release();
      break;
    }
    if (!payload.has_notification()) {
      inFlight_->Release();
      tev::log::R().Warn("ignoring unexpected non-notification payload from controller");
      continue;
    }
    const tev::Notification& n = payload.notification();
    tev::log::R().Tracef("start processing command {}", n.tev_command());
    dispatch(n);
    tev::log::R().Tracef("finish processing command {}", n.tev_command());
  }
  grpc::Status st = reader.Finish();
  AttemptError err =
      st.ok() ? AttemptError{"EOF", std::nullopt} : AttemptError{tev::common::RpcErrorText(st), st.error_code()};
  if (stopping()) {
    tev::log::R().Info("controller session closed for the shutdown");
  } else {
    tev::log::R().Errorf("Notification channel disconnected, err = {}", err.text);
  }
  return {true, true, err};
}

namespace {

// A place of the in-flight limit, given back when the last copy of the task holding it goes
// (after it ran, or when the sequencer dropped it).
class Place {
 public:
  explicit Place(std::shared_ptr<tev::nodeapi::InFlightLimit> limit) : limit_(std::move(limit)) {}
  ~Place() { limit_->Release(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::shared_ptr<tev::nodeapi::InFlightLimit> limit_;
};

}  // namespace

void ControllerSession::dispatch(const tev::Notification& n) {
  auto place = std::make_shared<Place>(inFlight_);
  const std::string& word = n.tev_command();
  // No turn needed: a ping, and the end of the daemon (which stops every service in any case).
  if (word == "CHECK" || word == "UNREGISTER") {
    processNotificationContents(*node_, *loan_, n.service_name(), word, n.id(), n.service_command(),
                                n.service_params(), {});
    return;
  }
  std::map<std::string, std::string> ops;
  for (const auto& op : n.config_ops()) ops[op.id()] = op.param();
  const auto kind = word == "OPERATIONS" ? CommandSequencer::Kind::kShared : CommandSequencer::Kind::kExclusive;
  CommandSequencer::Bound bound;
  if (word == "LOAD" || word == "UNLOAD" || word == "RESET") {
    // As at shutdown: the old instance gets its time limit to be free.
    bound = [node = node_, name = n.service_name()]() -> std::optional<std::chrono::nanoseconds> {
      if (auto svc = node->FindService(name)) return svc->Timeout.load();
      return std::nullopt;
    };
  }
  sequencer_.Submit(
      n.service_name(), kind,
      [node = node_, loan = loan_, n, ops = std::move(ops), place](bool inTime) {
        processNotificationContents(*node, *loan, n.service_name(), n.tev_command(), n.id(), n.service_command(),
                                    n.service_params(), ops, inTime);
      },
      std::move(bound));
}

void ControllerSession::endOfSession() {
  std::lock_guard lock(connectLock_);
  node_->SetDisconnected();
  if (stopping()) return;  // the daemon unloads every service next
  for (const auto& name : node_->AutoStopServices()) {
    sequencer_.Submit(name, CommandSequencer::Kind::kExclusive,
                      [node = node_, name](bool) { node->stopService(name, SessionReports(*node)); });
  }
}

}  // namespace tev::controller
