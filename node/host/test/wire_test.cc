// The link between the daemon and a plugin host, over a real socket pair: calls both ways with
// several in flight, the end of the link answering every waiting call, and the bounds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tev/host/codec.h"
#include "tev/host/isolated.h"
#include "tev/host/streams.h"
#include "tev/host/wire.h"

namespace tev::host {
namespace {

using tev::service::Error;

struct Pair {
  PeerPtr a, b;
};

Pair MakePair(Limits limits = {}) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Peer::Make(fds[0], limits), Peer::Make(fds[1], limits)};
}

tev_host::Call Echo(const std::string& text) {
  tev_host::Call call;
  call.set_method(tev_host::APPLY_SERVICE_OPS);
  call.add_args(text);
  return call;
}

// Answers with the call's first text; "wait" blocks until released. Counts the calls served by text.
struct Server {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int waiting = 0;
  std::map<std::string, int> served;

  tev_host::Reply operator()(const tev_host::Call& call) {
    {
      std::lock_guard lock(mu);
      ++served[call.args(0)];
    }
    if (call.args(0) == "wait") {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    tev_host::Reply reply;
    reply.set_response(call.args(0));
    return reply;
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::map<std::string, int> Served() {
    std::lock_guard lock(mu);
    return served;
  }
};

// New threads for a peer's reading, refused until the gate opens; every refusal is counted.
struct ThreadGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int refused = 0;

  bool Start(std::function<void()> run) {
    {
      std::lock_guard lock(mu);
      if (!open) {
        ++refused;
        cv.notify_all();
        return false;
      }
    }
    return Peer::StartDetached(std::move(run));
  }
  // Waits until `n` were refused in all; gives the count then.
  int WaitRefused(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return refused >= n; });
    return refused;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
  }
};

TEST(PeerTest, CallsInBothDirectionsOverlap) {
  auto [a, b] = MakePair();
  auto serverA = std::make_shared<Server>();
  auto serverB = std::make_shared<Server>();
  a->Run([serverA](const tev_host::Call& c) { return (*serverA)(c); }, {}, [] { return std::string("a ended"); });
  b->Run([serverB](const tev_host::Call& c) { return (*serverB)(c); }, {}, [] { return std::string("b ended"); });

  // A call that blocks on the far side does not hold up the ones behind it, in either direction.
  auto blocked = std::async(std::launch::async, [a = a] { return a->Call(Echo("wait")); });
  serverB->WaitFor(1);
  for (int i = 0; i < 20; ++i) {
    auto there = a->Call(Echo("a" + std::to_string(i)));
    ASSERT_TRUE(there) << there.error();
    EXPECT_EQ(there->response(), "a" + std::to_string(i));
    auto back = b->Call(Echo("b" + std::to_string(i)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->response(), "b" + std::to_string(i));
  }
  serverB->Release();
  auto done = blocked.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->response(), "wait");
  a->Shutdown();
  b->WaitEnded();
}

TEST(PeerTest, TheEndAnswersEveryWaitingCallAndLaterOnes) {
  auto [a, b] = MakePair();
  auto server = std::make_shared<Server>();
  std::promise<std::string> after;
  a->Run({}, {}, [] { return std::string("plugin host of x ended: killed by signal 9 (SIGKILL)"); },
         [&after](const std::string& reason) { after.set_value(reason); });
  b->Run([server](const tev_host::Call& c) { return (*server)(c); }, {}, [] { return std::string(); });
  std::vector<std::future<std::expected<tev_host::Reply, std::string>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [a = a] { return a->Call(Echo("wait")); }));
  server->WaitFor(3);
  b->Shutdown();  // as when the host dies
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "plugin host of x ended: killed by signal 9 (SIGKILL)");
  }
  EXPECT_EQ(after.get_future().get(), "plugin host of x ended: killed by signal 9 (SIGKILL)");
  auto later = a->Call(Echo("late"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "plugin host of x ended: killed by signal 9 (SIGKILL)");
  server->Release();
}

