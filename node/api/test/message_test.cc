/*
 * Exercises a message buffer's size limit, expiry, delivery order and change of subscriber. Tests
 * queue messages with SendMessage and let PumpMessages hand them to a recording callback, mostly
 * on a second thread, then wait until a given number has arrived. The fixture gives the buffer a
 * clock that moves only when a test advances it and collects the buffer's warnings. Promises and
 * counted waits, not sleeps, fix the order of events between the threads.
 */
#include "tev/server/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tev::node {
namespace {

using namespace std::chrono_literals;

// The defaulted comparison lets a test compare whole vectors, which checks content, order and
// count in one step.
struct Delivered {
  std::string service, type, message;
  bool operator==(const Delivered&) const = default;
};

// A subscriber that records what it receives and can be told to fail after n deliveries.
class Recorder {
 public:
  // A negative limit means that deliveries do not fail; 0 makes the very first one fail.
  explicit Recorder(int failAfter = -1) : failAfter_(failAfter) {}

  // The callback keeps a pointer to this recorder, so the recorder must outlive the pump that uses
  // it. Tests declare it before the pump thread, which is then joined first.
  MessageBuffer::SendFn Fn() {
    return [this](const std::string& s, const std::string& t, const std::string& m, bool) {
      std::lock_guard lock(mu_);
      // Only successful deliveries are counted. With failAfter 2 the third call fails, and so does
      // each later one, because got_ no longer grows.
      if (failAfter_ >= 0 && static_cast<int>(got_.size()) >= failAfter_) {
        return DeliveryStatus::Failed("peer gone");
      }
      got_.push_back({s, t, m});
      cv_.notify_all();
      return DeliveryStatus::Ok();
    };
  }
  // Waits (without a time limit: a hang is the failure) until n messages arrived.
  std::vector<Delivered> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  int failAfter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> got_;
};

class MessageBufferTest : public ::testing::Test {
 protected:
  // Read by the buffer's clock callback without a lock, so a test advances it only before it
  // starts a pump thread.
  MessageBuffer::Clock::time_point now_ = MessageBuffer::Clock::time_point{} + 1h;
  std::vector<std::string> warnings_;
  // Guards the callback's writes; the tests read warnings_ before they start a pump.
  std::mutex warnMu_;

  std::unique_ptr<MessageBuffer> Make(std::size_t maxSize, std::chrono::seconds maxAge) {
    return std::make_unique<MessageBuffer>(
        maxSize, maxAge,
        [this](const std::string& w) {
          std::lock_guard lock(warnMu_);
          warnings_.push_back(w);
        },
        [this] { return now_; });
  }
};

TEST_F(MessageBufferTest, FullBufferDropsOldestWithOneWarning) {
  auto buf = Make(3, 600s);
  for (int i = 1; i <= 4; ++i) buf->SendMessage("svc", "t", std::to_string(i));
  EXPECT_EQ(buf->Size(), 3u);
  EXPECT_EQ(warnings_, std::vector<std::string>{"[SendMessage] standalone message buffer full, dropped oldest message"});

  Recorder rec;
  // The jthread's destructor requests a stop and joins. Declared after buf and rec, it ends before
  // either of them is destroyed.
  std::jthread pump([&](std::stop_token st) { buf->PumpMessages(st, rec.Fn()); });
  EXPECT_EQ(rec.WaitFor(3), (std::vector<Delivered>{{"svc", "t", "2"}, {"svc", "t", "3"}, {"svc", "t", "4"}}));
}

TEST_F(MessageBufferTest, ExpiryHappensOnlyWhenAMessageArrives) {
  auto buf = Make(100, 10s);
  buf->SendMessage("a", "t", "old1");
  buf->SendMessage("a", "t", "old2");
  now_ += 5s;
  buf->SendMessage("a", "t", "mid");
  now_ += 6s;  // old1/old2 are 11s old, mid is 6s old
  EXPECT_EQ(buf->Size(), 3u) << "nothing expires without a new message";
  buf->SendMessage("a", "t", "new");
  // Three were stored, the two aged 11s go and one arrives: 3 - 2 + 1 = 2.
  EXPECT_EQ(buf->Size(), 2u);
  EXPECT_EQ(warnings_, std::vector<std::string>{"[SendMessage] dropped 2 expired messages from standalone buffer"});

  now_ += 1h;  // everything is old now, but a subscriber still gets it
  Recorder rec;
  std::jthread pump([&](std::stop_token st) { buf->PumpMessages(st, rec.Fn()); });
  EXPECT_EQ(rec.WaitFor(2), (std::vector<Delivered>{{"a", "t", "mid"}, {"a", "t", "new"}}));
}

TEST_F(MessageBufferTest, SubscriberGetsBacklogOldestFirstThenNewMessages) {
  auto buf = Make(100, 600s);
  for (int i = 0; i < 5; ++i) buf->SendMessage("s", "t", std::to_string(i));
  Recorder rec;
  std::promise<DeliveryStatus> result;
  std::jthread pump([&](std::stop_token st) { result.set_value(buf->PumpMessages(st, rec.Fn())); });
  rec.WaitFor(5);
  // Sent only after the backlog has arrived, so this message takes the path of a waiting
  // subscriber rather than that of stored messages.
  buf->SendMessage("s", "t", "5");
  auto got = rec.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i].message, std::to_string(i));

  // The pump goes on waiting for messages until it is told to stop, so without this the get()
  // below would block.
  pump.request_stop();
  auto st = result.get_future().get();
  EXPECT_EQ(st.code, DeliveryStatus::Code::kCancelled);
  EXPECT_EQ(buf->Size(), 0u);
}

