#include "tev/testcontroller/controller.h"

#include <atomic>

#include <google/protobuf/util/json_util.h>

namespace tev::testcontroller {

namespace {
std::string ToJson(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
  return out;
}
}  // namespace

class TestController::Service final : public tev::Controller::Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  grpc::Status RegisterServiceNode(grpc::ServerContext* ctx, const tev::SnRegistrationRequest* req,
                                   grpc::ServerWriter<tev::Payload>* writer) override {
    if (options_.onCall) options_.onCall("RegisterServiceNode", ToJson(*req));
    Registration reg;
    std::uint64_t generation;
    {
      // Taking the answer and the generation under one lock settles which drops concern this
      // stream: one that registers at generation 0 ends when Drop makes it 1, while a node that
      // then comes back reads 1 and stays.
      std::lock_guard lock(mu_);
      record_.registrations.push_back(*req);
      ++attempts_;
      if (!options_.script.empty()) {
        // A scripted answer is used up by one registration; the fallback is copied, so it can
        // serve again.
        reg = std::move(options_.script.front());
        options_.script.pop_front();
      } else {
        reg = options_.fallback;
      }
      generation = dropGeneration_;
    }
    cv_.notify_all();

    using Kind = Registration::Kind;
    switch (reg.kind) {
      case Kind::kRefuse:
        return grpc::Status(reg.code, "refused by the test controller");
      case Kind::kClose:
        return grpc::Status::OK;
      case Kind::kSilence:
        break;
      // The first payload is a notification instead of a registration response; the stream is then
      // held open after the switch, as for kSilence.
      case Kind::kWrongFirst: {
        tev::Payload p;
        p.mutable_notification()->set_tev_command("CHECK");
        writer->Write(p);
        break;
      }
      case Kind::kAnswer: {
        tev::Payload p;
        *p.mutable_sn_registration_response() = reg.response;
        if (!writer->Write(p)) return grpc::Status::CANCELLED;
        // Counted only once the answer is written, so a refused or silent registration does not
        // satisfy WaitConnected.
        std::unique_lock lock(mu_);
        ++connected_;
        cv_.notify_all();
        for (;;) {
          // Nothing notifies cv_ when the node goes away, so the wait ends every 50 ms to look at
          // IsCancelled. The queue is shared by all streams: a notification goes to the one that
          // takes it first, and one pushed while no node is connected waits for the next.
          cv_.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return !pushes_.empty() || dropGeneration_ != generation; });
          if (dropGeneration_ != generation || ctx->IsCancelled()) break;
          while (!pushes_.empty()) {
            tev::Payload out;
            *out.mutable_notification() = std::move(pushes_.front());
            pushes_.pop_front();
            // Write can block, so mu_ is released around it; the queue is looked at afresh after
            // locking again, since Push or Drop may have changed it meanwhile.
            lock.unlock();
            const bool ok = writer->Write(out);
            lock.lock();
            if (!ok) break;
          }
        }
        --connected_;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "dropped by the test controller");
      }
    }
    std::unique_lock lock(mu_);
    while (dropGeneration_ == generation && !ctx->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(50));
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "dropped by the test controller");
  }

  grpc::Status UpdateServiceState(grpc::ServerContext*, const tev::UpdateServiceStateRequest* req,
                                  tev::Empty*) override {
    return recordCall("UpdateServiceState", *req, [&] { record_.states.push_back(*req); });
  }
  grpc::Status SendMessage(grpc::ServerContext*, const tev::SendMessageRequest* req, tev::Empty*) override {
    return recordCall("SendMessage", *req, [&] { record_.messages.push_back(*req); });
  }
  grpc::Status ReplyNotification(grpc::ServerContext*, const tev::ReplyNotificationRequest* req,
                                 tev::Empty*) override {
    return recordCall("ReplyNotification", *req, [&] { record_.replies.push_back(*req); });
  }

  // `add` runs under mu_, so the lambdas may touch record_ directly. onCall runs without it, so a
  // callback can use Snapshot or Push without a deadlock.
  template <class Fn>
  grpc::Status recordCall(const char* method, const google::protobuf::Message& req, Fn&& add) {
    // Reported before it is recorded, so that whoever waits for the record sees the report first.
    if (options_.onCall) options_.onCall(method, ToJson(req));
    {
      std::lock_guard lock(mu_);
      add();
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // onCall is read without the lock and may run on several handler threads at once.
  Options options_;                     // script and fallback guarded by mu_
  Record record_;                       // guarded by mu_
  std::deque<tev::Notification> pushes_;  // guarded by mu_
  std::uint64_t dropGeneration_ = 0;    // guarded by mu_
  int attempts_ = 0;                    // guarded by mu_
  int connected_ = 0;                   // guarded by mu_
  std::atomic<std::uint64_t> nextID_{1};
};

Result<std::unique_ptr<TestController>> TestController::Start(const TestPki& pki, Options options) {
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = ReadText(pki.ca);
  tls.pem_key_cert_pairs.push_back({ReadText(pki.controllerKey), ReadText(pki.controllerCert)});
  if (tls.pem_root_certs.empty() || tls.pem_key_cert_pairs[0].private_key.empty()) {
    return Fail("cannot read the test certificates in " + pki.ca.parent_path().string());
  }
  std::unique_ptr<TestController> c(new TestController);
  c->service_ = std::make_unique<Service>(std::move(options));
  grpc::ServerBuilder builder;
  builder.AddListeningPort(c->service_->options_.address, grpc::SslServerCredentials(tls), &c->port_);
  builder.RegisterService(c->service_.get());
  if (c->service_->options_.maxReceiveBytes > 0) builder.SetMaxReceiveMessageSize(c->service_->options_.maxReceiveBytes);
  // Nodes ping every few seconds through quiet streams.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  c->server_ = builder.BuildAndStart();
  if (!c->server_ || c->port_ == 0) return Fail("cannot listen on " + c->service_->options_.address);
  return c;
}

// Drop comes first because held streams end only on a drop or a cancellation. A registration that
// slips in afterwards has the new generation and is cancelled at the two-second deadline.
TestController::~TestController() {
  if (server_) {
    Drop();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
}

tev::SnRegistrationResponse TestController::DefaultResponse(const std::string& nodeID) {
  tev::SnRegistrationResponse r;
  r.set_node_id(nodeID);
  return r;
}

void TestController::Script(Registration r) {
  std::lock_guard lock(service_->mu_);
  service_->options_.script.push_back(std::move(r));
}

void TestController::SetFallback(Registration r) {
  std::lock_guard lock(service_->mu_);
  service_->options_.fallback = std::move(r);
}

// An ID set by the caller is kept; otherwise the first is "req-1". The counter is atomic because
// it is raised before mu_ is taken.
std::string TestController::Push(tev::Notification n) {
  if (n.id().empty()) n.set_id("req-" + std::to_string(service_->nextID_++));
  std::string id = n.id();
  {
    std::lock_guard lock(service_->mu_);
    service_->pushes_.push_back(std::move(n));
  }
  service_->cv_.notify_all();
  return id;
}

void TestController::Drop() {
  {
    std::lock_guard lock(service_->mu_);
    ++service_->dropGeneration_;
    // Undelivered notifications must not reach the node's next stream.
    service_->pushes_.clear();
  }
  service_->cv_.notify_all();
}

Record TestController::Snapshot() const {
  std::lock_guard lock(service_->mu_);
  return service_->record_;
}

int TestController::Attempts() const {
  std::lock_guard lock(service_->mu_);
  return service_->attempts_;
}

// The predicate is tried before waiting, so entries recorded earlier count too. It runs under mu_
// and must not call methods that lock it, such as Snapshot.
bool TestController::WaitFor(const std::function<bool(const Record&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mu_);
  return service_->cv_.wait_for(lock, timeout, [&] { return pred(service_->record_); });
}

bool TestController::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(service_->mu_);
  return service_->cv_.wait_for(lock, timeout, [&] { return service_->connected_ > 0; });
}

std::vector<tev::ReplyNotificationRequest> TestController::RepliesTo(const std::string& requestID) const {
  std::vector<tev::ReplyNotificationRequest> out;
  // The loop keeps the temporary snapshot alive, and works on that copy without holding the lock.
  for (const auto& r : Snapshot().replies) {
    if (r.request_id() == requestID) out.push_back(r);
  }
  return out;
}

}  // namespace tev::testcontroller