TEST(PeerTest, DeadlinePassedRunsTheKillAndTheEndAnswers) {
  auto [a, b] = MakePair();
  auto server = std::make_shared<Server>();
  a->Run({}, {}, [] { return std::string("ended after the kill"); });
  b->Run([server](const tev_host::Call& c) { return (*server)(c); }, {}, [] { return std::string(); });
  std::atomic<int> kills{0};
  auto r = a->Call(Echo("wait"), Peer::Clock::now(), [&, b = b] {
    ++kills;
    b->Shutdown();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ended after the kill");
  EXPECT_EQ(kills.load(), 1);
  server->Release();
}

TEST(PeerTest, PollingReadersServeEveryFrameAndSeeTheEnd) {
  // A poll longer than the test: once the link is busy neither reader sleeps in the kernel again,
  // so every frame below, and the end, is read by polling. Big replies (several reads each, past
  // the reader's first buffer) sit between small ones.
  Limits limits;
  limits.maxFrame = 8u << 20;
  limits.poll = std::chrono::hours(1);
  auto [a, b] = MakePair(limits);
  auto server = std::make_shared<Server>();
  a->Run({}, {}, [] { return std::string("a ended"); });
  b->Run(
      [server](const tev_host::Call& c) {
        if (c.args(0).starts_with("big ")) {
          tev_host::Reply reply;
          reply.set_response(std::string(std::stoul(c.args(0).substr(4)), 'z'));
          return reply;
        }
        return (*server)(c);
      },
      {}, [] { return std::string("b ended"); });
  for (int i = 0; i < 50; ++i) {
    auto small = a->Call(Echo("small " + std::to_string(i)));
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->response(), "small " + std::to_string(i));
    const std::size_t size = (i % 5 == 0) ? (3u << 20) + static_cast<std::size_t>(i) : 70000u + static_cast<std::size_t>(i);
    auto big = a->Call(Echo("big " + std::to_string(size)));
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->response(), std::string(size, 'z'));
  }
  // A call waiting on the far side is answered by the end, which the polling reader sees.
  auto waiting = std::async(std::launch::async, [a = a] { return a->Call(Echo("wait")); });
  server->WaitFor(1);
  b->Shutdown();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a ended");
  a->WaitEnded();
  server->Release();
  b->WaitEnded();
}

