// A slave that takes the link's stream and never sends its first frame: the master gives up on it
// after controller.registration_timeout, says so in the log, and dials again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "tev/log/log.h"
#include "tev/proto/local_grpc.h"
#include "tev/slave/link.h"

namespace tev::slave {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tev-handshake-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of tmpl. A
  // failure aborts because the first call comes from the initializer of kRoot, before a test is
  // running to report it.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

const fs::path kRoot = [] {
  fs::path root = MakeTempDir();
  tev::log::SetPaths(tev::Paths::UnderRoot(root));
  return root;
}();

// Reads the whole file afresh on each call, so a poll sees lines added since the last one; a file
// that can't be opened yields an empty string.
std::string RuntimeLog() {
  std::ifstream in(kRoot / "var/log/tev/TEVLogger_rlog.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Accepts every stream and stays silent until the master gives up on it.
class SilentSlave final : public tev_local::ServiceNode::Service {
 public:
  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<tev_local::MessageFromSlave, tev_local::MessageFromMaster>*) override {
    // Counted on entry, so a redial shows up even while an earlier handler is still leaving its
    // loop.
    ++streams;
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
    ++cancelled;
    return grpc::Status::CANCELLED;
  }
  // Atomic because gRPC runs the handlers on its own threads while the test reads the counts.
  std::atomic<int> streams{0}, cancelled{0};
};

TEST(SlaveHandshake, SilentSlaveTimesOutAndIsDialledAgain) {
  SilentSlave slave;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system pick a free port; BuildAndStart fills in the number.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&slave);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);

  auto conf = std::make_shared<tev::nodeconfig::Conf>();
  conf->General.Mode = "cluster";
  conf->General.Type = "server";
  conf->Slaves = {{"quiet", "127.0.0.1:" + std::to_string(port), {"probe"}}};
  conf->Grpc.Slave.MaxRecvMsgSize = conf->Grpc.Slave.MaxSendMsgSize = 1 << 20;
  conf->Controller.RegistrationTimeout = 1s;
  conf->Controller.RetryInterval = 0s;
  conf->Service.Timeout = 5s;
  const auto paths = tev::Paths::UnderRoot(kRoot / "master");
  for (const auto& dir : {paths.services_dir, paths.config_dir, paths.log_dir}) fs::create_directories(dir);
  auto node = tev::node::TEVNode::Init(conf, paths, nullptr);
  ASSERT_TRUE(node.has_value());
  SlaveConnections links(*node);
  links.Start();

  const std::string text = "slave quiet: stream ended: handshake recv: timed out waiting for node_info after 1s";
  // The second search starts one character past the first match, so a single timeout can't satisfy
  // it.
  auto seenTwice = [&] {
    const std::string log = RuntimeLog();
    const auto first = log.find(text);
    return first != std::string::npos && log.find(text, first + 1) != std::string::npos;
  };
  // At most 1200 waits of 50ms, about 60 seconds, ending as soon as both lines are there.
  for (int i = 0; i < 1200 && !seenTwice(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(seenTwice()) << RuntimeLog();
  EXPECT_GE(slave.streams.load(), 2);
  // One is enough here: a handler notices cancellation only at its next 10ms check, so the second
  // may still be uncounted.
  EXPECT_GE(slave.cancelled.load(), 1);
  EXPECT_EQ((*node)->Slaves().Configured().size(), 1u);
  links.Stop();
  // The deadline makes gRPC cancel calls still open after 2 seconds, which releases handlers that
  // are still polling.
  server->Shutdown(std::chrono::system_clock::now() + 2s);
  std::error_code ec;
  fs::remove_all(kRoot, ec);
}

}  // namespace
}  // namespace tev::slave
