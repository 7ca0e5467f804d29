// The master's side of its slave links without a transport: handshake check, who may send what,
// the correlation of replies with waiting requests, their time limit and their end when a link
// drops, and the callbacks the master's services receive.
#include "tev/server/slave.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tev::node {
namespace {

using namespace std::chrono_literals;
using tev::service::Error;

// Generous: a waiter that is ended early must not be mistaken for one that ran into its limit.
constexpr auto kLongWait = 60s;

// The commands a link was asked to send; a send error when told to fail.
class FakeStream final : public SlaveStream {
 public:
  // A failing send is refused before the command is recorded, so sent holds only commands that
  // went out. The "EOF" text is the one StreamSender returns when a write fails.
  Error Send(const SlaveCommand& command) override {
    std::lock_guard lock(mu);
    if (fail) return Error::New("EOF");
    sent.push_back(command);
    cv.notify_all();
    return {};
  }
  // The id of the n-th command sent (waits for it).
  std::string WaitSent(std::size_t n) {
    // The index counts from zero, so WaitSent(1) returns once two commands have gone out. When the
    // limit passes first it returns an empty string, which the callers' assertions turn into a
    // failure instead of a hang.
    std::unique_lock lock(mu);
    cv.wait_for(lock, kLongWait, [&] { return sent.size() > n; });
    return sent.size() > n ? sent[n].id : std::string();
  }
  // Guards sent and fail against the threads started by Ask. Tests that touch either field without
  // it do so while no other thread is sending.
  std::mutex mu;
  std::condition_variable cv;
  // Grows for the whole test and is not cleared on a new link, so a test that reconnects the same
  // stream has to go on counting from the earlier commands.
  std::vector<SlaveCommand> sent;
  bool fail = false;
};

// A master's service that records the slave callbacks; "throw" as a message makes it throw.
class Recorder final : public tev::service::TEVServiceBase {
 public:
  Error Init(tev::service::TEVServiceNodePtr) override { return {}; }
  tev::service::Result<tev::service::RuntimeErrors> Start(const std::string&) override { return {}; }
  Error Stop() override { return {}; }
  tev::service::OpsReply ApplyServiceOps(const std::string&, const std::string&) override { return {}; }
  tev::service::StaticResourcePtr StaticResource() override { return tev::service::MakeStaticResource({1, 0, {}}); }
  // The call is recorded before the throw, so a refused callback still shows up in Calls.
  void OnSlaveStateChange(const std::string& slave, bool connected) override {
    Add(slave + (connected ? " up" : " down"));
    if (throwOnLink) throw std::runtime_error("refused");
  }
  // The entry has a fixed shape: state number, then " timeout " or a single space, then the error.
  // State 4 without an error from s1 therefore reads "s1 state 4 ", with a trailing space the
  // expectations must keep.
  void OnSlaveServiceState(const std::string& slave, ServiceState state, bool timeout, const std::string& err) override {
    Add(slave + " state " + std::to_string(static_cast<int>(state)) + (timeout ? " timeout " : " ") + err);
  }
  void OnSlaveMessage(const std::string& slave, const std::string& type, const std::string& message) override {
    Add(slave + " message " + type + " " + message);
    if (message == "throw") throw std::runtime_error("refused");
  }
  // Returns a copy taken under the lock, so the caller can compare it while callbacks may still be
  // adding entries.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool throwOnLink = false;