TEST(PeerTest, BoundsRefuseInsteadOfQueueing) {
  // With two calls held on the far side, a third is refused: by the far side when its bound is
  // two (answered at once with an error), by the caller itself when the caller's bound is two
  // (without being sent).
  struct Case {
    const char* name;
    std::size_t callerBound, serverBound;
    bool sent;
  };
  for (const Case& c : {Case{"far side's bound", 8, 2, true}, Case{"caller's bound", 2, 8, false}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto a = Peer::Make(fds[0], Limits{1 << 20, c.callerBound});
    auto b = Peer::Make(fds[1], Limits{1 << 20, c.serverBound});
    auto server = std::make_shared<Server>();
    a->Run({}, {}, [] { return std::string("a ended"); });
    b->Run([server](const tev_host::Call& call) { return (*server)(call); }, {}, [] { return std::string(); });
    auto one = std::async(std::launch::async, [a = a] { return a->Call(Echo("wait")); });
    auto two = std::async(std::launch::async, [a = a] { return a->Call(Echo("wait")); });
    server->WaitFor(2);
    auto third = a->Call(Echo("x"));
    if (c.sent) {
      ASSERT_TRUE(third) << third.error();
      EXPECT_EQ(FromWire(third->error()).message(), "too many calls in flight (2)");
    } else {
      ASSERT_FALSE(third);
      EXPECT_EQ(third.error(), "too many calls in flight (2)");
    }
    server->Release();
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(two.get());
  }
  // A frame longer than the bound ends the link instead of being read.
  {
    auto [a, b] = MakePair(Limits{64, 8});
    b->Run([](const tev_host::Call&) { return tev_host::Reply(); }, {}, [] { return std::string(); });
    a->Run({}, {}, [] { return std::string("a ended"); });
    auto big = a->Call(Echo(std::string(1000, 'x')));
    ASSERT_FALSE(big);
    auto small = a->Call(Echo("x"));
    ASSERT_FALSE(small);
  }
}

// A call held on the reader while no thread can be had to read on: the wish to pass reading on
// stands and is tried again on later ticks. A later call is read as soon as a thread comes, or
// else by the reader itself once the held call ends; either way every call is served once.
TEST(PeerTest, ACallHeldOnTheReaderWithoutAThreadToReadOnLosesNothing) {
  for (const bool threadComes : {true, false}) {
    SCOPED_TRACE(threadComes ? "a thread comes while the call is held" : "no thread comes");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto gate = std::make_shared<ThreadGate>();
    auto a = Peer::Make(fds[0], {});
    auto b = Peer::Make(fds[1], {}, [gate](std::function<void()> run) { return gate->Start(std::move(run)); });
    auto server = std::make_shared<Server>();
    a->Run({}, {}, [] { return std::string("a ended"); });
    b->Run([server](const tev_host::Call& c) { return (*server)(c); }, {}, [] { return std::string("b ended"); });

    auto held = std::async(std::launch::async, [a] { return a->Call(Echo("wait")); });
    server->WaitFor(1);  // alone, so served on b's reader
    const int refused = gate->WaitRefused(1);
    auto later = std::async(std::launch::async, [a] { return a->Call(Echo("later")); });
    gate->WaitRefused(refused + 2);  // asked again on later ticks
    EXPECT_EQ(server->Served().count("later"), 0u) << "read while the reader is held and no thread came";

    if (threadComes) {
      gate->Open();
      auto r = later.get();  // while "wait" is still held
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->response(), "later");
      server->Release();
    } else {
      server->Release();
      auto r = later.get();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->response(), "later");
    }
    auto h = held.get();
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->response(), "wait");
    auto after = a->Call(Echo("after"));
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->response(), "after");

    a->Shutdown();
    a->WaitEnded();
    b->WaitEnded();
    EXPECT_EQ(server->Served(), (std::map<std::string, int>{{"after", 1}, {"later", 1}, {"wait", 1}}));
  }
}

TEST(StreamsTest, ASubscriptionCrossesWithItsValuesAndItsEnd) {
  auto [a, b] = MakePair();
  std::vector<std::string> warnings;
  std::mutex warnMu;
  ValueStreams values([&](const std::string& w) {
    std::lock_guard lock(warnMu);
    warnings.push_back(w);
  });
  std::promise<void> ended;
  a->Run({},
         [&](const tev_host::StreamItem& item) {
           values.Deliver(item);
           if (item.closed()) ended.set_value();
         },
         [] { return std::string("a ended"); });
  // The publisher answers one of the two keys asked for, with a value, one it cannot send, and
  // more values than the subscriber's channel holds; then it ends the stream.
  auto published = tev::service::MakeChannel<tev::service::SharedValue>(kStreamBuffer + 20);
  published->TrySend(std::string("first"));
  struct Opaque {};
  published->TrySend(Opaque{});
  for (std::size_t i = 0; i < kStreamBuffer + 10; ++i) published->TrySend(std::int64_t(i));
  published->Close();
  b->Run(
      [&, weakB = std::weak_ptr<Peer>(b)](const tev_host::Call& call) {
        tev_host::Reply reply;
        tev::service::SharedDataSubscription sub{{{"k", published}}, Error()};
        // Held weakly: the peer keeps this handler, and a strong reference would leak both.
        if (auto self = weakB.lock()) {
          PumpSubscription(self, static_cast<std::uint64_t>(call.number()), Args(call), sub, {}, reply);
        }
        return reply;
      },
      {}, [] { return std::string(); });

  std::vector<tev::service::SharedValueStream> channels;
  const std::vector<std::string> keys = {"k", "none"};
  const std::uint64_t base = values.Reserve(keys.size(), channels);
  tev_host::Call call;
  call.set_method(tev_host::SUBSCRIBE_SERVICE_SHARED_DATA);
  for (const auto& k : keys) call.add_args(k);
  call.set_number(static_cast<std::int64_t>(base));
  auto reply = a->Call(call);
  ASSERT_TRUE(reply) << reply.error();
  auto sub = Subscription(values, base, keys, channels, *reply);
  ASSERT_EQ(sub.streams.size(), 1u);
  ASSERT_TRUE(sub.streams.contains("k"));
  auto& stream = sub.streams["k"];
  // Nothing is read before the end arrives: the values that fitted are there, the rest reported.
  ended.get_future().wait();
  std::vector<std::any> got;
  while (auto v = stream->TryReceive()) got.push_back(*v);
  EXPECT_TRUE(stream->closed());
  ASSERT_EQ(got.size(), kStreamBuffer);
  EXPECT_EQ(std::any_cast<std::string>(got[0]), "first");
  EXPECT_EQ(std::any_cast<std::int64_t>(got[1]), 0);
  std::lock_guard lock(warnMu);
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("cannot leave the plugin host"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings.back().find("dropped so far"), std::string::npos) << warnings.back();
  a->Shutdown();
}

