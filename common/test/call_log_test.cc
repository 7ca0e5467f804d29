/*
 * Checks the log lines of printLogs directly, then the stream interceptor through a real server
 * and client on the loopback interface. FixedStatusService supplies handlers that drain their
 * input and return a preset status, and the fixture installs the interceptor with a recording
 * logger. Each interceptor test makes a call and compares the status the client received with the
 * entries the logger kept. No generated stubs are involved: methods are registered and called by
 * name with raw byte buffers.
 */
#include "tev/common/call_log.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/method_handler.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <chrono>
#include <memory>
#include <vector>

#include "recording_logger.h"
#include "tev/common/grpc_status.h"

namespace tev::common {
namespace {

using namespace std::chrono_literals;
using service::Level;

TEST(PrintLogs, LineTexts) {
  testing::RecordingLogger a;
  // 1min + 2500ms is 62.5 seconds, which prints as "1m2.5s".
  printLogs(a, kNodeCli, "/tev_local.ServiceNode/Stream", 1min + 2500ms, grpc::Status::OK);
  printLogs(a, kNodeCli, "/tev_local.ServiceNode/Stream", 350us, grpc::Status(grpc::StatusCode::UNKNOWN, "{\"code\":\"x\"}"));
  // Without the clientEnded argument a CANCELLED status takes the ordinary failure branch; only
  // its text is checked here.
  printLogs(a, "other", "/m", 0ns, grpc::Status(grpc::StatusCode::CANCELLED, "gone"));

  const auto entries = a.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, Level::kInfo);
  EXPECT_EQ(entries[0].text, "[nodeCli] /tev_local.ServiceNode/Stream -> OK (1m2.5s)");
  EXPECT_EQ(entries[1].level, Level::kError);
  EXPECT_EQ(entries[1].text, "[nodeCli] /tev_local.ServiceNode/Stream -> Unknown (350µs): {\"code\":\"x\"}");
  EXPECT_EQ(entries[2].text, "[other] /m -> Canceled (0s): gone");
}

// A service without generated code: byte-buffer methods whose handlers return fixed statuses.
class FixedStatusService final : public grpc::Service {
 public:
  using Buf = grpc::ByteBuffer;

  FixedStatusService() {
    AddStream("/test.Fixed/Ok", [] { return grpc::Status::OK; });
    AddStream("/test.Fixed/Plain", [] { return grpc::Status(grpc::StatusCode::UNKNOWN, "stream broke"); });
    // Captures this, not the error, because the fixture fills in structured after the service is
    // constructed; the value is read when the handler runs.
    AddStream("/test.Fixed/Structured", [this] { return ToGRPCError(structured); });
    // This and the next method differ in code to cover both forms of the reason: UNKNOWN keeps
    // "EOF" bare, while CANCELLED gets the "rpc error" prefix.
    AddStream("/test.Fixed/EndedByClient",
              [] { return ClientEnded(grpc::Status(grpc::StatusCode::UNKNOWN, "EOF")); });
    AddStream("/test.Fixed/CancelledByClient",
              [] { return ClientEnded(grpc::Status(grpc::StatusCode::CANCELLED, "context canceled")); });
    // The one unary method, there to show that its NOT_FOUND status reaches the client
    // unconverted.
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/test.Fixed/Unary", grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<FixedStatusService, Buf, Buf>(
            [](FixedStatusService*, grpc::ServerContext*, const Buf*, Buf*) {
              return grpc::Status(grpc::StatusCode::NOT_FOUND, "left alone");
            },
            this)));
  }

  errors::Error structured;

  // Blocks until some handler has read a frame, so a test can cancel a call the server has seen.
  bool WaitForFirstRead(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // The predicate checks a count that never goes down, so a read that happened before the wait
    // began is not missed. False means the limit passed without a read.
    return cv_.wait_for(lock, limit, [&] { return reads_ > 0; });
  }

 private:
  void NoteRead() {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }

  // Guards reads_, which handler threads write and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;

  // Registers a bidirectional stream under the given name; the service takes ownership of the
  // method object. The result callback runs once per call, after the input has ended.
  void AddStream(const char* name, std::function<grpc::Status()> result) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        name, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<FixedStatusService, Buf, Buf>(
            [result](FixedStatusService* self, grpc::ServerContext*, grpc::ServerReaderWriter<Buf, Buf>* rw) {
              Buf in;
              while (rw->Read(&in)) self->NoteRead();
              return result();
            },
            this)));
  }
};

// Starts a fresh server, channel and logger for each test. The logger and the service are declared
// before the server, so they are destroyed after it and stay valid for its handlers and
// interceptors.
class StreamInterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.structured = NewError(errors::code::kServiceStateNotAllowed, errors::WithMeta("service", "s"));
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to port by BuildAndStart, so
    // it can be read only after that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    // Passes the fixture's own logger, so the entries do not go to the default logger and can be
    // inspected.
    creators.push_back(StreamInterceptor(kNodeCli, api_));
    builder.experimental().SetInterceptorCreators(std::move(creators));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // The server is null if SetUp failed before starting it. Calls still open after 5 seconds are
    // cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }

  // Runs one stream without sending a frame and returns the final status as the client sees it.
  grpc::Status CallStream(const std::string& method) {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel_.get(), grpc::internal::RpcMethod(method.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING),
            &ctx));
    // Ends the input so that the handler's read loop stops; without it Finish would wait for a
    // status that never comes.
    rw->WritesDone();
    return rw->Finish();
  }

  testing::RecordingLogger api_;
  FixedStatusService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(StreamInterceptorTest, OkStreamLogsInfo) {
  EXPECT_TRUE(CallStream("/test.Fixed/Ok").ok());
  // No waiting is needed: the interceptor logs before it lets the status go out, so the entry
  // exists once the client has the status.
  const auto entries = api_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::kInfo);
  EXPECT_TRUE(entries[0].text.starts_with("[nodeCli] /test.Fixed/Ok -> OK (")) << entries[0].text;
  EXPECT_TRUE(entries[0].text.ends_with(")")) << entries[0].text;
}