 private:
  void Add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// All services get the same version text, because these tests tell services apart by name alone.
SlaveNodeReport Report(const std::string& name, std::vector<std::string> services) {
  SlaveNodeReport r;
  r.version = "v26.9.143";
  r.nodeName = name;
  r.type = "server";
  for (auto& s : services) r.services[s] = "v1.0";
  return r;
}

// The id is what a reply has to quote to find its request. Tests that only send and expect no
// answer pass an empty one.
SlaveCommand Op(const std::string& service, const std::string& id) {
  return SlaveCommand{service, id, "OPERATIONS", "say", "hi", {}};
}

// Two slaves: s1 carries alpha and beta, s2 carries alpha. The master runs alpha, beta and gamma.
class SlaveLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"alpha", "beta", "gamma"}) {
      auto svc = std::make_shared<NodeService>(name, 1s, false, true);
      auto api = std::make_shared<Recorder>();
      svc->API = api;
      // Moves the service to a loaded state, because a service in kNotLoaded is not told about its
      // slaves, as the unloading test below relies on. The write view is a temporary and is gone
      // at the end of this statement.
      NodeService::WriteView(svc).SetState(ServiceState::kStopped);
      table_.Put(svc);
      // The same recorder is kept here under the service's name, so a test can read what the links
      // reported to that service's API.
      plugins_[name] = api;
    }
  }
  std::vector<tev::nodeconfig::Slave> conf_{{"s1", "127.0.0.1:1", {"alpha", "beta"}},
                                           {"s2", "127.0.0.1:2", {"alpha"}}};
  ServiceTable table_;
  std::map<std::string, std::shared_ptr<Recorder>> plugins_;
  // Must stay declared after conf_ and table_, since members are built in declaration order and
  // both are passed in here. SetUp fills table_ only afterwards, so the links have to see services
  // that are added after their construction.
  SlaveLinks links_{conf_, true, table_};
  std::shared_ptr<FakeStream> s1_ = std::make_shared<FakeStream>(), s2_ = std::make_shared<FakeStream>();

  // s1 comes up before s2, an order the callback test depends on when it expects "s1 up" ahead of
  // "s2 up" for alpha.
  void ConnectBoth() {
    links_.Connected("s1", s1_, Report("s1", {"alpha", "beta"}));
    links_.Connected("s2", s2_, Report("s2", {"alpha"}));
  }
  // Runs sendToSlaveAndWait on a thread of its own.
  std::future<tev::service::Result<SlaveReply>> Ask(const std::string& slave, const std::string& id,
                                                    std::chrono::nanoseconds limit = kLongWait) {
    // The async policy forces a real thread; a deferred call would not send anything until get.
    // The returned future also waits for that thread in its destructor, so a test that fails early
    // can stall until the limit of the request has passed.
    return std::async(std::launch::async,
                      [this, slave, id, limit] { return links_.sendToSlaveAndWait(slave, Op("alpha", id), limit); });
  }
};

