// The example plugin's own unit tests, written against the plugin test kit (TevServiceSDK::testing)
// as a plugin author writes them: the built example.so is loaded in the test's process and driven
// through its lifecycle, with the kit's node recording what the plugin does. EXAMPLE_PLUGIN names
// the built library (CMakeLists.txt).
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tev/service/testing/harness.h"

namespace {

using tev::service::testing::Harness;
using tev::service::testing::Message;
using tev::service::testing::Options;
using tev::service::testing::SlaveCommand;

std::unique_ptr<Harness> LoadExample(Options options = {}) {
  options.serviceName = "example";
  auto loaded = Harness::Load(EXAMPLE_PLUGIN, std::move(options));
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  return loaded ? std::move(*loaded) : nullptr;
}

TEST(ExamplePlugin, RunsThroughItsLifecycle) {
  auto svc = LoadExample();
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->Version().ToString(), "v1.0.0");
  ASSERT_TRUE(svc->Init().ok());
  EXPECT_EQ(svc->Log('R'), "example initialised on a server node\n");
  ASSERT_TRUE(svc->Start("greeting=hi").ok());

  EXPECT_EQ(svc->Operate("say", "hello").response, "hello");
  auto unknown = svc->Operate("shout", "");
  EXPECT_EQ(unknown.error.message(), "unknown command \"shout\"");

  auto told = svc->Operate("tell", "disk full");
  EXPECT_EQ(told.response, "told");
  EXPECT_EQ(svc->Messages(), (std::vector<Message>{{"example", "disk full"}}));

  // Config ops as the node hands them over, and the plugin's own view of them.
  EXPECT_EQ(svc->AddConfigOps({"a", "b"}).response, "added 2");
  EXPECT_EQ(svc->UpdateConfigOp("a", "c").response, "updated");
  EXPECT_EQ(svc->DeleteConfigOps({"b"}).response, "deleted 1");
  auto shared = svc->Query({"config", "ops"});
  ASSERT_TRUE(shared.error.ok()) << shared.error.message();
  EXPECT_EQ(std::any_cast<std::string>(shared.values.at("config")), "greeting=hi");
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(shared.values.at("ops")), std::vector<std::string>{"c"});
  EXPECT_EQ(svc->Node()->GetNodeInfo().ConfigOps, std::vector<std::string>{"c"});
  EXPECT_EQ(svc->Query({"nope"}).error.message(), "unknown key \"nope\"");

  // What is said reaches the subscribers until the service stops.
  auto sub = svc->Subscribe({"said"});
  ASSERT_TRUE(sub.error.ok());
  svc->Operate("say", "to subscribers");
  auto said = sub.streams.at("said")->Receive();
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*said), "to subscribers");

  ASSERT_TRUE(svc->Stop().ok());
  EXPECT_FALSE(sub.streams.at("said")->Receive().has_value()) << "the stream ends with the service";
  EXPECT_EQ(svc->Log('R'), "example initialised on a server node\nexample started\nexample stopped\n");
  EXPECT_TRUE(svc->RuntimeErrors().empty());
}

TEST(ExamplePlugin, KeepsNotesInTheNodesFileStores) {
  auto svc = LoadExample();
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(svc->Init().ok());
  ASSERT_TRUE(svc->Start("").ok());
  EXPECT_EQ(svc->Operate("notes", "").response, "0 notes, 0 points");
  auto noted = svc->Operate("note", "hello");
  ASSERT_TRUE(noted.error.ok()) << noted.error.message();
  EXPECT_EQ(svc->Operate("notes", "").response, "1 notes, 1 points\nhello");
  // Real store files, in the databases a node would give the service.
  EXPECT_TRUE(std::filesystem::exists(svc->StoreDir() / "doc"));
  EXPECT_TRUE(std::filesystem::exists(svc->StoreDir() / "ts"));
  // A second open of the same name is refused, as on a node.
  EXPECT_EQ(svc->Node()->InitDocDB("notes").error().message(), "doc db already exists");
}

TEST(ExamplePlugin, WithoutStoresTheNotesSayWhy) {
  auto svc = LoadExample({.docdb = false, .tsdb = false});
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(svc->Init().ok());
  ASSERT_TRUE(svc->Start("").ok());
  EXPECT_EQ(svc->Operate("note", "hello").error.message(), "docdb not enabled");
  EXPECT_NE(svc->Log('R').find("example keeps no notes: docdb not enabled"), std::string::npos) << svc->Log('R');
}

TEST(ExamplePlugin, AsksItsSlavesOnAMasterNode) {
  {
    auto standalone = LoadExample();
    ASSERT_NE(standalone, nullptr);
    ASSERT_TRUE(standalone->Init().ok());
    ASSERT_TRUE(standalone->Start("").ok());
    EXPECT_EQ(standalone->Operate("ask", "edge-7 hello").error.message(), "not running as master node");
  }
  tev::service::SlaveNodeInfo edge;
  edge.Name = "edge-7";
  edge.Connected = true;
  edge.GrpcUrl = "10.20.0.7:52767";
  auto master = LoadExample({.slaves = {edge}});
  ASSERT_NE(master, nullptr);
  ASSERT_TRUE(master->Init().ok());
  ASSERT_TRUE(master->Start("").ok());
  master->SetSlaveReply({"hello back", {}});
  EXPECT_EQ(master->Operate("ask", "edge-7 hello there").response, "hello back");
  EXPECT_EQ(master->Operate("slaves", "").response, "edge-7 10.20.0.7:52767 connected\n");
  EXPECT_TRUE(master->Operate("start-slave", "edge-7 greeting=hi").error.ok());
  EXPECT_EQ(master->SlaveCommands(), (std::vector<SlaveCommand>{{"OPERATIONS", "edge-7", {"say", "hello there"}},
                                                                {"START", "edge-7", {"greeting=hi"}}}));
  master->SlaveStateChange("edge-7", false);
  EXPECT_NE(master->Log('R').find("slave edge-7 disconnected"), std::string::npos) << master->Log('R');
}

}  // namespace