TEST_F(MessageBufferTest, NewSubscriberReplacesOldOne) {
  auto buf = Make(100, 600s);
  Recorder first, second;
  std::promise<DeliveryStatus> firstResult;
  std::jthread pump1([&](std::stop_token st) { firstResult.set_value(buf->PumpMessages(st, first.Fn())); });
  buf->SendMessage("s", "t", "m1");
  // Receipt of m1 proves that the first pump is subscribed. Without this wait the second could
  // subscribe first and be the one replaced.
  first.WaitFor(1);

  std::jthread pump2([&](std::stop_token st) { buf->PumpMessages(st, second.Fn()); });
  // Waiting for the first pump to end before m2 is sent leaves the second as the one subscriber.
  auto st = firstResult.get_future().get();
  EXPECT_EQ(st.code, DeliveryStatus::Code::kReplaced);
  EXPECT_EQ(st.message, "replaced by new subscriber");

  buf->SendMessage("s", "t", "m2");
  EXPECT_EQ(second.WaitFor(1), (std::vector<Delivered>{{"s", "t", "m2"}}));
  // m1 is already there, so WaitFor(1) returns at once and serves to read the record under its
  // lock. A size of 1 shows that m2 did not go here.
  EXPECT_EQ(first.WaitFor(1).size(), 1u);
}

TEST_F(MessageBufferTest, FailedDeliveryIsPutBackFirstInLineEvenOverTheLimit) {
  auto buf = Make(2, 600s);
  buf->SendMessage("s", "t", "a");
  buf->SendMessage("s", "t", "b");

  Recorder failing(/*failAfter=*/0);
  // Can run on the test's own thread because the failed delivery ends the pump; a default stop
  // token would never stop it.
  auto st = buf->PumpMessages(std::stop_token{}, failing.Fn());
  EXPECT_EQ(st.code, DeliveryStatus::Code::kFailed);
  EXPECT_EQ(st.message, "peer gone");
  EXPECT_EQ(buf->Size(), 2u);

  // Take "a" out and fail it while "c" and "d" arrive meanwhile: "a" returns in front of them.
  std::promise<void> taken;
  // Keeps the delivery of "a" open until the test has queued the other two messages.
  std::promise<void> proceed;
  std::jthread pump([&](std::stop_token stop) {
    buf->PumpMessages(stop, [&](const std::string&, const std::string&, const std::string&, bool) {
      // A promise can be set once only, so this relies on the pump ending after its first failed
      // delivery.
      taken.set_value();
      proceed.get_future().wait();
      return DeliveryStatus::Failed("gone");
    });
  });
  taken.get_future().wait();
  buf->SendMessage("s", "t", "c");  // buffer: b, c (full)
  buf->SendMessage("s", "t", "d");  // drops b: c, d
  proceed.set_value();
  pump.join();
  // "c" and "d" already fill the limit of 2, and the returned "a" makes 3.
  EXPECT_EQ(buf->Size(), 3u);

  Recorder rec;
  std::jthread next([&](std::stop_token stop) { buf->PumpMessages(stop, rec.Fn()); });
  auto got = rec.WaitFor(3);
  EXPECT_EQ(got, (std::vector<Delivered>{{"s", "t", "a"}, {"s", "t", "c"}, {"s", "t", "d"}}));
}

}  // namespace
}  // namespace tev::node
