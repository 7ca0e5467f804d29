#include "tev/slave/link.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <grpcpp/grpcpp.h>

#include "node/proto/local.grpc.pb.h"
#include "tev/controller/client.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::slave {

using tev_local::MessageFromMaster;
using tev_local::MessageFromSlave;

// What the link threads share with Stop: the stop flag, the calls to cancel, which threads ended.
struct SlaveConnections::Shared {
  std::mutex mu;
  std::condition_variable cv;  // stop, or a thread ended
  bool stop = false;
  std::set<grpc::ClientContext*> calls;  // open streams
  std::vector<bool> ended;               // per thread, in start order

  // Registers an open call for Stop to cancel; false once stopping.
  bool Track(grpc::ClientContext* ctx) {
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
    cv.wait_for(lock, pause, [&] { return stop; });
    return stop;
  }
  void End(std::size_t index) {
    {
      std::lock_guard lock(mu);
      ended[index] = true;
    }
    cv.notify_all();
  }
};

namespace {

// A frame that handleSlaveMessage would pass to handleSlaveReply.
bool IsReply(const MessageFromSlave& frame) {
  return frame.has_reply() && !frame.has_node_info() && !frame.has_service_state() && !frame.has_message();
}

// One open local stream on gRPC's callback API, so that no thread sits in a read that a sender's
// write has to wake. gRPC's threads complete the reads and writes: a reply goes to its waiter
// right there (once RepliesInline was called); any other frame goes to the link thread, which asks
// for the next frame only after handling it, so a plugin callback that blocks still holds back its
// slave's later frames. A hold keeps the call open for writes until Close.
//
// Thread-safety: Open, Next, ReadMore, RepliesInline, StopWrites and Close are the link thread's;
// Write and Post the senders', one at a time (the link's send lock); the reactions run on gRPC's
// threads; mu_ guards what they hand over to each other.
class LinkStream final : public grpc::ClientBidiReactor<MessageFromMaster, MessageFromSlave> {
 public:
  LinkStream(tev::node::SlaveLinks& links, std::string name) : links_(links), name_(std::move(name)) {}

  grpc::ClientContext& Context() { return ctx_; }

  void Open(tev_local::ServiceNode::Stub& stub) {
    stub.async()->Stream(&ctx_, this);
    AddHold();
    StartRead(&in_);
    StartCall();
  }

  // The next frame for the link thread, or none when reading ended.
  std::optional<MessageFromSlave> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return frame_.has_value() || readEnded_; });
    std::optional<MessageFromSlave> out = std::move(frame_);
    frame_.reset();
    return out;
  }
  // Asks for the frame after the one Next gave.
  void ReadMore() {
    in_.Clear();
    StartRead(&in_);
  }
  // From now on replies go straight to their waiters.
  void RepliesInline() { repliesInline_.store(true, std::memory_order_release); }

  // Sends `frame` and waits until gRPC took it; false when the call has ended.
  bool Write(MessageFromMaster frame) {
    if (!Begin(std::move(frame), nullptr)) return false;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writing_; });
    return written_;
  }
  // Starts sending `frame` without waiting for it; false when the call has ended. A write that
  // fails later calls `failed` before StopWrites returns.
  bool Post(MessageFromMaster frame, tev::node::SlaveStream::SendFailed failed) {
    return Begin(std::move(frame), std::move(failed));
  }

  // Refuses further writes and waits for the one in progress, so every failure of a posted write
  // is told before the link reports its end. Call after reading ended or the call was cancelled.
  void StopWrites() {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !writing_; });
  }
  // Gives up the hold and waits for the end of the call; after StopWrites, or before any write.
  grpc::Status Close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    RemoveHold();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }

 private:
  // One write at a time: waits for the previous one (a full flow-control window holds it back).
  bool Begin(MessageFromMaster frame, tev::node::SlaveStream::SendFailed failed) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !writing_ || closing_; });
      if (closing_) return false;
      writing_ = true;
      failed_ = std::move(failed);
    }
    out_ = std::move(frame);
    StartWrite(&out_);
    return true;
  }

  void OnReadDone(bool ok) override {
    if (ok && IsReply(in_) && repliesInline_.load(std::memory_order_acquire)) {
      auto& r = *in_.mutable_reply();
      links_.handleSlaveReply(name_, r.request_id(),
                              tev::node::SlaveReply{std::move(*r.mutable_service_response()),
                                                    std::move(*r.mutable_framework_err()),
                                                    std::move(*r.mutable_service_error()), false});
      in_.Clear();
      StartRead(&in_);
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (ok) {
        frame_.emplace(std::move(in_));
      } else {
        readEnded_ = true;
      }
    }
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    tev::node::SlaveStream::SendFailed failed;
    {
      std::lock_guard lock(mu_);
      failed = std::move(failed_);
      failed_ = nullptr;
    }
    // Told while the write still counts as in progress, so StopWrites waits for it.
    if (!ok && failed) failed(tev::service::Error::New("EOF"));
    {
      std::lock_guard lock(mu_);
      written_ = ok;
      writing_ = false;
    }
    cv_.notify_all();
  }
  void OnDone(const grpc::Status& status) override {
    // Notified under the lock: Close's caller destroys this object as soon as it sees the status.
    std::lock_guard lock(mu_);
    status_ = status;
    cv_.notify_all();
  }

  tev::node::SlaveLinks& links_;
  const std::string name_;
  grpc::ClientContext ctx_;
  MessageFromSlave in_;    // the read in progress
  MessageFromMaster out_;  // the write in progress
  std::atomic<bool> repliesInline_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<MessageFromSlave> frame_;  // for the link thread
  bool readEnded_ = false;
  bool writing_ = false;
  bool written_ = false;  // the result of the last write
  tev::node::SlaveStream::SendFailed failed_;  // of the posted write in progress
  bool closing_ = false;
  std::optional<grpc::Status> status_;
};

