/*
 * Serves the node's side of the local stream on a loopback port from inside the test process. Each
 * call to Stream sends the first frame, the configured pushes, a snapshot of service states and
 * the configured messages, then reads commands, records them and hands them to Handle for an
 * answer. Service states are shared between streams, so a START on one shows in the snapshot of
 * the next. The mutex guards states and records, and is released before a frame is written.
 */
#include "fake_node.h"

namespace tev::cli::fake {
namespace {

tev_local::MessageFromSlave StateFrame(const std::string& name, std::int64_t state, const std::string& err) {
  tev_local::MessageFromSlave frame;
  auto* s = frame.mutable_service_state();
  s->set_service_name(name);
  s->set_state(state);
  s->set_err(err);
  return frame;
}

// Puts the params in brackets in the order received, so ops a and b give "[a][b]" and a test can
// check content and order in one string.
std::string Joined(const tev_local::MessageFromMaster& command) {
  std::string out;
  for (const auto& op : command.config_ops()) out += "[" + op.param() + "]";
  return out;
}

}  // namespace

std::vector<const char*> Argv(std::vector<std::string>& args, const std::string& program) {
  // The program name goes in before any pointer is taken, because inserting moves the strings and
  // would leave earlier pointers dangling. The result has no closing null pointer, so the argument
  // count must come from its size.
  args.insert(args.begin(), program);
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  return argv;
}

// Stopping here ends running handlers while the mutex and the records they use still exist.
FakeNode::~FakeNode() { Stop(); }

std::string FakeNode::Start() {
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. The number is stored in port by BuildAndStart, so
  // the address can be put together only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
  return "127.0.0.1:" + std::to_string(port);
}

void FakeNode::Stop() {
  if (server_ != nullptr) {
    // A deadline of now cancels open streams at once; otherwise Shutdown would wait for a handler
    // blocked in Read. The null check lets a test call Stop before the destructor does.
    server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }
}

std::vector<tev_local::MessageFromMaster> FakeNode::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

int FakeNode::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::vector<std::string> FakeNode::MessagesMetadata() const {
  std::lock_guard lock(mu_);
  return messages_metadata_;
}

grpc::Status FakeNode::Stream(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream) {
  {
    std::lock_guard lock(mu_);
    ++streams_;
    auto found = context->client_metadata().find("tev-messages");
    // The metadata value is a view without a terminating null, so the string is built from its
    // pointer and length.
    messages_metadata_.push_back(found == context->client_metadata().end()
                                     ? std::string()
                                     : std::string(found->second.data(), found->second.size()));
  }
  if (end_before_handshake) return grpc::Status::OK;
  tev_local::MessageFromSlave hello;
  if (send_node_info) {
    auto* info = hello.mutable_node_info();
    info->set_version("v26.9.143");
    info->set_node_name("fake");
    for (const auto& [name, service] : services) (*info->mutable_services())[name] = service.version;
  } else {
    hello = StateFrame("first", 4, "");
  }
  stream->Write(hello);
  for (const auto& push : pushes_before_snapshot) stream->Write(push);
  std::map<std::string, Service> snapshot;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so the writes below run without it while another stream's command may
    // change states.
    snapshot = services;
  }
  for (const auto& [name, service] : snapshot) stream->Write(StateFrame(name, service.state, ""));
  for (const auto& message : messages) {
    tev_local::MessageFromSlave frame;
    *frame.mutable_message() = message;
    stream->Write(frame);
  }
  if (end_after_messages) return grpc::Status::OK;
  tev_local::MessageFromMaster command;
  while (stream->Read(&command)) {
    {
      std::lock_guard lock(mu_);
      // Recorded before it is handled, so a client that has its answer will also find the command
      // in Commands. Silent nodes record as well.
      commands_.push_back(command);
    }
    if (!silent) Handle(command, stream);
  }
  return grpc::Status::OK;
}

// START, STOP and RESET are answered with a state frame that carries the service name; the other
// known words get a reply frame that carries the request id.
void FakeNode::Handle(const tev_local::MessageFromMaster& command,
                      grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>* stream) {
  const std::string& word = command.tev_command();
  const std::string& name = command.service_name();
  std::unique_lock lock(mu_);
  auto it = services.find(name);
  if (word == "START" || word == "STOP" || word == "RESET") {
    tev_local::MessageFromSlave answer;
    if (it == services.end()) {
      answer = StateFrame(name, 5, "service " + name + " not found");
    } else {
      std::int64_t& state = it->second.state;
      // START is accepted from 2 or 5, STOP and RESET from 4 or 5. A START at 2 stores 4 and
      // reports it; repeated at 4 it reports 4 with "state not allowed" and changes nothing.
      bool allowed = word == "START" ? (state == 2 || state == 5) : (state == 4 || state == 5);
      if (!allowed) {
        answer = StateFrame(name, state, "state not allowed");
      } else if (command.service_params() == "broken") {
        // A failed start leaves the service at 5, from where START, STOP and RESET are again
        // allowed.
        state = 5;
        answer = StateFrame(name, 5, "failed to start service: broken config");
      } else {
        state = word == "STOP" ? 2 : 4;
        answer = StateFrame(name, state, "");
      }
    }
    lock.unlock();
    stream->Write(answer);
    return;
  }
  tev_local::MessageFromSlave frame;
  auto* reply = frame.mutable_reply();
  reply->set_request_id(command.id());
  if (word == "OPERATIONS") {
    if (it == services.end()) {
      reply->set_service_error("service " + name + " not found");
    } else if (command.service_command() == "fail") {
      // Sets error and response together, so a tool can be tested on a reply that has output and
      // still counts as failed.
      reply->set_service_error("operation failed");
      reply->set_service_response("partial");
    } else {
      reply->set_service_response(command.service_command() + ":" + command.service_params());
    }
  } else if (word == "ADD_OPS" || word == "DELETE_OPS") {
    if (it == services.end()) {
      reply->set_service_error("service " + name + " not found");
    } else {
      reply->set_service_response(word + Joined(command));
    }
  } else if (word == "UPDATE_OP") {
    if (command.config_ops().empty()) {
      reply->set_framework_err("missing config op");
    } else {
      // The old param travels in service_params and the new one as a config op: replacing a with b
      // gives "UPDATE_OP[a][b]". The service is not looked up for this word.
      reply->set_service_response("UPDATE_OP[" + command.service_params() + "]" + Joined(command));
    }
  } else if (word == "RELOAD") {
    if (it == services.end()) {
      reply->set_service_error("service " + name + " not found");
    } else {
      reply->set_service_response("reloaded " + name);
    }
  } else {
    return;  // unknown words are not answered
  }
  lock.unlock();
  stream->Write(frame);
}

}  // namespace tev::cli::fake
