#include "tev/slave/link.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "tev/proto/local_grpc.h"
#include "tev/common/grpc_client.h"
#include "tev/common/grpc_status.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::slave {

using tev_local::MessageFromMaster;
using tev_local::MessageFromSlave;
using Stream = grpc::ClientReaderWriter<MessageFromMaster, MessageFromSlave>;

// What the link threads share with Stop: the stop flag, the calls to cancel, which threads ended.
struct SlaveConnections::Shared {
  std::mutex mu;
  std::condition_variable cv;  // stop, or a thread ended
  bool stop = false;
  // These point to contexts on the stacks of the link threads, so an entry must be removed before
  // its context is destroyed. Stop cancels them while holding mu, which keeps a context alive
  // until Stop is done with it.
  std::set<grpc::ClientContext*> calls;  // open streams
  std::vector<bool> ended;               // per thread, in start order

  // Registers an open call for Stop to cancel; false once stopping.
  bool Track(grpc::ClientContext* ctx) {
    // Checking the flag and inserting under one lock leaves no gap: a call is either refused here
    // or found by Stop in the set.
    std::lock_guard lock(mu);
    if (stop) return false;
    calls.insert(ctx);
    return true;
  }
  void Untrack(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu);
    calls.erase(ctx);
  }
  // Waits `pause` or until Stop; true when stopping.
  bool Pause(std::chrono::nanoseconds pause) {
    std::unique_lock lock(mu);
    // The predicate keeps the pause going when another thread's End wakes this one, and ends it at
    // once if stop was set before the wait began.
    cv.wait_for(lock, pause, [&] { return stop; });
    return stop;
  }
  void End(std::size_t index) {
    {
      // vector<bool> packs its elements into shared words, so even threads writing different
      // indexes need the lock.
      std::lock_guard lock(mu);
      ended[index] = true;
    }
    cv.notify_all();
  }
};

namespace {

// The sending half of one open stream. Sends are serialised by the link's send lock, and the link
// takes that lock before the stream is finished, so no send overlaps the end of the call.
class StreamSender final : public tev::node::SlaveStream {
 public:
  explicit StreamSender(Stream* stream) : stream_(stream) {}
  tev::service::Error Send(const tev::node::SlaveCommand& command) override {
    if (!stream_->Write(CommandFrame(command))) return tev::service::Error::New("EOF");
    return {};
  }

 private:
  // Not owned. The stream belongs to runSlaveStream, which calls Disconnected before it finishes
  // and destroys it.
  Stream* const stream_;
};

// How a stream's reads ended: "EOF" when the slave closed it cleanly, else the call's status.
std::string EndText(const grpc::Status& status) {
  return status.ok() ? "EOF" : tev::common::RpcErrorText(status);
}

// One connection, from dialling to the end of the stream (runSlaveStream).
Result<void> runSlaveStream(SlaveConnections::Shared& shared, tev::node::TEVNode& node,
                            const tev::nodeconfig::Slave& slave) {
  const auto& conf = node.conf();
  const auto& g = conf.Grpc.Slave;
  const grpc::ChannelArguments args = tev::common::ClientChannelArguments(
      g, std::chrono::duration_cast<std::chrono::milliseconds>(conf.Controller.RetryInterval));
  auto channel =
      tev::common::NewClientChannel("slave " + slave.Name, slave.GrpcUrl, grpc::InsecureChannelCredentials(), g, args);
  if (!channel) return Fail("dial: " + channel.error().message());
  auto stub = tev_local::ServiceNode::NewStub(*channel);

  grpc::ClientContext ctx;
  if (!shared.Track(&ctx)) return Fail("open stream: context canceled");
  struct Untrack {
    SlaveConnections::Shared& shared;
    grpc::ClientContext* ctx;
    ~Untrack() { shared.Untrack(ctx); }
  } untrack{shared, &ctx};

  auto stream = stub->Stream(&ctx);
  MessageFromSlave first;
  // A slave that takes the stream and says nothing would hold the link for good: its first frame
  // gets controller.registration_timeout, as the controller's does, and the link tries again.
  const auto limit = conf.Controller.RegistrationTimeout;
  bool received = false;
  bool timedOut = false;
  {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;  // guarded by mu
    std::thread guard;
    try {
      guard = std::thread([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return over; })) {
          timedOut = true;
          ctx.TryCancel();
        }
      });
    } catch (const std::system_error& e) {
      ctx.TryCancel();
      (void)stream->Finish();
      return Fail(std::string("handshake recv: no thread for its time limit: ") + e.what());
    }
    received = stream->Read(&first);
    {
      std::lock_guard lock(mu);
      over = true;
    }
    cv.notify_one();
    guard.join();
  }
  if (timedOut) {
    (void)stream->Finish();
    return Fail("handshake recv: timed out waiting for node_info after " + tev::util::FormatDuration(limit));
  }
  if (!received) {
    const grpc::Status status = stream->Finish();
    // A slave that cannot be reached fails the call before it opens.
    const char* stage = status.error_code() == grpc::StatusCode::UNAVAILABLE ? "open stream: " : "handshake recv: ";
    return Fail(stage + EndText(status));
  }
  auto endCall = [&] {
    ctx.TryCancel();
    (void)stream->Finish();
  };
  if (!first.has_node_info()) {
    endCall();
    return Fail("handshake: expected node_info as first message");
  }
  tev::node::SlaveNodeReport report = ReportOf(first.node_info());
  if (auto err = tev::node::validateSlaveHandshake(slave, report); !err.ok()) {
    endCall();
    return Fail("handshake validation: " + err.message());
  }

  auto& links = node.Slaves();
  links.Connected(slave.Name, std::make_shared<StreamSender>(stream.get()), std::move(report));
  MessageFromSlave frame;
  while (stream->Read(&frame)) {
    handleSlaveMessage(links, slave.Name, frame);
    frame.Clear();
  }
  // A send held back by flow control ends now, so Disconnected gets the send lock.
  ctx.TryCancel();
  links.Disconnected(slave.Name);
  return Fail(EndText(stream->Finish()));
}

