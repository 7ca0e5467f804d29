#include "tev/nodeapi/server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/server_builder.h>

#include "frame_sender.h"
#include "listener.h"
#include "peer.h"
#include "stream_commands.h"
#include "stream_limits.h"
#include "tev/nodeapi/task_pool.h"
#include "tev/common/call_log.h"
#include "tev/log/log.h"
#include "tev/server/node_info.h"
#include "tev/util/gotext.h"
#include "tev/util/hostport.h"

namespace tev::nodeapi {
namespace {

using tev_local::MessageFromMaster;
using tev_local::MessageFromSlave;

std::vector<std::string> extractParams(const google::protobuf::RepeatedPtrField<MessageFromMaster::ConfigOp>& ops) {
  std::vector<std::string> params;
  params.reserve(ops.size());
  for (const auto& op : ops) params.push_back(op.param());
  return params;
}

MessageFromSlave stateFrame(const std::string& service, std::int64_t state, bool timeout, const std::string& err) {
  MessageFromSlave frame;
  auto* st = frame.mutable_service_state();
  st->set_service_name(service);
  st->set_state(state);
  st->set_timeout(timeout);
  st->set_err(err);
  return frame;
}

MessageFromSlave messageFrame(const std::string& service, const std::string& type, const std::string& text) {
  MessageFromSlave frame;
  auto* msg = frame.mutable_message();
  msg->set_service_name(service);
  msg->set_message_type(type);
  msg->set_message(text);
  return frame;
}

// The error a stream ends with once its reads stop: the peer's end of sending ("EOF") or the
// call's cancellation. The interceptor turns it into the structured form; the client ended the
// stream, so the call is no failure of the node.
grpc::Status streamEnd(grpc::ServerContext* ctx) {
  if (ctx->IsCancelled()) {
    return tev::common::ClientEnded(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"));
  }
  return tev::common::ClientEnded(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF"));
}

std::string errorText(const tev::errors::Result<std::string>& r) { return r ? std::string() : r.error().message(); }

bool wantsMessages(const grpc::ServerContext& ctx) {
  const auto [first, last] = ctx.client_metadata().equal_range(grpc::string_ref(kMessagesMetadataKey.data(), kMessagesMetadataKey.size()));
  for (auto it = first; it != last; ++it) {
    if (std::string_view(it->second.data(), it->second.size()) == kMessagesMetadataOff) return false;
  }
  return true;
}

}  // namespace

Server::Server(tev::node::TEVNode& node) : Server(node, CliServerSettings(node.conf().Grpc.Cli)) {}

Server::Server(tev::node::TEVNode& node, ServerTransportSettings settings, StartTask startTask)
    : node_(node),
      settings_(std::move(settings)),
      peers_(std::make_shared<PeerTable>()),
      limits_(std::make_unique<StreamLimits>(static_cast<std::size_t>(std::max<std::int64_t>(node.conf().Cli.MaxStreams, 1)),
                                             static_cast<std::size_t>(std::max<std::int64_t>(node.conf().Cli.MaxStreamsPerPeer, 1)))),
      commands_(std::make_unique<TaskPool>()),
      startTask_(startTask ? std::move(startTask)
                           : StartTask([pool = commands_.get()](std::function<void()> task) {
                               return pool->Start(std::move(task));
                             })),
      watch_(std::make_unique<ReadingWatch>(startTask_)) {}

Server::~Server() { Shutdown(); }

Result<void> Server::Listen(const std::string& address) {
  std::optional<std::uint16_t> configuredPort;
  if (!address.starts_with("unix:")) {
    // The resolver would take an out-of-range port modulo 65536 and listen elsewhere.
    auto port = tev::util::NumericPort(address);
    if (!port) {
      Err err("failed to listen: listen tcp: " + port.error().message());
      tev::log::R().Error(err.message());
      return Fail(err);
    }
    configuredPort = *port;
  }
  const std::string& group = node_.conf().Cli.AllowedGroup;
  std::optional<gid_t> gid;
  if (!group.empty()) {
    gid = GroupId(group);
    if (!gid) {
      tev::log::R().Warnf("standalone server: cli.allowed_group {} is not a known group; only root and the "
                          "daemon's user may use the local stream until it exists",
                          tev::util::Quote(group));
    }
  }
  auto listener = Listener::Bind(address, gid);
  if (!listener) {
    Err err("failed to listen: " + listener.error().message());
    tev::log::R().Error(err.message());
    return Fail(err);
  }

  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(tev::common::StreamInterceptor(
      tev::common::kNodeCli, [peers = peers_](std::string_view grpcPeer) -> std::string {
        const auto conn = peers->Find(grpcPeer);
        return conn ? conn->peer.Describe() : std::string(grpcPeer);
      }));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  ApplyServerTransportSettings(builder, settings_);
  builder.RegisterService(this);

  std::lock_guard lock(mu_);
  if (shutdown_) return Fail("failed to listen: server is shut down");
  // No listening port of gRPC's own: the listener hands it every connection (see listener.h).
  auto server = builder.BuildAndStart();
  if (!server) {
    Err err(fmt::format("failed to listen: {}: the gRPC server did not start", address));
    tev::log::R().Error(err.message());
    return Fail(err);
  }
  server_ = std::move(server);
  listener_ = std::move(*listener);
  listener_->Start(server_.get(), peers_);
  port_ = listener_->Port();
  tev::log::R().Info("local server start");
  if (configuredPort == std::uint16_t{0}) {
    tev::log::R().Infof("local server listening on port {} ({} configured)", port_.load(), address);
  }
  return {};
}

Result<void> Server::Wait() {
  grpc::Server* server = nullptr;
  {
    std::lock_guard lock(mu_);
    server = server_.get();
  }
  if (server) server->Wait();
  return {};
}

Result<void> Server::Start(const std::string& address) {
  if (auto r = Listen(address); !r) return r;
  return Wait();
}

void Server::Shutdown() {
  grpc::Server* server = nullptr;
  Listener* listener = nullptr;
  {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    server = server_.get();
    listener = listener_.get();
  }
  stopping_ = true;
  // No connection is handed to a server that is going away.
  if (listener) listener->Stop();
  // Open streams are cancelled at once: their reads fail and their handlers return.
  if (server) server->Shutdown(std::chrono::system_clock::now());
  // Every stream has ended (a reader held up in a command was relieved by the watch meanwhile).
  watch_->Stop();
  // A task in a plugin call that never returns would hold the daemon forever; the services are
  // unloaded next, and a running task may still end within the services' own time limit.
  const auto grace = node_.conf().Service.Timeout;
  if (!commands_->Shutdown(grace)) {
    tev::log::R().Warnf("standalone server: commands still running after {}, left behind",
                        tev::util::FormatDuration(grace));
  }
}

std::chrono::nanoseconds Server::ShutdownBound() const {
  return node_.conf().Service.Timeout + FrameSender::kCloseGrace;
}

MessageFromSlave Server::buildNodeInfo() const {
  const auto& general = node_.conf().General;
  MessageFromSlave frame;
  auto* ni = frame.mutable_node_info();
  ni->set_version(std::string(kNodeVersion));
  ni->set_node_name(general.NodeName);
  ni->set_type(general.Type);
  for (const auto& svc : node_.ServiceSummaries()) {
    (*ni->mutable_services())[svc.name] = svc.version.ToString();
    (*ni->mutable_service_modes())[svc.name] = svc.isolated ? "isolated" : "in-process";
  }
  tev::node::FillNodeInfo(general, node_.DeviceParam(), ni->mutable_info());
  return frame;
}

grpc::Status Server::Stream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<MessageFromSlave, MessageFromMaster>* stream) {
  // Admission comes first: a refused peer is sent nothing and nothing of it is read.
  const auto conn = peers_->Find(ctx->peer());
  PeerIdentity unknown;  // a connection the listener did not accept: refused
  unknown.kind = PeerIdentity::Kind::kLocalTcp;
  unknown.address = ctx->peer();
  const PeerIdentity& peer = conn ? conn->peer : unknown;
  PeerPolicy policy;
  policy.daemonUid = ::geteuid();
  policy.allowedGroup = node_.conf().Cli.AllowedGroup;
  if (auto admitted = AdmitPeer(peer, policy); !admitted) {
    if (!conn || !conn->refusalLogged.exchange(true)) {
      tev::log::R().Warnf("standalone server: connection from {} refused: {}", peer.Describe(),
                          admitted.error().message());
    }
    return tev::common::Refused(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, admitted.error().message()));
  }
  auto slot = limits_->Acquire(peer.LimitKey(), peer.Describe());
  if (!slot) return tev::common::Refused(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, slot.error().message()));

