/*
 * Runs a client Session over loopback gRPC against an in-process FakeNode and checks how it picks
 * answers out of the incoming frames and how it reports failures. The node's fields are set first,
 * Start yields its address, and the session is opened on that address. Where the open succeeds,
 * commands go out through Send, and WaitState, WaitReply or Recv reads what comes back. Sessions
 * are declared after their node, so they are destroyed before the node shuts its server down.
 */
#include "tev/cli/localstream.h"

#include <gtest/gtest.h>

#include "fake_node.h"
#include "tev/cli/grpccall.h"

namespace tev::cli::localstream {
namespace {

using fake::FakeNode;

// The deadline covers the whole session, so a wait whose answer never comes fails after 20 seconds
// instead of hanging the run.
Deadline Soon() { return std::chrono::system_clock::now() + std::chrono::seconds(20); }

std::expected<std::unique_ptr<Session>, OpenError> OpenOn(const std::string& endpoint) {
  auto channel = grpccall::Dial(endpoint, "");
  EXPECT_TRUE(channel.has_value());
  return Session::Open(*channel, Soon(), Messages::kOff);
}

tev_local::MessageFromMaster Command(const std::string& word, const std::string& name) {
  tev_local::MessageFromMaster command;
  command.set_tev_command(word);
  command.set_service_name(name);
  return command;
}

tev_local::MessageFromSlave Push(const std::string& name, std::int64_t state, const std::string& err) {
  tev_local::MessageFromSlave frame;
  frame.mutable_service_state()->set_service_name(name);
  frame.mutable_service_state()->set_state(state);
  frame.mutable_service_state()->set_err(err);
  return frame;
}

// The node streams the extra pushes, then the snapshot in name order (other 4, svc 2), and START
// then moves svc from 2 to 4. A wait that took the first svc frame would return 2 in the plain
// case and 5 with "runtime err" in the other.
TEST(Session, StateAnswerIsNotTheSnapshot) {
  struct Case {
    const char* name;
    std::vector<tev_local::MessageFromSlave> pushes;
  } cases[] = {
      {"plain", {}},
      {"error push overtakes the snapshot", {Push("svc", 5, "runtime err"), Push("other", 2, "")}},
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.services["svc"] = {"v1.0", 2};
    node.services["other"] = {"v2.0", 4};
    node.pushes_before_snapshot = c.pushes;
    auto session = OpenOn(node.Start());
    ASSERT_TRUE(session.has_value()) << c.name;
    EXPECT_EQ((*session)->node_info().services().size(), 2u);
    ASSERT_TRUE((*session)->Send(Command("START", "svc")).has_value());
    auto state = (*session)->WaitState("svc");
    ASSERT_TRUE(state.has_value()) << c.name << ": " << state.error().message();
    EXPECT_EQ(state->state(), 4) << c.name;
    EXPECT_EQ(state->err(), "") << c.name;
  }
}

TEST(Session, ServiceUnknownToTheNodeIsAnsweredDirectly) {
  FakeNode node;
  node.services["svc"] = {"v1.0", 4};
  auto session = OpenOn(node.Start());
  ASSERT_TRUE(session.has_value());
  // The handshake does not list ghost and no snapshot frame names it, so the first frame about it
  // is already the answer.
  ASSERT_TRUE((*session)->Send(Command("STOP", "ghost")).has_value());
  auto state = (*session)->WaitState("ghost");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->state(), 5);
  EXPECT_EQ(state->err(), "service ghost not found");
}

TEST(Session, ReplyIsMatchedByRequestId) {
  FakeNode node;
  node.services["svc"] = {"v1.0", 4};
  tev_local::SendMessageRequest message;
  message.set_service_name("svc");
  message.set_message("noise");
  node.messages = {message, message};
  auto session = OpenOn(node.Start());
  ASSERT_TRUE(session.has_value());
  auto first = Command("OPERATIONS", "svc");
  first.set_id("id-1");
  first.set_service_command("a");
  // The copy brings id-1 along, so the id has to be replaced or the two requests could not be told
  // apart.
  auto second = first;
  second.set_id("id-2");
  second.set_service_command("b");
  ASSERT_TRUE((*session)->Send(first).has_value());
  ASSERT_TRUE((*session)->Send(second).has_value());
  // Two noise messages and the reply "a:" for id-1 come first and have to be passed over. The fake
  // node answers with command, colon and params, hence "b:" with no params set.
  auto reply = (*session)->WaitReply("id-2");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->service_response(), "b:");
}

TEST(Session, OpenFailuresByStage) {
  FakeNode wrong_first;
  wrong_first.send_node_info = false;
  auto unexpected = OpenOn(wrong_first.Start());
  ASSERT_FALSE(unexpected.has_value());
  EXPECT_EQ(unexpected.error().stage, OpenError::Stage::kUnexpected);
  EXPECT_EQ(unexpected.error().err.message(), "unexpected handshake message");

  FakeNode silent_end;
  silent_end.end_before_handshake = true;
  auto ended = OpenOn(silent_end.Start());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().stage, OpenError::Stage::kHandshake);
  EXPECT_TRUE(ended.error().err.Is(ErrEOF()));
  EXPECT_EQ(ended.error().err.message(), "EOF");

  FakeNode gone;
  // Starting and then stopping yields a well-formed address where the node no longer listens, so
  // the failure comes from the connection.
  std::string endpoint = gone.Start();
  gone.Stop();
  auto unreachable = OpenOn(endpoint);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().stage, OpenError::Stage::kOpen);
  EXPECT_EQ(unreachable.error().err.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u);
}

TEST(Session, EndOfStreamAndDeadline) {
  FakeNode node;
  // With no services or messages set, the node ends the stream right after the handshake, so the
  // first Recv meets the end.
  node.end_after_messages = true;
  auto session = OpenOn(node.Start());
  ASSERT_TRUE(session.has_value());
  auto end = (*session)->Recv();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(ErrEOF()));

  FakeNode quiet;
  quiet.silent = true;
  auto channel = grpccall::Dial(quiet.Start(), "");
  // Long enough for the open itself on a loaded or instrumented run; the wait then runs into it.
  auto short_lived = Session::Open(*channel, std::chrono::system_clock::now() + std::chrono::seconds(3), Messages::kWanted);
  ASSERT_TRUE(short_lived.has_value());
  ASSERT_TRUE((*short_lived)->Send(Command("START", "x")).has_value());
  auto timed_out = (*short_lived)->WaitState("x");
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_TRUE(timed_out.error().Is(ErrDeadline()));
}

}  // namespace
}  // namespace tev::cli::localstream
