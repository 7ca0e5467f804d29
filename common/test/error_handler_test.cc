/*
 * Checks the daemon's error factory, the routing of its logs by code and level, and the conversion
 * of errors and statuses for callers. The routing tests attach a RecordingLogger to an instance
 * and compare the entries it collected. The conversion tests use the daemon's own factory and read
 * the JSON back through ParseStatus, since the trace identifier differs from error to error and
 * cannot be written into an expected text.
 */
#include "tev/common/grpc_status.h"

#include <gtest/gtest.h>

#include "log_env.h"
#include "recording_logger.h"
#include "tev/uuid/uuid.h"

namespace tev::common {
namespace {

// Initialising a namespace-scope variable registers the environment before the tests run;
// GoogleTest then owns and deletes it. Nothing reads the pointer, hence maybe_unused.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new testing::TempLogRoot);

using service::Level;

TEST(ErrorHandler, InitOnceForServiceTev) {
  InitErrorHandler();
  errors::Instance* first = &ErrorHandler();
  InitErrorHandler();
  // The same address shows that the second call did not replace the instance.
  EXPECT_EQ(&ErrorHandler(), first);
  EXPECT_EQ(first->Service(), "tev");

  const errors::Error e = NewError(errors::code::kServiceNotFound, errors::WithMeta("service", "svc"));
  EXPECT_EQ(e.message(), "shared.service.not_found {service=svc} [tev] trace=" + e.TraceID);
  EXPECT_TRUE(uuid::IsCanonical(e.TraceID));
}

TEST(ErrorHandler, InternalErrorsLoudOthersAtDebug) {
  testing::RecordingLogger r;
  auto inst = errors::Instance::Register("tev");
  SetErrorLoggers(*inst, r);

  const errors::Error internal = inst->New(errors::code::kSystemInternal, errors::WithReason("boom"));
  const errors::Error timeout = inst->New(errors::code::kServiceTimeout);
  inst->FromError(Err("adopted, no stack"));  // a foreign error is internal and originates here

  const auto entries = r.entries();
  // Three errors with two entries each, the message first and then its stack.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].level, Level::kError);
  EXPECT_EQ(entries[0].text, internal.message());
  EXPECT_EQ(entries[1].level, Level::kDebug);  // its stack
  // A line break tells the stack from the one-line message.
  EXPECT_NE(entries[1].text.find('\n'), std::string::npos);
  EXPECT_EQ(entries[2].level, Level::kDebug);
  EXPECT_EQ(entries[2].text, timeout.message());
  EXPECT_EQ(entries[3].level, Level::kTrace);  // its stack
  EXPECT_EQ(entries[4].level, Level::kError);
  EXPECT_EQ(entries[5].level, Level::kDebug);
}

// A stack is made only for a level that is written: below it, none is logged at all.
TEST(ErrorHandler, StacksOnlyAtLevelsThatAreWritten) {
  const struct {
    Level level;
    // At kDebug the internal error writes its message at error and its stack at debug, the timeout
    // its message at debug, which makes three entries; the timeout's stack needs kTrace. At kInfo
    // the timeout leaves nothing.
    std::vector<Level> written;  // for an internal error, then a timeout
  } cases[] = {
      {Level::kInfo, {Level::kError}},
      {Level::kDebug, {Level::kError, Level::kDebug, Level::kDebug}},
      {Level::kTrace, {Level::kError, Level::kDebug, Level::kDebug, Level::kTrace}},
  };
  for (const auto& c : cases) {
    // Names the level in a failure message, as all cases share one assertion.
    SCOPED_TRACE(static_cast<int>(c.level));
    testing::RecordingLogger r;
    r.SetLevel(c.level);
    auto inst = errors::Instance::Register("tev");
    SetErrorLoggers(*inst, r);
    inst->New(errors::code::kSystemInternal, errors::WithReason("boom"));
    inst->New(errors::code::kServiceTimeout);
    std::vector<Level> levels;
    for (const auto& e : r.entries()) levels.push_back(e.level);
    EXPECT_EQ(levels, c.written);
  }
}

errors::Error ParseStatus(const grpc::Status& st) {
  auto e = errors::Error::UnmarshalJSON(st.error_message());
  // An ASSERT macro cannot be used in a function that returns a value, so a parse failure is
  // recorded here and an empty Error lets the caller go on.
  EXPECT_TRUE(e.has_value()) << st.error_message();
  return e.value_or(errors::Error{});
}

TEST(ToGRPCError, PlainErrorBecomesInternal) {
  const grpc::Status st = ToGRPCError(Err("disk is full"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  const errors::Error e = ParseStatus(st);
  // The whole text is compared, which fixes the order of the keys and shows that an error without
  // metadata has no key for it.
  EXPECT_EQ(st.error_message(), R"({"code":"shared.system.internal","reason":"disk is full","chain":["tev"],"trace_id":")" +
                                    e.TraceID + R"("})");
  EXPECT_TRUE(uuid::IsCanonical(e.TraceID));
  EXPECT_EQ(errorToString(st), st.error_message());
}

TEST(ToGRPCError, StructuredErrorKeepsIdentity) {
  const errors::Error own = NewError(errors::code::kServiceStateNotAllowed, errors::WithMeta("service", "s"));
  const grpc::Status st = ToGRPCError(own);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // Equal JSON means the trace identifier is kept and "tev" is not added to the chain a second
  // time.
  EXPECT_EQ(st.error_message(), own.MarshalJSON());

  // Carried inside a plain error, it is found and adopted as itself.
  EXPECT_EQ(ToGRPCError(Err::Wrap("while starting", own.AsErr())).error_message(), own.MarshalJSON());

  // From another service: this node joins the chain.
  auto other = errors::Instance::Register("peer");
  const errors::Error theirs = other->New(errors::code::kServiceTimeout);
  const errors::Error got = ParseStatus(ToGRPCError(theirs));
  // The chain starts with the service that raised the error, and each adopter is appended.
  EXPECT_EQ(got.Chain, (std::vector<std::string>{"peer", "tev"}));
  EXPECT_EQ(got.TraceID, theirs.TraceID);
}

TEST(ToGRPCError, HandlerStatuses) {
  EXPECT_TRUE(ToGRPCError(grpc::Status::OK).ok());
  EXPECT_EQ(errorToString(grpc::Status::OK), "");

  const errors::Error own = NewError(errors::code::kServiceNotFound);
  const grpc::Status already = ToGRPCError(own);
  // Converting twice changes nothing: the status is already UNKNOWN, so its JSON reaches the
  // factory without the "rpc error" prefix and is recognised. This lets handlers return an already
  // converted error through the interceptor.
  EXPECT_EQ(ToGRPCError(already).error_message(), own.MarshalJSON());

  struct Case {
    grpc::Status in;
    std::string reason;
  };
  // UNKNOWN passes its message on bare, while other codes are named in the reason. The last case
  // keeps the space after "desc =" even though no message follows.
  const Case cases[] = {
      {grpc::Status(grpc::StatusCode::UNKNOWN, "read failed"), "read failed"},
      {grpc::Status(grpc::StatusCode::CANCELLED, "context canceled"), "rpc error: code = Canceled desc = context canceled"},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), "rpc error: code = Unavailable desc = "},
  };
  for (const auto& c : cases) {
    const grpc::Status st = ToGRPCError(c.in);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    const errors::Error e = ParseStatus(st);
    EXPECT_EQ(e.Code, "shared.system.internal");
    EXPECT_EQ(e.Reason, c.reason);
    EXPECT_EQ(e.Chain, std::vector<std::string>{"tev"});
  }
}

TEST(StatusCodeName, Names) {
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::OK), "OK");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNKNOWN), "Unknown");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(StatusCodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
  // 42 matches no named code, so this covers the default branch.
  EXPECT_EQ(StatusCodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

}  // namespace
}  // namespace tev::common