// The sending half of one open stream. Sends are serialised by the link's send lock, and the link
// takes that lock before it closes the stream, so no send overlaps the end of the call.
class StreamSender final : public tev::node::SlaveStream {
 public:
  explicit StreamSender(LinkStream& stream) : stream_(stream) {}
  tev::service::Error Send(const tev::node::SlaveCommand& command) override {
    if (!stream_.Write(CommandFrame(command))) return tev::service::Error::New("EOF");
    return {};
  }
  tev::service::Error Post(const tev::node::SlaveCommand& command, SendFailed failed) override {
    if (!stream_.Post(CommandFrame(command), std::move(failed))) return tev::service::Error::New("EOF");
    return {};
  }

 private:
  LinkStream& stream_;
};

// How a stream's reads ended: "EOF" when the slave closed it cleanly, else the call's status.
std::string EndText(const grpc::Status& status) {
  return status.ok() ? "EOF" : tev::controller::StatusText(status);
}

// One connection, from dialling to the end of the stream (runSlaveStream).
Result<void> runSlaveStream(SlaveConnections::Shared& shared, tev::node::TEVNode& node,
                            const tev::nodeconfig::Slave& slave) {
  const auto& conf = node.conf();
  const auto& g = conf.Grpc.Slave;
  grpc::ChannelArguments args = tev::controller::ClientChannelArguments(
      g, std::chrono::duration_cast<std::chrono::milliseconds>(conf.Controller.RetryInterval));
  tev::controller::LogEffectiveClientTransport("slave " + slave.Name, slave.GrpcUrl, g.MaxRecvMsgSize,
                                               g.MaxSendMsgSize, g.InitialWindowSize, g.InitialConnWindowSize,
                                               g.Keepalive.Time);
  auto channel = grpc::CreateCustomChannel(slave.GrpcUrl, grpc::InsecureChannelCredentials(), args);
  if (!channel) return Fail("dial: cannot create a channel to " + slave.GrpcUrl);
  auto stub = tev_local::ServiceNode::NewStub(channel);

  auto& links = node.Slaves();
  LinkStream stream(links, slave.Name);
  if (!shared.Track(&stream.Context())) return Fail("open stream: context canceled");
  struct Untrack {
    SlaveConnections::Shared& shared;
    grpc::ClientContext* ctx;
    ~Untrack() { shared.Untrack(ctx); }
  } untrack{shared, &stream.Context()};

  stream.Open(*stub);
  std::optional<MessageFromSlave> first = stream.Next();
  if (!first) {
    const grpc::Status status = stream.Close();
    // A slave that cannot be reached fails the call before it opens.
    const char* stage = status.error_code() == grpc::StatusCode::UNAVAILABLE ? "open stream: " : "handshake recv: ";
    return Fail(stage + EndText(status));
  }
  auto endCall = [&] {
    stream.Context().TryCancel();
    (void)stream.Close();
  };
  if (!first->has_node_info()) {
    endCall();
    return Fail("handshake: expected node_info as first message");
  }
  tev::node::SlaveNodeReport report = ReportOf(first->node_info());
  if (auto err = tev::node::validateSlaveHandshake(slave, report); !err.ok()) {
    endCall();
    return Fail("handshake validation: " + err.message());
  }

  links.Connected(slave.Name, std::make_shared<StreamSender>(stream), std::move(report));
  stream.RepliesInline();
  stream.ReadMore();
  while (auto frame = stream.Next()) {
    handleSlaveMessage(links, slave.Name, *frame);
    stream.ReadMore();
  }
  // A send held back by flow control ends now, so Disconnected gets the send lock; a posted send
  // that failed is told to its waiter before the waiters still left are ended.
  stream.Context().TryCancel();
  stream.StopWrites();
  links.Disconnected(slave.Name);
  return Fail(EndText(stream.Close()));
}

// The reconnect loop of one link (connectSlave).
void connectSlave(SlaveConnections::Shared& shared, tev::node::TEVNode& node, const tev::nodeconfig::Slave& slave) {
  for (;;) {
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
    shared_->ended.assign(slaves.size(), false);
  }
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    try {
      threads_.emplace_back([shared = shared_, node = node_, slave = slaves[i], i] {
        connectSlave(*shared, *node, slave);
        shared->End(i);
      });
    } catch (const std::system_error& e) {
      tev::log::R().Errorf("slave {}: link not started: {}", slaves[i].Name, e.what());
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
    if (!threads_[i].joinable()) continue;
    if (ended[i]) {
      threads_[i].join();
    } else {
      tev::log::R().Warnf("slave {}: link still running after {}, left behind",
                          node_->Slaves().Configured()[i].Name, tev::util::FormatDuration(bound));
      threads_[i].detach();
    }
  }
  threads_.clear();
}

}  // namespace tev::slave