  const auto open = node_.OpenLocalStream();
  if (!stream->Write(buildNodeInfo())) return streamEnd(ctx);

  auto sender = std::make_shared<FrameSender>(ctx, stream);
  // The newest stream takes the slot; the token gives it back only if no newer stream took it. A
  // tool's one-shot stream ("tev-messages: off") reads its answers from its own reply frames and
  // takes no slot: otherwise one command of an operator's tool would leave a long-lived stream (a
  // master's link to this node, a follower) without state pushes for good.
  const bool subscriber = wantsMessages(*ctx);
  std::optional<std::int64_t> pushToken;
  if (subscriber) {
    pushToken = node_.SetStatePushFn(
        [sender](const std::string& service, tev::node::ServiceState state, bool timeout, const std::string& err) {
          sender->Push(stateFrame(service, static_cast<std::int64_t>(state), timeout, err));
        });
  }

  for (const auto& svc : node_.ServiceSummaries()) {
    sender->Send(stateFrame(svc.name, static_cast<std::int64_t>(svc.state), false, ""));
  }

  // Only a stream that wants messages takes the subscription from the one before it.
  std::jthread pump;
  if (subscriber) {
    pump = std::jthread([this, sender](std::stop_token stop) {
      node_.PumpMessages(stop, [&sender](const std::string& service, const std::string& type, const std::string& text,
                                         bool more) {
        if (!sender->Send(messageFrame(service, type, text), more)) {
          return tev::node::DeliveryStatus::Failed("transport is closing");
        }
        return tev::node::DeliveryStatus::Ok();
      });
    });
  }