TEST(ValidateSlaveHandshake, NameFirstThenServicesInConfigurationOrder) {
  const tev::nodeconfig::Slave slave{"s1", "x", {"alpha", "beta", "gamma"}};
  struct Case {
    const char* name;
    SlaveNodeReport report;
    std::string err;  // empty: valid
  };
  // The report's order does not matter, as the reversed "exact" list shows, and surplus services
  // are accepted. With only alpha reported, both beta and gamma are missing, and beta is named
  // because it comes first in the slave's configured list.
  const Case cases[] = {
      {"exact", Report("s1", {"gamma", "beta", "alpha"}), ""},
      {"more services than asked", Report("s1", {"alpha", "beta", "gamma", "delta"}), ""},
      {"another name", Report("S1", {"alpha", "beta", "gamma"}), R"(name mismatch: expected "s1", got "S1")"},
      {"name with a quote", Report("s\"1", {}), R"(name mismatch: expected "s1", got "s\"1")"},
      {"two missing: the first configured is named", Report("s1", {"alpha"}), R"(missing required service "beta")"},
      {"only the last missing", Report("s1", {"alpha", "beta"}), R"(missing required service "gamma")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateSlaveHandshake(slave, c.report).message(), c.err) << c.name;
  }
}

TEST(ReplyToResult, FrameworkErrorWinsThenServiceError) {
  struct Case {
    SlaveReply reply;
    std::string response, err;
  };
  // The first row sets response and both errors: the framework error "broken" is returned and
  // "resp" is thrown away. A service error alone keeps the response, so "partial" comes back
  // together with "refused".
  const Case cases[] = {
      {{"resp", "broken", "also", false}, "", "broken"},
      {{"partial", "", "refused", false}, "partial", "refused"},
      {{"fine", "", "", false}, "fine", ""},
  };
  for (const auto& c : cases) {
    auto got = replyToResult(c.reply);
    EXPECT_EQ(got.response, c.response);
    EXPECT_EQ(got.error.message(), c.err);
  }
}

TEST_F(SlaveLinksTest, SendsOnlyToConnectedSlavesThatCarryTheService) {
  // Only s2 is connected, which leaves s1 as the slave that is configured but has no link.
  links_.Connected("s2", s2_, Report("s2", {"alpha"}));
  // Shares configuration and service table with links_ and differs only in the master flag, so the
  // error in its row can come from nothing else.
  SlaveLinks standalone(conf_, false, table_);
  struct Case {
    const char* name;
    SlaveLinks& links;
    std::string slave, service;
    const Error* want;  // null: sent
  };
  const Case cases[] = {
      {"not a master", standalone, "s2", "alpha", &tev::service::ErrNotMasterNode},
      {"unknown slave", links_, "s9", "alpha", &tev::service::ErrSlaveNotConnected},
      {"configured, never connected", links_, "s1", "alpha", &tev::service::ErrSlaveNotConnected},
      {"service the slave did not report", links_, "s2", "beta", &tev::service::ErrSlaveServiceNotFound},
      {"sent", links_, "s2", "alpha", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because s2's list keeps growing. The refused rows compare against
    // it to prove that no command slipped through to s2, even when the row names another slave.
    const std::size_t before = s2_->sent.size();
    Error err = c.links.sendToSlave(c.slave, SlaveCommand{c.service, "", "STOP", "", "", {}});
    if (c.want) {
      EXPECT_TRUE(err.Is(*c.want)) << err.message();
      EXPECT_EQ(s2_->sent.size(), before);
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      // An assertion that stops the test, since back() on an empty list would be undefined
      // behaviour.
      ASSERT_EQ(s2_->sent.size(), before + 1);
      EXPECT_EQ(s2_->sent.back().tevCommand, "STOP");
    }
  }
  // After the link ends nothing more is sent.
  links_.Disconnected("s2");
  EXPECT_TRUE(links_.sendToSlave("s2", Op("alpha", "")).Is(tev::service::ErrSlaveNotConnected));
}

// The count the status line and metrics read: a repeated handshake report or a second end of the
// same link must not count twice.
TEST_F(SlaveLinksTest, LinksUpCountsEachConnectedLinkOnce) {
  EXPECT_EQ(links_.LinksUp(), 0u);
  links_.Connected("s1", s1_, Report("s1", {"alpha", "beta"}));
  links_.Connected("s2", s2_, Report("s2", {"alpha"}));
  EXPECT_EQ(links_.LinksUp(), 2u);
  // The second report for s2 arrives while its link is up and has to leave the count at 2.
  links_.Connected("s2", s2_, Report("s2", {"alpha"}));
  EXPECT_EQ(links_.LinksUp(), 2u);
  links_.Disconnected("s2");
  links_.Disconnected("s2");
  EXPECT_EQ(links_.LinksUp(), 1u);
  // An unknown name must not lower the count: s1 is still up at this point, so taking one off here
  // would make the next step go wrong.
  links_.Disconnected("s9");
  links_.Disconnected("s1");
  EXPECT_EQ(links_.LinksUp(), 0u);
}

TEST_F(SlaveLinksTest, EachReplyReachesItsOwnRequestOnly) {
  ConnectBoth();
  auto first = Ask("s1", "id-1");
  auto second = Ask("s1", "id-2");
  auto other = Ask("s2", "id-3");
  // The two requests to s1 run on separate threads and may be sent in either order, so the test
  // waits for the number of commands and not for an id. Replies follow right after the send, which
  // means a request must be registered as waiting before its command goes out; otherwise its reply
  // could be dropped.
  ASSERT_FALSE(s1_->WaitSent(1).empty());
  ASSERT_FALSE(s2_->WaitSent(0).empty());

  links_.handleSlaveReply("s1", "id-unknown", {"stray", "", "", false});  // dropped
  links_.handleSlaveReply("s1", "id-3", {"wrong slave", "", "", false});  // id-3 went to s2: dropped
  links_.handleSlaveReply("s1", "id-2", {"two", "", "", false});          // answered out of order
  links_.handleSlaveReply("s1", "id-1", {"one", "", "err", false});
  links_.handleSlaveReply("s1", "id-1", {"again", "", "", false});        // a second reply: dropped
  links_.handleSlaveReply("s2", "id-3", {"three", "", "", false});

  auto a = first.get(), b = second.get(), c = other.get();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->response, "one");
  // An error from the slave's service travels inside the reply. The result itself still has a
  // value, unlike after a time-out or a dropped link.
  EXPECT_EQ(a->serviceErr, "err");
  EXPECT_EQ(b->response, "two");
  EXPECT_EQ(c->response, "three");
  EXPECT_EQ(links_.PendingCount(), 0u);
}

TEST_F(SlaveLinksTest, ADroppedLinkEndsItsWaitersAtOnceAndNoOthers) {
  ConnectBoth();
  auto onS1 = Ask("s1", "id-1");
  auto alsoOnS1 = Ask("s1", "id-2");
  auto onS2 = Ask("s2", "id-3");
  ASSERT_FALSE(s1_->WaitSent(1).empty());
  ASSERT_FALSE(s2_->WaitSent(0).empty());

  links_.Disconnected("s1");
  // Well before the 60-second limit.
  ASSERT_EQ(onS1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(alsoOnS1.wait_for(30s), std::future_status::ready);
  for (auto* f : {&onS1, &alsoOnS1}) {
    auto r = f->get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "slave s1: disconnected while waiting for reply");
  }
  // The request on s2 must still be waiting here. Had the end of s1 released every waiter, this
  // future would already be ready.
  EXPECT_EQ(onS2.wait_for(100ms), std::future_status::timeout);
  links_.handleSlaveReply("s2", "id-3", {"still here", "", "", false});
  auto r = onS2.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response, "still here");
}

