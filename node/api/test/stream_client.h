// A test client of the local stream: opens one stream, reads frames in order and sends commands.
// Every stream has a deadline so that a frame that never comes fails the test instead of hanging.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "tev/proto/local_grpc.h"

namespace tev::nodeapi::testing {

class StreamClient {
 public:
  explicit StreamClient(int port, std::chrono::seconds deadline = std::chrono::seconds(60))
      : StreamClient(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()),
                     deadline) {}

  // `metadata`: request metadata sent when the stream opens (e.g. the tools' "tev-messages: off").
  StreamClient(std::shared_ptr<grpc::Channel> channel, std::chrono::seconds deadline,
               const std::vector<std::pair<std::string, std::string>>& metadata = {})
      : stub_(tev_local::ServiceNode::NewStub(channel)) {
    ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
    for (const auto& [key, value] : metadata) ctx_.AddMetadata(key, value);
    stream_ = stub_->Stream(&ctx_);
  }

  ~StreamClient() {
    if (!finished_) {
      ctx_.TryCancel();
      stream_->Finish();
    }
  }

  // The next frame, or nothing when the stream ended.
  std::optional<tev_local::MessageFromSlave> Next() {
    tev_local::MessageFromSlave frame;
    if (!stream_->Read(&frame)) return std::nullopt;
    return frame;
  }

  // Reads the handshake and `services` snapshot frames.
  tev_local::SnRegistrationRequest Open(std::size_t services, std::vector<tev_local::UpdateServiceStateRequest>* snapshot = nullptr) {
    auto first = Next();
    if (!first || !first->has_node_info()) return {};
    for (std::size_t i = 0; i < services; ++i) {
      auto f = Next();
      if (!f) break;
      if (snapshot) snapshot->push_back(f->service_state());
    }
    return first->node_info();
  }

  bool Send(const tev_local::MessageFromMaster& cmd) { return stream_->Write(cmd); }

  // Sends a command and returns the next frame.
  std::optional<tev_local::MessageFromSlave> Call(const tev_local::MessageFromMaster& cmd) {
    if (!Send(cmd)) return std::nullopt;
    return Next();
  }

  // Ends the sending side and returns the final status; frames still arriving go to `onFrame`.
  grpc::Status Close(const std::function<void(const tev_local::MessageFromSlave&)>& onFrame = {}) {
    stream_->WritesDone();
    tev_local::MessageFromSlave frame;
    while (stream_->Read(&frame)) {
      if (onFrame) onFrame(frame);
    }
    finished_ = true;
    return stream_->Finish();
  }

  grpc::ClientContext& context() { return ctx_; }

 private:
  std::unique_ptr<tev_local::ServiceNode::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<tev_local::MessageFromMaster, tev_local::MessageFromSlave>> stream_;
  bool finished_ = false;
};

inline tev_local::MessageFromMaster Command(std::string word, std::string service, std::string params = {},
                                            std::string id = {}) {
  tev_local::MessageFromMaster cmd;
  cmd.set_tev_command(std::move(word));
  cmd.set_service_name(std::move(service));
  cmd.set_service_params(std::move(params));
  cmd.set_id(std::move(id));
  return cmd;
}

inline tev_local::MessageFromMaster Operation(std::string service, std::string op, std::string params, std::string id) {
  auto cmd = Command("OPERATIONS", std::move(service), std::move(params), std::move(id));
  cmd.set_service_command(std::move(op));
  return cmd;
}

inline tev_local::MessageFromMaster OpsCommand(std::string word, std::string service, std::vector<std::string> params,
                                               std::string id, std::string serviceParams = {}) {
  auto cmd = Command(std::move(word), std::move(service), std::move(serviceParams), std::move(id));
  int n = 0;
  for (auto& p : params) {
    auto* op = cmd.add_config_ops();
    op->set_id("op-" + std::to_string(n++));
    op->set_param(std::move(p));
  }
  return cmd;
}

}  // namespace tev::nodeapi::testing