TEST(CodecTest, ErrorsKeepTheirChainAndWellKnownIdentity) {
  const Error wrapped = Error::Wrap("reload: restart needed", tev::service::ErrRestartNeeded);
  const Error cases[] = {Error(), Error::New("plain"), tev::service::ErrServiceNotFound, wrapped,
                         Error::Wrap("outer: inner", Error::New("inner"))};
  for (const Error& err : cases) {
    tev_host::Error wire;
    ToWire(err, &wire);
    Error back = FromWire(wire);
    EXPECT_EQ(back.ok(), err.ok());
    EXPECT_EQ(back.message(), err.message());
    EXPECT_EQ(back.cause().message(), err.cause().message());
  }
  tev_host::Error wire;
  ToWire(wrapped, &wire);
  EXPECT_TRUE(FromWire(wire).Is(tev::service::ErrRestartNeeded));
  wire.Clear();
  ToWire(tev::service::ErrSlaveNotConnected, &wire);
  EXPECT_TRUE(FromWire(wire).Is(tev::service::ErrSlaveNotConnected));
}

TEST(CodecTest, SharedValuesOfPlainKindsCrossOthersAreRefused) {
  google::protobuf::Map<std::string, tev_host::Value> wire;
  std::map<std::string, tev::service::SharedValue> values = {
      {"s", std::string("text")}, {"i", 7}, {"d", 2.5}, {"b", true}, {"u", std::uint64_t{9}}};
  ASSERT_TRUE(ToWire(values, &wire).ok());
  auto back = FromWire(wire);
  EXPECT_EQ(std::any_cast<std::string>(back["s"]), "text");
  EXPECT_EQ(std::any_cast<std::int64_t>(back["i"]), 7);
  EXPECT_EQ(std::any_cast<double>(back["d"]), 2.5);
  EXPECT_EQ(std::any_cast<bool>(back["b"]), true);
  EXPECT_EQ(std::any_cast<std::uint64_t>(back["u"]), 9u);
  struct Opaque {};
  google::protobuf::Map<std::string, tev_host::Value> none;
  Error refused = ToWire({{"o", Opaque{}}}, &none);
  EXPECT_NE(refused.message().find("shared data o"), std::string::npos);
}

TEST(WaitStatusTest, InWords) {
  EXPECT_EQ(DescribeWaitStatus(SIGSEGV), "killed by signal 11 (SIGSEGV)");
  EXPECT_EQ(DescribeWaitStatus(SIGKILL), "killed by signal 9 (SIGKILL)");
  EXPECT_EQ(DescribeWaitStatus(3 << 8), "exited with status 3");
}

}  // namespace
}  // namespace tev::host