// The reconnect loop of one link (connectSlave).
void connectSlave(SlaveConnections::Shared& shared, tev::node::TEVNode& node, const tev::nodeconfig::Slave& slave) {
  for (;;) {
    // runSlaveStream has no successful return: even a clean close comes back as the error "EOF",
    // so each ended connection is logged.
    if (auto r = runSlaveStream(shared, node, slave); !r) {
      tev::log::R().Warnf("slave {}: stream ended: {}", slave.Name, r.error().message());
    }
    if (shared.Pause(node.conf().Controller.RetryInterval)) return;
  }
}

}  // namespace

tev::node::SlaveNodeReport ReportOf(const tev_local::SnRegistrationRequest& info) {
  tev::node::SlaveNodeReport r;
  r.version = info.version();
  r.nodeName = info.node_name();
  r.type = info.type();
  r.services.insert(info.services().begin(), info.services().end());
  // The optional parts are filled in only when the frame carries them, so the report can tell "not
  // sent" from empty values.
  if (info.has_info()) {
    const auto& ni = info.info();
    if (ni.has_management()) r.management = tev::service::Management{ni.management().hostname(), ni.management().ip()};
    if (ni.has_info()) {
      r.deviceInfo = tev::service::DeviceInfo{ni.info().serial_number(), ni.info().vendor(), ni.info().model()};
    }
  }
  return r;
}

MessageFromMaster CommandFrame(const tev::node::SlaveCommand& command) {
  MessageFromMaster frame;
  frame.set_service_name(command.serviceName);
  frame.set_id(command.id);
  frame.set_tev_command(command.tevCommand);
  frame.set_service_command(command.serviceCommand);
  frame.set_service_params(command.serviceParams);
  for (const auto& op : command.configOps) {
    auto* out = frame.add_config_ops();
    out->set_id(op.id);
    out->set_param(op.param);
  }
  return frame;
}

// The name is the configured one of the link, not one taken from the frame. A later node_info goes
// to handleSlaveNodeInfo and does not count as a new connection.
void handleSlaveMessage(tev::node::SlaveLinks& links, const std::string& name, const MessageFromSlave& frame) {
  if (frame.has_node_info()) {
    links.handleSlaveNodeInfo(name, ReportOf(frame.node_info()));
  } else if (frame.has_service_state()) {
    const auto& st = frame.service_state();
    links.handleSlaveServiceState(name, st.service_name(), st.state(), st.timeout(), st.err());
  } else if (frame.has_message()) {
    const auto& m = frame.message();
    links.handleSlaveServiceMessage(name, m.service_name(), m.message_type(), m.message());
  } else if (frame.has_reply()) {
    const auto& r = frame.reply();
    links.handleSlaveReply(name, r.request_id(),
                           tev::node::SlaveReply{r.service_response(), r.framework_err(), r.service_error(), false});
  }
}

SlaveConnections::SlaveConnections(std::shared_ptr<tev::node::TEVNode> node)
    : node_(std::move(node)), shared_(std::make_shared<Shared>()) {}

SlaveConnections::~SlaveConnections() { Stop(); }

void SlaveConnections::Start() {
  const auto& slaves = node_->Slaves().Configured();
  {
    std::lock_guard lock(shared_->mu);
    // Sized before the first thread starts, since End writes to its index without checking the
    // range.
    shared_->ended.assign(slaves.size(), false);
  }
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    try {
      // Captures copies and not this, so a thread that Stop leaves behind keeps the node, the stop
      // record and its slave settings alive by itself.
      threads_.emplace_back([shared = shared_, node = node_, slave = slaves[i], i] {
        connectSlave(*shared, *node, slave);
        shared->End(i);
      });
    } catch (const std::system_error& e) {
      tev::log::R().Errorf("slave {}: link not started: {}", slaves[i].Name, e.what());
      // An empty thread keeps threads_ in step with ended and the configured slaves. Marking it as
      // ended right away spares Stop from waiting the full bound for a link that never ran.
      threads_.emplace_back();
      shared_->End(i);
    }
  }
}

void SlaveConnections::Stop() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stop) return;
    shared_->stop = true;
    for (auto* ctx : shared_->calls) ctx->TryCancel();
  }
  shared_->cv.notify_all();
  if (threads_.empty()) return;

  // With a service timeout of 30 s, for example, Stop waits at most 35 s for all threads together,
  // not for each.
  const auto bound = node_->conf().Service.Timeout + std::chrono::seconds(5);
  std::vector<bool> ended;
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait_for(lock, bound, [&] {
      return std::all_of(shared_->ended.begin(), shared_->ended.end(), [](bool e) { return e; });
    });
    ended = shared_->ended;
  }
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    // Skips the placeholders of links that could not be started; joining one would throw.
    if (!threads_[i].joinable()) continue;
    if (ended[i]) {
      // The thread has already passed End, so the join waits only for its last steps.
      threads_[i].join();
    } else {
      tev::log::R().Warnf("slave {}: link still running after {}, left behind",
                          node_->Slaves().Configured()[i].Name, tev::util::FormatDuration(bound));
      // Destroying a std::thread that is still joinable would terminate the process, so it has to
      // be detached before the vector is cleared.
      threads_[i].detach();
    }
  }
  threads_.clear();
}

}  // namespace tev::slave
