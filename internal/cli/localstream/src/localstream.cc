#include "tev/cli/localstream.h"

#include "tev/cli/grpccall.h"

namespace tev::cli::localstream {

const Err& ErrEOF() {
  // One shared instance lets callers recognise the end of the stream with Is instead of comparing
  // text.
  static const Err err = Err::Sentinel("EOF");
  return err;
}

const Err& ErrDeadline() {
  static const Err err = Err::Sentinel("rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  return err;
}

void Canceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (context_ != nullptr) context_->TryCancel();
}

bool Canceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Canceller::Attach(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  context_ = context;
  if (cancelled_) context_->TryCancel();
}

void Canceller::Detach(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  if (context_ == context) context_ = nullptr;
}

Session::~Session() {
  Close();
  if (canceller_ != nullptr) canceller_->Detach(context_.get());
}

std::expected<std::unique_ptr<Session>, OpenError> Session::Open(std::shared_ptr<grpc::Channel> channel,
                                                                 Deadline deadline, Messages messages,
                                                                 Canceller* canceller) {
  std::unique_ptr<Session> session(new Session());
  session->channel_ = std::move(channel);
  session->stub_ = tev_local::ServiceNode::NewStub(session->channel_);
  session->context_ = std::make_unique<grpc::ClientContext>();
  session->context_->set_deadline(deadline);
  if (messages == Messages::kOff) session->context_->AddMetadata(kMessagesKey, kMessagesOff);
  if (canceller != nullptr) {
    session->canceller_ = canceller;
    canceller->Attach(session->context_.get());
  }
  session->stream_ = session->stub_->Stream(session->context_.get());
  tev_local::MessageFromSlave first;
  if (!session->stream_->Read(&first)) {
    Err err = session->Finish();
    // A node that cannot be reached fails the call before any frame: the stream never opened.
    bool never_opened = err.message().rfind("rpc error: code = Unavailable", 0) == 0;
    return std::unexpected(OpenError{never_opened ? OpenError::Stage::kOpen : OpenError::Stage::kHandshake, err});
  }
  if (!first.has_node_info()) {
    session->Close();
    return std::unexpected(OpenError{OpenError::Stage::kUnexpected, Err("unexpected handshake message")});
  }
  session->node_info_ = first.node_info();
  return session;
}

Err Session::Finish() {
  if (finished_) return ErrEOF();
  finished_ = true;
  grpc::Status status = stream_->Finish();
  if (status.ok()) return ErrEOF();
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    // Worded as the deadline of the whole session, whichever side noticed it first.
    return ErrDeadline();
  }
  return grpccall::StatusError(status);
}

Result<void> Session::Send(const tev_local::MessageFromMaster& command) {
  // A failed write leaves the status unfetched, so a later Recv can still report why the call
  // ended.
  if (finished_ || !stream_->Write(command)) return std::unexpected(ErrEOF());
  return {};
}

Result<tev_local::MessageFromSlave> Session::Recv() {
  tev_local::MessageFromSlave frame;
  if (finished_) return std::unexpected(ErrEOF());
  if (!stream_->Read(&frame)) return std::unexpected(Finish());
  return frame;
}

Result<tev_local::UpdateServiceStateRequest> Session::WaitState(const std::string& service) {
  bool snapshot_pending = node_info_.services().contains(service);
  while (true) {
    auto frame = Recv();
    if (!frame) return std::unexpected(frame.error());
    if (!frame->has_service_state() || frame->service_state().service_name() != service) continue;
    const auto& state = frame->service_state();
    if (snapshot_pending) {
      // Snapshot frames never carry an error or a timeout; such a frame is a push that overtook it.
      if (state.err().empty() && !state.timeout()) snapshot_pending = false;
      continue;
    }
    return state;
  }
}

Result<tev_local::ReplyNotificationRequest> Session::WaitReply(const std::string& id) {
  while (true) {
    auto frame = Recv();
    if (!frame) return std::unexpected(frame.error());
    // Frames passed over are dropped: waiting for id-2 first discards an earlier reply to id-1.
    if (frame->has_reply() && frame->reply().request_id() == id) return frame->reply();
  }
}

void Session::Close() {
  if (stream_ == nullptr || finished_) return;
  // Finish blocks until the call ends, so without cancelling first it could wait on a node that
  // keeps the stream open.
  context_->TryCancel();
  finished_ = true;
  (void)stream_->Finish();
}

}  // namespace tev::cli::localstream
