/*
 * Checks version text and ordering, error identity and channel behaviour through their public
 * members. The version cases run from tables whose case name is printed on failure, while the
 * error cases build wrap chains and query them. The channel cases go from one thread to two, and
 * each joins its helper threads before reading what they wrote, since those locals have no lock.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tev/service/channel.h"
#include "tev/service/error.h"
#include "tev/service/types.h"

namespace tev::service {
namespace {

TEST(VersionTest, TextForms) {
  struct Case {
    const char* name;
    Version v;
    std::string want;
  };
  const Case cases[] = {
      {"no build", {1, 2, std::nullopt}, "v1.2"},
      {"build without suffix", {1, 2, Build{7, 0}}, "v1.2.7"},
      {"build with suffix", {1, 2, Build{7, 3}}, "v1.2.7-3"},
      {"large numbers stay decimal", {26, 9, Build{143, 0}}, "v26.9.143"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToString(), c.want) << c.name;
}

TEST(VersionTest, Compare) {
  struct Case {
    const char* name;
    Version a, b;
    int want;
  };
  // Fields are compared in order and the first difference wins: for v1.1.9-9 against v1.2 the
  // majors tie, then 1 < 2 gives 2 before either build is looked at.
  const Case cases[] = {
      {"major decides", {2, 0, std::nullopt}, {1, 9, Build{9, 9}}, 1},
      {"minor decides", {1, 1, Build{9, 9}}, {1, 2, std::nullopt}, 2},
      {"with build beats without", {1, 2, Build{0, 0}}, {1, 2, std::nullopt}, 1},
      {"without build loses", {1, 2, std::nullopt}, {1, 2, Build{0, 0}}, 2},
      {"neither build: equal", {1, 2, std::nullopt}, {1, 2, std::nullopt}, 3},
      {"build number decides", {1, 2, Build{8, 0}}, {1, 2, Build{7, 5}}, 1},
      {"suffix decides", {1, 2, Build{7, 1}}, {1, 2, Build{7, 2}}, 2},
      {"same build: equal", {1, 2, Build{7, 2}}, {1, 2, Build{7, 2}}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Compare(c.b), c.want) << c.name;
}

TEST(ErrorTest, IdentityNotText) {
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error().message(), "");

  Error same_text = Error::New("restart needed");
  EXPECT_FALSE(same_text.ok());
  EXPECT_FALSE(same_text.Is(ErrRestartNeeded)) << "a look-alike text must not match";
  EXPECT_TRUE(ErrRestartNeeded.Is(ErrRestartNeeded));

  Error wrapped = Error::Wrap("reload: restart needed", ErrRestartNeeded);
  Error twice = Error::Wrap("update: reload: restart needed", wrapped);
  // Is walks the cause chain and sees identities 0, 0 and then 5, which matches the target.
  EXPECT_TRUE(twice.Is(ErrRestartNeeded));
  EXPECT_FALSE(twice.Is(ErrServiceNotFound));
  EXPECT_EQ(twice.message(), "update: reload: restart needed");
  EXPECT_EQ(twice.cause().message(), "reload: restart needed");
  // Both wrappers also have identity 0, so without the early return for a zero target this would
  // match.
  EXPECT_FALSE(twice.Is(Error::New("x"))) << "a plain error is no target";
  EXPECT_FALSE(Error().Is(ErrRestartNeeded));
}

TEST(ErrorTest, ContractTexts) {
  EXPECT_EQ(ErrServiceNotFound.message(), "target service not found");
  EXPECT_EQ(ErrSlaveNotConnected.message(), "slave is not connected");
  EXPECT_EQ(ErrSlaveServiceNotFound.message(), "service not found on slave");
  EXPECT_EQ(ErrNotMasterNode.message(), "not running as master node");
  EXPECT_EQ(ErrRestartNeeded.message(), "restart needed");
  const Error* all[] = {&ErrServiceNotFound, &ErrSlaveNotConnected, &ErrSlaveServiceNotFound,
                        &ErrNotMasterNode, &ErrRestartNeeded};
  // Every ordered pair is tried, so two contract errors sharing an identity number would fail
  // here.
  for (const Error* a : all) {
    for (const Error* b : all) EXPECT_EQ(a->Is(*b), a == b) << a->message() << " vs " << b->message();
  }
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  auto ch = MakeChannel<int>(2);
  EXPECT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(ch->TrySend(2));
  EXPECT_FALSE(ch->TrySend(3)) << "full";
  ch->Close();
  // The queue is still full, but the wait also ends on closed, so this returns instead of
  // blocking.
  EXPECT_FALSE(ch->Send(4)) << "closed";
  EXPECT_EQ(ch->Receive(), 1);
  EXPECT_EQ(ch->Receive(), 2);
  EXPECT_EQ(ch->Receive(), std::nullopt);
  EXPECT_TRUE(ch->closed());
}

TEST(ChannelTest, BlockedSenderAndReceiverAcrossThreads) {
  auto ch = MakeChannel<int>(1);
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = ch->Receive()) got.push_back(*v);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch->Send(i));
  // Ends the consumer's loop once the queue is drained; without it the join would hang.
  ch->Close();
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, StopTokenEndsWaitAndCloseWakesSender) {
  auto ch = MakeChannel<int>(1);
  std::stop_source stop;
  // Starts with a value so that an empty result proves the waiter assigned it.
  std::optional<int> got = 42;
  std::thread waiter([&] { got = ch->Receive(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch->closed());

  ASSERT_TRUE(ch->Send(1));
  bool sent = true;
  std::thread sender([&] { sent = ch->Send(2); });  // blocks: full
  // Close may run before or after the sender starts waiting; the slot stays occupied until then,
  // so Send returns false either way.
  ch->Close();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch->TryReceive(), 1);
  // Closed and empty, so this returns at once rather than by time-out.
  EXPECT_EQ(ch->ReceiveFor(std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace tev::service