TEST_F(SlaveLinksTest, ALateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
  ConnectBoth();
  // Nobody answers, so the call blocks this thread for its 50 ms and then gives up, taking its
  // entry out of the pending requests.
  auto late = links_.sendToSlaveAndWait("s1", Op("alpha", "id-late"), 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "slave s1: request id-late timed out");
  EXPECT_EQ(links_.PendingCount(), 0u);

  auto next = Ask("s1", "id-next");
  // Index 1, because the command of the timed-out request is still at index 0 of the same stream.
  ASSERT_EQ(s1_->WaitSent(1), "id-next");
  links_.handleSlaveReply("s1", "id-late", {"too late", "", "", false});
  links_.handleSlaveReply("s1", "id-next", {"in time", "", "", false});
  auto r = next.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response, "in time");
}

TEST_F(SlaveLinksTest, AFailedSendLeavesNothingWaiting) {
  ConnectBoth();
  // Set before any request is made, so no other thread is inside Send. The stream's own error text
  // is expected back unchanged.
  s1_->fail = true;
  auto r = links_.sendToSlaveAndWait("s1", Op("alpha", "id-1"), kLongWait);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "EOF");
  // An entry left over from the failed send would have no reply to remove it.
  EXPECT_EQ(links_.PendingCount(), 0u);
}

// A reply and the link's end racing for the same request: the waiter returns once, with one of
// the two, and nothing stays behind.
TEST_F(SlaveLinksTest, AReplyRacingTheLinksEndIsDeliveredOnce) {
  for (int i = 0; i < 200; ++i) {
    // Each round needs a new link for s1, as the previous one ended it. For s2 this merely repeats
    // the handshake of a link that is already up.
    ConnectBoth();
    const std::string id = "race-" + std::to_string(i);
    auto waiter = Ask("s1", id);
    // The fake stream is reused across rounds with one command each, so round i finds its command
    // at index i. Waiting for it makes sure the request is in flight before the race starts.
    ASSERT_EQ(s1_->WaitSent(static_cast<std::size_t>(i)), id);
    std::thread reply([&] { links_.handleSlaveReply("s1", id, {"won", "", "", false}); });
    links_.Disconnected("s1");
    // The thread holds references to id and links_, so it has to finish before the round ends.
    // Joining also means that a reply which lost the race has been dropped before the pending
    // count is checked.
    reply.join();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    auto r = waiter.get();
    if (r) {
      EXPECT_EQ(r->response, "won");
    } else {
      EXPECT_EQ(r.error().message(), "slave s1: disconnected while waiting for reply");
    }
    ASSERT_EQ(links_.PendingCount(), 0u);
  }
}

