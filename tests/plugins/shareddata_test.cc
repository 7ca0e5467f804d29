// Data shared between services, reached through the node services a plugin holds;
// the example plugin as a plugin author would see it.
#include "fixture.h"

namespace tev::node::testing {
namespace {

using tev::service::ErrServiceNotFound;

// Both targets get the same answer for different reasons: testprobe is loaded but not started,
// while nosuch was not loaded at all. Being loaded is therefore not enough to share data.
TEST_F(NodeTest, SharedDataNeedsARunningTarget) {
  Load("testprobe");
  for (const char* target : {"testprobe", "nosuch"}) {
    EXPECT_TRUE(Plugin().GetSharedData(target).error().Is(ErrServiceNotFound)) << target;
    auto query = Plugin().QueryServiceSharedData(target, {"k"});
    EXPECT_TRUE(query.error.Is(ErrServiceNotFound)) << target;
    EXPECT_EQ(query.error.message(), "target service not found");
    EXPECT_TRUE(query.values.empty());
    auto sub = Plugin().SubscribeServiceSharedData(target, {"s"});
    EXPECT_TRUE(sub.error.Is(ErrServiceNotFound)) << target;
    EXPECT_TRUE(sub.streams.empty());
  }
}

TEST_F(NodeTest, SharedDataFromARunningTarget) {
  Load("testprobe");
  ASSERT_TRUE(LocalStart("testprobe", "cfg").has_value());

  auto keys = Plugin().GetSharedData("testprobe");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->aggregated, (std::vector<std::string>{"b", "a"})) << "in the target's order";
  EXPECT_EQ(keys->subscribable, std::vector<std::string>{"s"});

  // Of the two keys asked for, only k gets a value, so the map holds one entry although the error
  // is set. Checking the error alone would not notice a lost partial result.
  auto query = Plugin().QueryServiceSharedData("testprobe", {"k", "bad"});
  EXPECT_EQ(query.error.message(), "bad key") << "the target's error comes with its map";
  ASSERT_EQ(query.values.size(), 1u);
  // any_cast throws unless the stored type is exactly std::string, so the type the plugin puts
  // into the map is part of what is tested.
  EXPECT_EQ(std::any_cast<std::string>(query.values.at("k")), "value of k");

  auto sub = Plugin().SubscribeServiceSharedData("testprobe", {"s"});
  ASSERT_TRUE(sub.error.ok());
  auto stream = sub.streams.at("s");
  auto first = stream->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*first), "first of s");
  EXPECT_FALSE(stream->Receive().has_value()) << "the publisher closed it";
}

// An ok error with empty containers is also what testnoop, which shares nothing, gives at the end
// of this file. A caller cannot tell a slow target from an empty one by the result.
TEST_F(NodeTest, SlowSharedDataGivesAnEmptyResultWithoutError) {
  Load("testslowshare");
  ASSERT_TRUE(LocalStart("testslowshare", "cfg").has_value());
  auto query = Plugin().QueryServiceSharedData("testslowshare", {"k"});
  EXPECT_TRUE(query.error.ok());
  EXPECT_TRUE(query.values.empty());
  auto keys = Plugin().GetSharedData("testslowshare");
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->aggregated.empty());
  auto sub = Plugin().SubscribeServiceSharedData("testslowshare", {"s"});
  EXPECT_TRUE(sub.error.ok());
  EXPECT_TRUE(sub.streams.empty());
  // Slow sharing leaves the state alone, unlike a Start that times out, which puts the service
  // into kError.
  EXPECT_EQ(StateOf("testslowshare"), ServiceState::kRunning);
}

TEST_F(NodeTest, PluginQueriesAnotherServiceThroughTheNode) {
  // The same plugins run here under other names: testprobe as reader, testrestart as publisher.
  // Everything below addresses them by the second name.
  Install("testprobe", "reader");
  Install("testrestart", "publisher");
  node_->loadService("reader", kShortLimit, false, true);
  node_->loadService("publisher", kShortLimit, false, true);
  ASSERT_TRUE(LocalStart("reader", "cfg").has_value());

  auto stopped = LocalOperate("reader", "query", "publisher");
  ASSERT_FALSE(stopped.has_value());
  // The lookup error travels back through the reader's own Operate and may gain text around it on
  // the way, so the test searches the reason instead of comparing it whole.
  EXPECT_NE(stopped.error().Reason.find("target service not found"), std::string::npos);

  ASSERT_TRUE(LocalStart("publisher", "cfg").has_value());
  auto value = LocalOperate("reader", "query", "publisher");
  ASSERT_TRUE(value.has_value());
  // The value comes from the publisher and the k= in front of it from the reader, so this one
  // string shows that both plugins took part.
  EXPECT_EQ(*value, "k=value of k");
}