  // Reading may pass to pool threads; the stream is torn down only once it has ended. Held to the
  // end: its reference to the node goes after the last use of the node here.
  const auto commands = std::make_shared<StreamCommands>(ctx, stream, sender, node_.shared_from_this(), startTask_,
                                                         *watch_, stopping_, &handleCommand, kMaxCommandsInFlight);
  commands->Serve();

  pump.request_stop();
  sender->Close();
  if (pump.joinable()) pump.join();
  if (pushToken) node_.ClearStatePushFn(*pushToken);
  return streamEnd(ctx);
}

void Server::handleCommand(tev::node::TEVNode& node, const MessageFromMaster& cmd, FrameSender& sender) {
  const std::string& word = cmd.tev_command();
  const std::string& name = cmd.service_name();
  auto stateResult = [&](const tev::node::CommandOutcome& out, const char* startFailed) {
    sendServiceState(sender, name, LocalStateOf(name, out, startFailed));
  };
  auto replyResult = [&](const tev::errors::Result<std::string>& r) {
    sendReply(sender, cmd.id(), r ? *r : std::string(), "", errorText(r));
  };
  auto reply = [&](const tev::node::CommandOutcome& out, const char* failedTo) {
    replyResult(LocalReplyOf(name, out, failedTo));
  };

  if (word == "CHECK") return;
  if (word == "START") {
    stateResult(node.StartService(name, cmd.service_params()), kStartFailed);
  } else if (word == "RESET" || word == "UPDATE") {
    stateResult(node.ReStartService(name, cmd.service_params()), kRestartFailed);
  } else if (word == "STOP") {
    stateResult(node.StopService(name), kStartFailed);
  } else if (word == "OPERATIONS") {
    reply(node.OperateService(name, cmd.service_command(), cmd.service_params()), kOperateFailed);
  } else if (word == "ADD_OPS") {
    reply(node.LocalAddConfigOps(name, extractParams(cmd.config_ops())), kAddOpsFailed);
  } else if (word == "UPDATE_OP") {
    if (cmd.config_ops().empty()) {
      sendReply(sender, cmd.id(), "", "missing config op", "");
      return;
    }
    reply(node.LocalUpdateConfigOp(name, cmd.service_params(), cmd.config_ops(0).param()), kUpdateOpFailed);
  } else if (word == "DELETE_OPS") {
    reply(node.LocalDeleteConfigOps(name, extractParams(cmd.config_ops())), kDeleteOpsFailed);
  } else if (word == "RELOAD") {
    replyResult(node.ReloadService(name));
  } else {
    tev::log::R().Warnf("standalone server: unknown command {} for service {}", tev::util::Quote(word), name);
  }
}

void Server::sendServiceState(FrameSender& sender, const std::string& name, const StateResult& r) {
  sender.Send(stateFrame(name, static_cast<std::int64_t>(r.state), false, r ? std::string() : r.error().message()));
}

void Server::sendReply(FrameSender& sender, const std::string& requestId, const std::string& response,
                       const std::string& frameworkErr, const std::string& serviceErr) {
  MessageFromSlave frame;
  auto* reply = frame.mutable_reply();
  reply->set_request_id(requestId);
  reply->set_framework_err(frameworkErr);
  reply->set_service_response(response);
  reply->set_service_error(serviceErr);
  sender.Send(frame);
}

}  // namespace tev::nodeapi