TEST_F(SlaveLinksTest, ServicesHearTheirSlavesInPairsAndThrowingPluginsAreContained) {
  // alpha now throws on each link change, up and down, yet beta must still be told about s1 and
  // both links must stay usable.
  plugins_["alpha"]->throwOnLink = true;
  ConnectBoth();
  links_.handleSlaveServiceState("s1", "beta", 4, false, "");
  links_.handleSlaveServiceState("s1", "beta", 5, true, "start timed out");
  links_.handleSlaveServiceState("s1", "nosuch", 4, false, "");  // no such service here: ignored
  links_.handleSlaveServiceMessage("s2", "alpha", "t", "throw");
  // Arrives right after the message that threw, to show that one exception does not cut a service
  // off from later messages.
  links_.handleSlaveServiceMessage("s2", "alpha", "t", "after");
  links_.Disconnected("s1");
  links_.Disconnected("s2");

  EXPECT_EQ(plugins_["alpha"]->Calls(),
            (std::vector<std::string>{"s1 up", "s2 up", "s2 message t throw", "s2 message t after", "s1 down",
                                      "s2 down"}));
  EXPECT_EQ(plugins_["beta"]->Calls(), (std::vector<std::string>{"s1 up", "s1 state 4 ", "s1 state 5 timeout start timed out",
                                                                  "s1 down"}));
  EXPECT_TRUE(plugins_["gamma"]->Calls().empty());  // carried by no slave
}

TEST_F(SlaveLinksTest, AServiceUnloadedWhileConnectedHearsNoDisconnect) {
  links_.Connected("s2", s2_, Report("s2", {"alpha"}));
  // Changes the state while the link is up, so alpha has heard "s2 up" but is no longer loaded
  // when the link ends.
  NodeService::WriteView(table_.Find("alpha")).SetState(ServiceState::kNotLoaded);
  links_.Disconnected("s2");
  EXPECT_EQ(plugins_["alpha"]->Calls(), (std::vector<std::string>{"s2 up"}));
}

TEST_F(SlaveLinksTest, SlaveNodesListTheCallersSlavesWithTheirState) {
  auto report = Report("s1", {"alpha", "beta"});
  report.management = tev::service::Management{"mgmt-1", "10.0.0.8"};
  links_.Connected("s1", s1_, report);
  // A later node information frame under another name is refused; the old one stays.
  auto renamed = Report("other", {"alpha"});
  renamed.management = tev::service::Management{"mgmt-x", "10.0.0.9"};
  links_.handleSlaveNodeInfo("s1", renamed);

  auto alpha = links_.SlaveNodes("alpha");
  // s2 has not connected and is listed all the same: the list is built from the configuration, in
  // its order, and the link only adds state and management details. No slave is configured for
  // gamma, hence its empty list below.
  ASSERT_EQ(alpha.size(), 2u);
  EXPECT_EQ(alpha[0].Name, "s1");
  EXPECT_EQ(alpha[0].GrpcUrl, "127.0.0.1:1");
  EXPECT_TRUE(alpha[0].Connected);
  ASSERT_TRUE(alpha[0].Management.has_value());
  // Still the host from the handshake; "mgmt-x" here would mean the renamed report had been taken
  // over.
  EXPECT_EQ(alpha[0].Management->Hostname, "mgmt-1");
  EXPECT_EQ(alpha[1].Name, "s2");
  EXPECT_FALSE(alpha[1].Connected);
  EXPECT_FALSE(alpha[1].Management.has_value());
  EXPECT_TRUE(links_.SlaveNodes("gamma").empty());
  // The refused report did not change what the slave carries.
  EXPECT_TRUE(links_.sendToSlave("s1", SlaveCommand{"beta", "", "STOP", "", "", {}}).ok());
}

}  // namespace
}  // namespace tev::node