TEST_F(NodeTest, ExamplePlugin) {
  // Loggers are process-wide and reused by name: drop one a previous test left behind.
  auto dropLogger = [] {
    if (auto lg = tev::log::GetLogger("example")) (*lg)->Finish();
  };
  dropLogger();
  Load("example", std::chrono::seconds(5));
  EXPECT_EQ(Reports(), (std::vector<Report>{{"example", ServiceState::kStopped, false, ""}}));
  EXPECT_EQ(NodeService::ReadView(node_->FindService("example")).Version().ToString(), "v1.0.0");
  EXPECT_TRUE(fs::exists(paths_.log_dir / "example_runtime.log")) << "InitLogger writes under the log directory";

  ASSERT_TRUE(LocalStart("example", "greeting=hi").has_value());
  // Subscribed before say runs, so that the stream is open when the text is published.
  auto sub = Plugin().SubscribeServiceSharedData("example", {"said"});
  ASSERT_TRUE(sub.error.ok());

  auto said = LocalOperate("example", "say", "hello there");
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(*said, "hello there");
  auto heard = sub.streams.at("said")->Receive();
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*heard), "hello there");

  auto unknown = LocalOperate("example", "shout", "x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Reason, "failed to operate service: unknown command \"shout\"");

  // The op is added before the query so that ops has something to show. The two keys hold
  // different types, a string and a vector of strings, and each needs its own any_cast.
  ASSERT_TRUE(LocalAdd("example", {"op1"}).has_value());
  auto query = Plugin().QueryServiceSharedData("example", {"config", "ops"});
  ASSERT_TRUE(query.error.ok());
  EXPECT_EQ(std::any_cast<std::string>(query.values.at("config")), "greeting=hi");
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(query.values.at("ops")), std::vector<std::string>{"op1"});

  ASSERT_TRUE(LocalStop("example").has_value());
  // The one message was already taken from the stream above, so an empty result here means its
  // end.
  EXPECT_FALSE(sub.streams.at("said")->Receive().has_value()) << "stopping ends the subscriptions";
  // A failed ASSERT returns before reaching this line, which is why the logger is also dropped at
  // the start.
  dropLogger();
}

// testnoop writes five methods and takes the rest from TEVServiceBase: config ops are accepted
// without keeping them, shared data is empty, and nothing of it moves the service out of running.
TEST_F(NodeTest, SmallestPluginRunsOnTheBaseDefaults) {
  Load("testnoop");
  ASSERT_TRUE(LocalStart("testnoop", "cfg").has_value());

  struct Case {
    const char* name;
    std::function<tev::errors::Result<std::string>()> call;
  };
  // Run in table order, the calls would make sense to a plugin that keeps its ops: add a and b,
  // turn a into c, delete b.
  const Case opsCalls[] = {
      {"add", [&] { return LocalAdd("testnoop", {"a", "b"}); }},
      {"update", [&] { return LocalUpdate("testnoop", "a", "c"); }},
      {"delete", [&] { return LocalDelete("testnoop", {"b"}); }},
  };
  for (const auto& c : opsCalls) {
    auto reply = c.call();
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // reply that holds a value.
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().Reason;
    EXPECT_EQ(*reply, "") << c.name;
    EXPECT_EQ(StateOf("testnoop"), ServiceState::kRunning) << c.name;
  }

  auto keys = Plugin().GetSharedData("testnoop");
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->aggregated.empty() && keys->subscribable.empty());
  auto query = Plugin().QueryServiceSharedData("testnoop", {"k"});
  EXPECT_TRUE(query.error.ok());
  EXPECT_TRUE(query.values.empty());
  auto sub = Plugin().SubscribeServiceSharedData("testnoop", {"k"});
  EXPECT_TRUE(sub.error.ok());
  EXPECT_TRUE(sub.streams.empty());

  auto echoed = LocalOperate("testnoop", "any", "params");
  ASSERT_TRUE(echoed.has_value());
  // The echo is the second argument, the params, and not the command name.
  EXPECT_EQ(*echoed, "params");
  ASSERT_TRUE(LocalStop("testnoop").has_value());
  EXPECT_EQ(StateOf("testnoop"), ServiceState::kStopped);
}

}  // namespace
}  // namespace tev::node::testing
