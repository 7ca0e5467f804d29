// The link threads in one process: a master node linked to two slave nodes over real local streams,
// with the probe plugin on all three.
#include "tev/slave/link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_node.h"
#include "tev/log/log.h"
#include "tev/nodeapi/local_reply.h"
#include "tev/nodeapi/server.h"
#include "tev/server/tevservice.h"

namespace tev::slave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tev-slavelink-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The default logger writes under a temporary root of its own for the whole run.
const fs::path kLogRoot = [] {
  fs::path root = MakeTempDir();
  tev::log::SetPaths(tev::Paths::UnderRoot(root));
  return root;
}();

std::string RuntimeLog() {
  std::ifstream in(kLogRoot / "var/log/tev/TEVLogger_rlog.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t Find(const std::string& in, const std::string& text) { return in.find(text); }

class LinkTest : public ::testing::Test {
 protected:
  // Slaves a and b, and the master linked to both.
  void LinkTwoSlaves() {
    for (const char* name : {"a", "b"}) {
      auto conf = std::make_shared<tev::nodeconfig::Conf>();
      conf->General.Mode = "standalone";
      conf->General.NodeName = name;
      auto node = MakeNode(root_ / name, conf);
      auto server = std::make_unique<tev::nodeapi::Server>(*node, tev::nodeapi::ServerTransportSettings{});
      ASSERT_TRUE(server->Listen("127.0.0.1:0").has_value());
      slaveConf_.push_back({name, "127.0.0.1:" + std::to_string(server->Port()), {"probe"}});
      slaves_.push_back(node);
      servers_.push_back(std::move(server));
    }
    StartMaster();
    for (int i = 0; i < 600 && !(Calls().find("OnSlaveStateChange(a,true)") != std::string::npos &&
                                 Calls().find("OnSlaveStateChange(b,true)") != std::string::npos);
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  // The master with the probe under root_/dir, linked to the slaves of slaveConf_.
  void StartMaster(const std::string& dir = "master") {
    auto conf = std::make_shared<tev::nodeconfig::Conf>();
    conf->General.Mode = "cluster";
    conf->Slaves = slaveConf_;
    auto& g = conf->Grpc.Slave;
    g.MaxRecvMsgSize = g.MaxSendMsgSize = 64 * 1048576;
    g.Keepalive.Time = g.Keepalive.Timeout = 5s;
    master_ = MakeNode(root_ / dir, conf);
    links_ = std::make_unique<SlaveConnections>(master_);
    links_->Start();
  }
  void TearDown() override {
    if (links_) links_->Stop();
    if (master_) master_->UnloadServices();
    for (auto& s : servers_) s->Shutdown();
    for (auto& n : slaves_) n->UnloadServices();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A node over `root` with the probe started; service calls get 30 seconds.
  static std::shared_ptr<tev::node::TEVNode> MakeNode(const fs::path& root, std::shared_ptr<tev::nodeconfig::Conf> conf) {
    auto paths = tev::Paths::UnderRoot(root);
    for (const auto& dir : {paths.services_dir, paths.config_dir, paths.log_dir}) fs::create_directories(dir);
    fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "testprobe.so", paths.services_dir / "probe.so");
    conf->General.Type = "server";
    conf->Cli.MsgBufMaxSize = 1000;
    conf->Cli.MsgBufMaxAge = 600s;
    conf->Service.Timeout = 30s;
    conf->Service.ConfigFileMode = 0640;
    conf->Controller.RetryInterval = 1s;
    // A slave's first frame is awaited this long (a real configuration never leaves it 0).
    conf->Controller.RegistrationTimeout = 30s;
    auto node = tev::node::TEVNode::Init(conf, paths, nullptr);
    if (!node || !(*node)->LoadServices()) std::abort();
    if (!tev::nodeapi::LocalResultOf("probe", (*node)->StartService("probe", ""), tev::nodeapi::kStartFailed)) {
      std::abort();
    }
    return *node;
  }

  // What the master's probe was told so far.
  std::string Calls() {
    auto r = tev::nodeapi::LocalReplyOf("probe", master_->OperateService("probe", "calls", ""),
                                        tev::nodeapi::kOperateFailed);
    return r ? *r : std::string();
  }
  bool WaitCalls(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (Calls().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  fs::path root_ = MakeTempDir();
  std::vector<tev::nodeconfig::Slave> slaveConf_;
  std::vector<std::shared_ptr<tev::node::TEVNode>> slaves_;
  std::vector<std::unique_ptr<tev::nodeapi::Server>> servers_;
  std::shared_ptr<tev::node::TEVNode> master_;
  std::unique_ptr<SlaveConnections> links_;
};

// Each slave's frames are handled on its own link thread, in order: a callback that blocks holds
// back the later frames of its slave only.
TEST_F(LinkTest, ABlockingCallbackHoldsBackOnlyItsOwnSlave) {
  LinkTwoSlaves();
  ASSERT_NE(Calls().find("OnSlaveStateChange(a,true)"), std::string::npos) << Calls();
  ASSERT_NE(Calls().find("OnSlaveStateChange(b,true)"), std::string::npos) << Calls();
  ASSERT_TRUE(slaves_[0]->SendMessage("probe", "probe", "block:5000").has_value());
  ASSERT_TRUE(WaitCalls("OnSlaveMessage(a,probe,block:5000)"));
  ASSERT_TRUE(slaves_[0]->SendMessage("probe", "probe", "after the block").has_value());
  ASSERT_TRUE(slaves_[1]->SendMessage("probe", "probe", "from b").has_value());
  ASSERT_TRUE(WaitCalls("OnSlaveMessage(a,probe,after the block)"));

  const std::string calls = Calls();
  const auto fromB = Find(calls, "OnSlaveMessage(b,probe,from b)");
  const auto unblocked = Find(calls, "unblocked");
  const auto after = Find(calls, "OnSlaveMessage(a,probe,after the block)");
  ASSERT_NE(fromB, std::string::npos) << calls;
  EXPECT_LT(fromB, unblocked) << calls;
  EXPECT_LT(unblocked, after) << calls;
}

// Stopping the links ends both connections, and the master's probe hears each end.
TEST_F(LinkTest, StopEndsEveryLinkAndTellsThePlugins) {
  LinkTwoSlaves();
  ASSERT_NE(Calls().find("OnSlaveStateChange(b,true)"), std::string::npos) << Calls();
  links_->Stop();
  const std::string calls = Calls();
  EXPECT_NE(calls.find("OnSlaveStateChange(a,false)"), std::string::npos) << calls;
  EXPECT_NE(calls.find("OnSlaveStateChange(b,false)"), std::string::npos) << calls;
  tev::node::serviceApiForService api("probe", master_);
  EXPECT_TRUE(api.SendStopToSlave("a").Is(tev::service::ErrSlaveNotConnected));
}

// Slaves that fail before a valid handshake are tried again after the pause and never connected.
TEST_F(LinkTest, HandshakeFailuresAreRetriedAndNeverConnected) {
  tev::cli::fake::FakeNode wrongFirst, endsEarly;
  wrongFirst.send_node_info = false;
  endsEarly.end_before_handshake = true;
  const int unused = [] {
    // A port nothing listens on: bound, read, released.
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    auto server = b.BuildAndStart();
    server->Shutdown();
    return port;
  }();
  slaveConf_ = {{"wrong-first", wrongFirst.Start(), {"probe"}},
                {"ends-early", endsEarly.Start(), {"probe"}},
                {"nobody", "127.0.0.1:" + std::to_string(unused), {"probe"}}};
  StartMaster();
  const std::string want[] = {
      "slave wrong-first: stream ended: handshake: expected node_info as first message",
      "slave ends-early: stream ended: handshake recv: EOF",
      "slave nobody: stream ended: open stream: rpc error: code = Unavailable",
  };
  auto seenTwice = [&](const std::string& text) {
    const std::string log = RuntimeLog();
    const auto first = log.find(text);
    return first != std::string::npos && log.find(text, first + 1) != std::string::npos;
  };
  for (const auto& text : want) {
    for (int i = 0; i < 600 && !seenTwice(text); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(seenTwice(text)) << text << "\n" << RuntimeLog();
  }
  EXPECT_GE(wrongFirst.Streams(), 2);
  EXPECT_GE(endsEarly.Streams(), 2);
  EXPECT_EQ(Calls().find("OnSlaveStateChange"), std::string::npos) << Calls();
  links_->Stop();
  wrongFirst.Stop();
  endsEarly.Stop();
}

// Requests in flight when their link ends, by shutdown or by the slave going away: each caller
// gets its error at once (well before the 30-second service limit), and so does every command sent
// while the link is going down, whether its send fails or it finds the link down; nothing is left
// waiting. The slave reads commands but never answers them.
TEST_F(LinkTest, RequestsInFlightEndWithTheLink) {
  struct Case {
    const char* name;
    bool stopLinks;  // else the slave goes away
  };
  for (const Case c : {Case{"shutdown", true}, Case{"slave gone", false}}) {
    SCOPED_TRACE(c.name);
    tev::cli::fake::FakeNode slave;
    slave.silent = true;
    slave.services = {{"probe", {"v1.0.0", 4}}};
    slaveConf_ = {{"fake", slave.Start(), {"probe"}}};
    StartMaster(c.name);
    ASSERT_TRUE(WaitCalls("OnSlaveStateChange(fake,true)")) << Calls();

    tev::node::serviceApiForService api("probe", master_);
    std::vector<std::future<tev::service::OpsReply>> waiting;
    for (int i = 0; i < 4; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] { return api.SendApplyOpsToSlave("fake", "echo", "x"); }));
    }
    for (int i = 0; i < 600 && slave.Commands().size() < 4; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(slave.Commands().size(), 4u);

    // Commands sent all through the end of the link.
    std::atomic<bool> ended{false};
    auto sender = std::async(std::launch::async, [&] {
      std::set<std::string> errors;
      int after = 0;
      while (after < 20) {
        if (ended) ++after;
        auto r = api.SendApplyOpsToSlave("fake", "echo", "x");
        errors.insert(r.error.message());
      }
      return errors;
    });
    std::this_thread::sleep_for(100ms);
    if (c.stopLinks) {
      links_->Stop();
    } else {
      slave.Stop();
    }
    ended = true;

    for (auto& w : waiting) {
      ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(w.get().error.message(), "slave fake: disconnected while waiting for reply");
    }
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
    for (const auto& err : sender.get()) {
      EXPECT_TRUE(err == "EOF" || err == "slave fake: disconnected while waiting for reply" ||
                  err == tev::service::ErrSlaveNotConnected.message())
          << err;
    }
    EXPECT_EQ(master_->Slaves().PendingCount(), 0u);
    links_->Stop();
    links_.reset();
    master_->UnloadServices();
    master_.reset();
  }
}

}  // namespace
}  // namespace tev::slave
