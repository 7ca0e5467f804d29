// The plugin test kit (TevServiceSDK::testing): a node of its own for unit tests of a service
// plugin, in the test's process. It loads the built plugin library as the node does (contract
// check, NewTEVService) or takes a service object, drives it through Init, Start, operations,
// config ops, shared data, Stop and Finish, and records what the plugin did through its
// TEVServiceNode:
//
//   auto plugin = tev::service::testing::Harness::Load("build/myservice.so");
//   ASSERT_TRUE(plugin) << plugin.error().message();
//   auto& svc = **plugin;
//   ASSERT_TRUE(svc.Init().ok());
//   ASSERT_TRUE(svc.Start("greeting=hi").ok());
//   EXPECT_EQ(svc.Operate("say", "hello").response, "hello");
//   EXPECT_EQ(svc.Messages().size(), 1u);
//   EXPECT_NE(svc.Log('R').find("started"), std::string::npos);
//   ASSERT_TRUE(svc.Stop().ok());
//
// What the plugin gets from the harness's node:
//  - InitLogger: four streams (R, A, P, E) kept in memory, every level on; Log() reads them.
//  - InitDocDB / InitTSDB: the node's own file stores (filedb, tsfiledb) under a temporary
//    directory of the harness (StoreDir()), removed with it; databases "<service>_<name>" as on a
//    node, each name once, or "docdb not enabled" / "tsdb not enabled" when Options turn them off.
//  - SendMessageToController: recorded (Messages()); the error of Options::messageError.
//  - GetNodeInfo / GetNodeType / GetSlaveNodes: from Options; NodeInfo::ConfigOps follows the
//    config ops the test applied (as the node keeps them).
//  - GetSharedData / QueryServiceSharedData / SubscribeServiceSharedData: recorded
//    (SharedDataCalls()) and answered from what the test offered with OfferSharedData;
//    ErrServiceNotFound for any other service.
//  - The slave commands: recorded (SlaveCommands()) and answered with SetSlaveReply's reply, or
//    with ErrNotMasterNode while Options::slaves is empty.
//
// Init, Start and Stop run as on the node: on a thread of their own under Options::timeout (a late
// call is left running and answered "timed out"); an error value, or an exception, is returned as
// the call's error. Start's runtime-error stream is watched until Stop: every error received is
// recorded (RuntimeErrors(), WaitRuntimeErrors). The other calls run on the test's thread.
//
// The destructor stops a started service, finishes it and removes the temporary directory.
//
// Thread-safety: the driving calls are made by one thread at a time (the test's); the recorded
// lists may be read from any thread while the plugin calls its node from threads of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tev/service/error.h"
#include "tev/service/servicenode.h"
#include "tev/service/types.h"

namespace tev::service::testing {

struct Options {
  // The name the plugin is loaded as: the sender and owner of everything it does.
  std::string serviceName = "svc";
  // The limit of Init, Start and Stop.
  std::chrono::milliseconds timeout{10000};
  bool docdb = true;
  bool tsdb = true;
  NodeType nodeType = "server";
  // GetNodeInfo's answer (ConfigOps aside).
  ::tev::service::NodeInfo nodeInfo{};
  // GetSlaveNodes' answer; with none, every slave command fails with ErrNotMasterNode.
  std::vector<SlaveNodeInfo> slaves{};
  // What SendMessageToController returns.
  Error messageError{};
};

// One SendMessageToController.
struct Message {
  std::string type;
  std::string text;
  bool operator==(const Message&) const = default;
};

// One shared-data call of the plugin: kind "names" (GetSharedData), "query" or "subscribe".
struct SharedDataCall {
  std::string kind;
  std::string service;
  std::vector<std::string> keys;
  bool operator==(const SharedDataCall&) const = default;
};

// One command to a slave, with the word the node would send ("START", "STOP", "OPERATIONS",
// "ADD_OPS", "UPDATE_OP", "DELETE_OPS") and its arguments in the call's order.
struct SlaveCommand {
  std::string word;
  std::string slave;
  std::vector<std::string> args;
  bool operator==(const SlaveCommand&) const = default;
};

// One log entry of the plugin's loggers.
struct LogLine {
  char stream;  // 'R', 'A', 'P' or 'E'
  Level level;
  std::string text;
};

class Harness {
 public:
  // Loads the plugin library at `path` the way the node does, refusing one built against another
  // contract ("init TEVService failed: plugin contract 0x... differs from the node's 0x... ...").
  static Result<std::unique_ptr<Harness>> Load(const std::filesystem::path& path, Options options = {});
  // Around a service object made by the test.
  explicit Harness(TEVServicePtr service, Options options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // ---- Driving the plugin ----
  Error Init();
  Error Start(const std::string& config);
  Error Stop();
  // Runs Finish on the test's thread (the node does not wait for it; a test may).
  void Finish();
  OpsReply Operate(const std::string& command, const std::string& params);
  // The config-op calls; a call without error keeps (or drops) the ops as the node does.
  OpsReply AddConfigOps(const std::vector<std::string>& params);
  OpsReply UpdateConfigOp(const std::string& oldParam, const std::string& newParam);
  OpsReply DeleteConfigOps(const std::vector<std::string>& params);
  // Another service's view of this one's shared data.
  SharedDataKeys SharedData();
  SharedDataReply Query(const std::vector<std::string>& keys);
  SharedDataSubscription Subscribe(const std::vector<std::string>& keys);
  ::tev::service::Version Version();
  // The slave link's notifications.
  void SlaveStateChange(const std::string& slave, bool connected);
  void SlaveServiceState(const std::string& slave, ServiceState state, bool timeout, const std::string& err);
  void SlaveMessage(const std::string& slave, const std::string& type, const std::string& message);

  // ---- What the plugin sees ----
  // Another service's data, for GetSharedData and QueryServiceSharedData (`values`) and
  // SubscribeServiceSharedData (`streams`).
  void OfferSharedData(const std::string& service, SharedDataKeys names, std::map<std::string, SharedValue> values,
                       std::map<std::string, SharedValueStream> streams = {});
  // The answer of the slave commands that answer with a reply.
  void SetSlaveReply(OpsReply reply);
  // The node object handed to Init (for tests that call the plugin's node services themselves).
  TEVServiceNodePtr Node() const;
  // Where the file stores keep the plugin's databases.
  const std::filesystem::path& StoreDir() const;

  // ---- What the plugin did ----
  std::vector<Message> Messages() const;
  std::vector<std::string> RuntimeErrors() const;
  // Waits until at least `n` runtime errors arrived or `limit` passed; returns those received.
  std::vector<std::string> WaitRuntimeErrors(std::size_t n, std::chrono::milliseconds limit) const;
  std::vector<SharedDataCall> SharedDataCalls() const;
  std::vector<SlaveCommand> SlaveCommands() const;
  std::vector<LogLine> LogLines() const;
  // The texts of one stream's entries, one per line ("" before InitLogger).
  std::string Log(char stream) const;

  // The harness's state, shared with the node object the plugin keeps (internal).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tev::service::testing