TEST_F(StreamInterceptorTest, PlainFailureBecomesInternalJSON) {
  const grpc::Status st = CallStream("/test.Fixed/Plain");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  auto e = errors::Error::UnmarshalJSON(st.error_message());
  ASSERT_TRUE(e.has_value()) << st.error_message();
  EXPECT_EQ(e->Code, "shared.system.internal");
  EXPECT_EQ(e->Reason, "stream broke");
  EXPECT_EQ(e->Chain, std::vector<std::string>{"tev"});

  const auto entries = api_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::kError);
  EXPECT_TRUE(entries[0].text.starts_with("[nodeCli] /test.Fixed/Plain -> Unknown (")) << entries[0].text;
  // The logged text ends in exactly the message the client got, which shows that one converted
  // status serves both and that the trace IDs match.
  EXPECT_TRUE(entries[0].text.ends_with("): " + st.error_message())) << entries[0].text;
}

// A stream its client ended keeps its status on the wire, but is no failure of the node.
TEST_F(StreamInterceptorTest, StreamEndedByItsClientIsLoggedBelowError) {
  struct Case {
    const char* method;
    const char* reason;
  };
  const Case cases[] = {
      {"/test.Fixed/EndedByClient", "EOF"},
      {"/test.Fixed/CancelledByClient", "rpc error: code = Canceled desc = context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The logger keeps its entries across the loop, so each case is measured against the count
    // before its call.
    const std::size_t before = api_.entries().size();
    const grpc::Status st = CallStream(c.method);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_details(), "");  // the mark stays on the server
    auto e = errors::Error::UnmarshalJSON(st.error_message());
    ASSERT_TRUE(e.has_value()) << st.error_message();
    EXPECT_EQ(e->Code, "shared.system.internal");
    EXPECT_EQ(e->Reason, c.reason);
    EXPECT_EQ(e->Chain, std::vector<std::string>{"tev"});
    EXPECT_FALSE(e->TraceID.empty());

    const auto entries = api_.entries();
    // One new entry per call, and at info level although the status is a failure.
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().level, Level::kInfo);
    EXPECT_TRUE(entries.back().text.starts_with(std::string("[nodeCli] ") + c.method + " -> Unknown ("))
        << entries.back().text;
    EXPECT_TRUE(entries.back().text.ends_with("): " + st.error_message())) << entries.back().text;
  }
}

TEST_F(StreamInterceptorTest, StructuredErrorPassesUnchanged) {
  const grpc::Status st = CallStream("/test.Fixed/Structured");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // The handler had already converted this error. The interceptor's second conversion must leave
  // code, metadata, chain and trace ID as they were, so the complete JSON is compared.
  EXPECT_EQ(st.error_message(), service_.structured.MarshalJSON());
}

TEST_F(StreamInterceptorTest, CancelledStreamIsLoggedToo) {
  {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw(
        grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
            channel_.get(), grpc::internal::RpcMethod("/test.Fixed/Ok", grpc::internal::RpcMethod::BIDI_STREAMING),
            &ctx));
    grpc::Slice slice(std::string("x"));
    // The frame is what makes the handler's first Read return and so releases WaitForFirstRead.
    rw->Write(grpc::ByteBuffer(&slice, 1));
    // A call cancelled before the server has seen it never reaches a handler, so nothing is logged.
    ASSERT_TRUE(service_.WaitForFirstRead(10s));
    ctx.TryCancel();
    // The client reports its own cancellation, whatever status the handler goes on to return.
    EXPECT_EQ(rw->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Shutdown returns once every handler has finished.
  server_->Shutdown(std::chrono::system_clock::now() + 5s);
  // A cancelled client gets its status without waiting for the handler, so the log entry may come
  // later than Finish. The entries are read only once the server is done.
  server_->Wait();
  const auto entries = api_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].text.starts_with("[nodeCli] /test.Fixed/Ok -> ")) << entries[0].text;
}

TEST_F(StreamInterceptorTest, UnaryCallsLeftAlone) {
  grpc::ClientContext ctx;
  grpc::Slice slice(std::string("x"));
  grpc::ByteBuffer req(&slice, 1), resp;
  const grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel_.get(), grpc::internal::RpcMethod("/test.Fixed/Unary", grpc::internal::RpcMethod::NORMAL_RPC), &ctx,
      req, &resp);
  // Code and message are both as the handler set them; a conversion would have given UNKNOWN and
  // JSON.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "left alone");
  EXPECT_TRUE(api_.entries().empty());
}

}  // namespace
}  // namespace tev::common
