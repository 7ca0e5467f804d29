// The local stream server over a real node that loads the example and probe plugins, driven by a
// plain gRPC client as a tool would drive it.
#include "tev/nodeapi/server.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/generic_stub.h>

#include "tev/server/server.h"
#include "tev/server/tevservice.h"
#include "peer.h"
#include "stream_client.h"
#include "stream_limits.h"
#include "tev/log/log.h"
#include "tev/nodeapi/task_pool.h"

namespace tev::nodeapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Command;
using testing::Operation;
using testing::OpsCommand;
using testing::StreamClient;
using tev::node::ServiceState;

fs::path MakeTempDir() {
  // mkdtemp overwrites the six X's in place, so it gets the string's own writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "tev-nodeapi-XXXXXX").string();
  // Aborts instead of failing a test, because this also runs during static initialisation, when no
  // test is active.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Set up before the first test so that the default logger writes here from the start. The
// directory serves the whole process: text logged by earlier tests is still in it when a later one
// searches.
const fs::path kLogRoot = [] {
  fs::path root = MakeTempDir();
  tev::log::SetPaths(Paths::UnderRoot(root));
  return root;
}();

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything a stream ("rlog", "alog") of the default logger wrote so far.
std::string DefaultLog(const std::string& stream) {
  // Files are picked by a part of their name and joined in directory order, which is unspecified,
  // so a search should look for text that lies within one file.
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(kLogRoot)) {
    if (e.is_regular_file() && e.path().filename().string().find(stream) != std::string::npos) {
      all += ReadFile(e.path());
    }
  }
  return all;
}

// A function the probe plugin exports for tests (TEVProbeBusy, TEVProbeRelease), from the copy
// the node loaded.
template <class Fn>
Fn* ProbeFunction(const std::string& plugin, const char* symbol) {
  // RTLD_NOLOAD returns a handle to a library that is already loaded and does not load one itself,
  // so null here means that the plugin is not in the process.
  void* lib = ::dlopen((std::string(TEV_PLUGIN_DIR) + "/" + plugin + ".so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  // A symbol that is not exported gives null too, so callers check the result before they call it.
  auto* fn = reinterpret_cast<Fn*>(::dlsym(lib, symbol));
  ::dlclose(lib);  // the node's reference keeps it loaded
  return fn;
}

// Waits until the probe has `n` slow or hanging calls running.
bool WaitForBusyProbe(const std::string& plugin, int n = 1) {
  auto* busy = ProbeFunction<int()>(plugin, "TEVProbeBusy");
  // Returns at once for a plugin that is not loaded, since waiting would not change that here.
  if (busy == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (busy() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Asks once more after the loop, which may have ended by reaching the deadline; the result then
  // tells the two cases apart.
  return busy() >= n;
}

// Lets the probe's held calls go at the end of a test: a failed check must not leave the plugin
// held, or the server's shutdown would wait for it.
struct ReleaseAtEnd {
  void (*release)();
  ~ReleaseAtEnd() { release(); }
};

// "Threads:" of /proc/self/status.
long ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    // The number follows the key as the next word, and the stream skips the tab between them.
    if (key == "Threads:" && in >> value) return value;
    // Drops the rest of a line that is not wanted, so the next word read is again a key.
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

// Threads for the server's streams from a pool of the test's own, refused while the gate is shut.
// Counts the tasks running and the refusals; the tasks share the counts, so they may outlive it.
class GatedThreads {
 public:
  StartTask Start() {
    return [state = state_, pool = pool_](std::function<void()> task) {
      {
        std::lock_guard lock(state->mu);
        if (state->shut) {
          ++state->refused;
          state->cv.notify_all();
          return false;
        }
        ++state->running;
      }
      if (pool->Start([state, task = std::move(task)]() mutable {
            task();
            task = nullptr;  // its captures go before it counts as ended
            std::lock_guard lock(state->mu);
            --state->running;
            state->cv.notify_all();
          })) {
        return true;
      }
      std::lock_guard lock(state->mu);
      --state->running;
      return false;
    };
  }
  void Shut(bool shut) {
    std::lock_guard lock(state_->mu);
    state_->shut = shut;
  }
  // Waits until `n` were refused in all; gives the count then.
  int WaitRefused(int n) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->refused >= n; });
    return state_->refused;
  }
  void WaitRunning(int n) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool shut = false;
    int refused = 0;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<TaskPool> pool_ = std::make_shared<TaskPool>();
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    paths_ = Paths::UnderRoot(root_);
    // StartNode puts links into services_dir before a node exists, so the directories have to be
    // there already.
    for (const auto& dir : {paths_.services_dir, paths_.config_dir, paths_.log_dir}) fs::create_directories(dir);
    conf_ = std::make_shared<tev::nodeconfig::Conf>();
    conf_->General.Mode = "standalone";
    conf_->General.Type = "server";
    conf_->General.NodeName = "node-a";
    // The handshake test expects exactly these values back: one interface with two tags, and the
    // serial number sn-1.
    conf_->General.Interfaces.push_back(tev::nodeconfig::generalInterface{"lo", "127.0.0.1", {"data", "control"}});
    conf_->General.Info = tev::nodeconfig::generalInfo{"acme", "m1", "sn-1"};
    conf_->Cli.MsgBufMaxSize = 100;
    conf_->Cli.MsgBufMaxAge = 600s;
    conf_->Service.Timeout = 10s;
    conf_->Service.ConfigFileMode = 0640;
    conf_->Log.ALog = {"api.log", "info"};
    conf_->Log.RLog = {"runtime.log", "info"};
    conf_->Log.ELog = {"entity.log", "info"};
    conf_->Log.PLog = {"perf.log", "info"};
    conf_->Log.Rotate = {100, 100};
  }

  void TearDown() override {
    // The server was built on *node_, so it is shut down and destroyed while the node still
    // exists. Services are unloaded next and the node is released last. The null checks cover
    // tests that failed early or started no server.
    if (server_) server_->Shutdown();
    server_.reset();
    if (node_) node_->UnloadServices();
    node_.reset();
    // With an error code, a directory that cannot be removed does not throw and fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Installs the plugins, makes the node, loads them and starts the server on a free port.
  void StartNode(std::initializer_list<const char*> plugins, ServerTransportSettings settings = {},
                 StartTask startTask = {}) {
    for (const char* lib : plugins) {
      fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / (std::string(lib) + ".so"), paths_.services_dir / (std::string(lib) + ".so"));
    }
    auto node = tev::node::TEVNode::Init(conf_, paths_, nullptr);
    ASSERT_TRUE(node.has_value()) << node.error().message();
    node_ = *node;
    ASSERT_TRUE(node_->LoadServices().has_value());
    server_ = std::make_unique<Server>(*node_, settings, std::move(startTask));
    auto listened = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(listened.has_value()) << listened.error().message();
    port_ = server_->Port();
  }

  ServiceState StateOf(const std::string& name) {
    auto svc = node_->FindService(name);
    // An unknown name gives kNotLoaded, so callers can compare states without looking for the
    // service first.
    if (!svc) return ServiceState::kNotLoaded;
    return tev::node::NodeService::ReadView(svc).State();
  }

  // A stream past its handshake and snapshot.
  std::unique_ptr<StreamClient> OpenStream() {
    auto c = std::make_unique<StreamClient>(port_);
    // A snapshot has one frame per service, so the size of the service map tells Open how many to
    // read. The caller's next read is then the first frame after the snapshot.
    c->Open(node_->GetServiceMap().size());
    return c;
  }

  fs::path root_;
  Paths paths_;
  std::shared_ptr<tev::nodeconfig::Conf> conf_;
  std::shared_ptr<tev::node::TEVNode> node_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(LocalServerTest, HandshakeThenOneSnapshotFramePerService) {
  StartNode({"example", "testprobe"});
  StreamClient c(port_);
  auto first = c.Next();
  // Next may come back empty, so the value is tested before it is used, and ASSERT ends the test
  // before the lines below dereference it.
  ASSERT_TRUE(first && first->has_node_info());
  EXPECT_FALSE(first->has_service_state() || first->has_message() || first->has_reply());
  const auto& ni = first->node_info();
  EXPECT_EQ(ni.version(), "v26.9.143");
  EXPECT_EQ(ni.node_name(), "node-a");
  EXPECT_EQ(ni.type(), "server");
  ASSERT_EQ(ni.services().size(), 2);
  EXPECT_EQ(ni.services().at("example"), "v1.0.0");
  EXPECT_TRUE(ni.services().contains("testprobe"));
  ASSERT_EQ(ni.info().interfaces_size(), 1);
  EXPECT_EQ(ni.info().interfaces(0).name(), "lo");
  EXPECT_EQ(ni.info().interfaces(0).ip(), "127.0.0.1");
  EXPECT_EQ(ni.info().interfaces(0).tags_size(), 2);
  EXPECT_FALSE(ni.info().has_ipmi()) << "not configured";
  EXPECT_FALSE(ni.info().has_management()) << "not configured";
  EXPECT_EQ(ni.info().info().serial_number(), "sn-1");
  EXPECT_TRUE(ni.info().has_param());
  EXPECT_GT(ni.info().param().cpu(), 0);

  // A set, because the order of the snapshot frames is not part of the check. Two frames for one
  // service would leave a single name in it and fail the comparison below.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto f = c.Next();
    ASSERT_TRUE(f && f->has_service_state());
    // Loading a plugin does not start it, so both services report kStopped.
    EXPECT_EQ(f->service_state().state(), static_cast<int>(ServiceState::kStopped));
    EXPECT_FALSE(f->service_state().timeout());
    EXPECT_EQ(f->service_state().err(), "");
    seen.insert(f->service_state().service_name());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"example", "testprobe"}));
  // Nothing else comes before the answer to the next command.
  auto reply = c.Call(Operation("example", "say", "x", "id-1"));
  // The service is still stopped, so the operation is refused, but a refusal is a reply frame too.
  // The id is enough to show that it answers this command.
  ASSERT_TRUE(reply && reply->has_reply());
  EXPECT_EQ(reply->reply().request_id(), "id-1");
}

TEST_F(LocalServerTest, NodeWithoutServicesSendsOnlyTheHandshake) {
  StartNode({});
  StreamClient c(port_);
  auto first = c.Next();
  ASSERT_TRUE(first && first->has_node_info());
  EXPECT_TRUE(first->node_info().services().empty());
  // An UPDATE_OP without ops is answered with a reply even though no service is loaded, so it can
  // show that no other frame was sent before it.
  auto next = c.Call(OpsCommand("UPDATE_OP", "nothing", {}, "id-1"));
  ASSERT_TRUE(next && next->has_reply()) << "no snapshot frame before the reply";
}

TEST_F(LocalServerTest, CommandsOnTheExampleService) {
  StartNode({"example"});
  auto c = OpenStream();
  // Sends a command and expects a state frame back. It uses EXPECT, as ASSERT cannot be used in a
  // lambda that returns a value, and hands back an empty message when no frame came, so the checks
  // that follow fail without a crash.
  auto state = [&](const tev_local::MessageFromMaster& cmd) {
    auto f = c->Call(cmd);
    EXPECT_TRUE(f && f->has_service_state()) << cmd.tev_command();
    return f ? f->service_state() : tev_local::UpdateServiceStateRequest();
  };
  // The counterpart for commands that are answered with a reply, which must carry the id of the
  // command.
  auto reply = [&](const tev_local::MessageFromMaster& cmd) {
    auto f = c->Call(cmd);
    EXPECT_TRUE(f && f->has_reply()) << cmd.tev_command();
    EXPECT_EQ(f ? f->reply().request_id() : "", cmd.id());
    return f ? f->reply() : tev_local::ReplyNotificationRequest();
  };

  auto started = state(Command("START", "example", "greeting: hi"));
  EXPECT_EQ(started.service_name(), "example");
  EXPECT_EQ(started.state(), static_cast<int>(ServiceState::kRunning));
  EXPECT_EQ(started.err(), "");
  // The text sent with START ends up as the service's configuration file, byte for byte.
  EXPECT_EQ(ReadFile(paths_.config_dir / "example.conf"), "greeting: hi");

  auto said = reply(Operation("example", "say", "hello", "r1"));
  EXPECT_EQ(said.service_response(), "hello");
  EXPECT_EQ(said.service_error(), "");
  EXPECT_EQ(said.framework_err(), "");

  // "tell" answers and reaches this stream, the message subscriber, as a service message; the two
  // frames travel independently, so either may come first.
  bool told = false, heard = false;
  auto f = c->Call(Operation("example", "tell", "hello operator", "r-tell"));
  // Reads exactly two frames: Call gave the first, and after it frame becomes 1, so Next fetches
  // the second. After that frame becomes 2 and no read takes place; a third Next would wait for a
  // frame that nobody sends.
  for (int frame = 0; frame < 2 && f; ++frame, f = frame < 2 ? c->Next() : std::nullopt) {
    if (f->has_reply()) {
      EXPECT_EQ(f->reply().request_id(), "r-tell");
      EXPECT_EQ(f->reply().service_response(), "told");
      told = true;
    } else if (f->has_message()) {
      EXPECT_EQ(f->message().service_name(), "example");
      EXPECT_EQ(f->message().message_type(), "example");
      EXPECT_EQ(f->message().message(), "hello operator");
      heard = true;
    }
  }
  EXPECT_TRUE(told && heard);

  // The ops go from {a, b} to {c, b} when a is replaced, and to {c} when b is deleted.
  EXPECT_EQ(reply(OpsCommand("ADD_OPS", "example", {"a", "b"}, "r2")).service_response(), "added 2");
  EXPECT_EQ(reply(OpsCommand("UPDATE_OP", "example", {"c", "ignored"}, "r3", "a")).service_response(), "updated");
  EXPECT_EQ(reply(OpsCommand("DELETE_OPS", "example", {"b"}, "r4")).service_error(), "");
  auto ops = node_->FindService("example")->ConfigOpParams();
  EXPECT_EQ(ops, std::vector<std::string>{"c"}) << "UPDATE_OP replaced a by c using only the first op";

  for (const char* word : {"RESET", "UPDATE"}) {
    // Both words act on the running service: it stays running, and its configuration file is
    // overwritten, first with "v: RESET", then with "v: UPDATE".
    auto s = state(Command(word, "example", std::string("v: ") + word));
    EXPECT_EQ(s.state(), static_cast<int>(ServiceState::kRunning)) << word;
    EXPECT_EQ(s.err(), "") << word;
    EXPECT_EQ(ReadFile(paths_.config_dir / "example.conf"), std::string("v: ") + word);
  }
  auto stopped = state(Command("STOP", "example"));
  EXPECT_EQ(stopped.state(), static_cast<int>(ServiceState::kStopped));
  // The frame tells what the client was told; this asks the node itself.
  EXPECT_EQ(StateOf("example"), ServiceState::kStopped);
}

TEST_F(LocalServerTest, BadInputGetsItsAnswerAndTheStreamGoesOn) {
  StartNode({"example"});
  auto c = OpenStream();
  // One row per refused command. The flag selects which fields count: state applies to state
  // frames, frameworkErr to replies, and errContains to both.
  struct Case {
    const char* name;
    tev_local::MessageFromMaster cmd;
    bool stateFrame;
    std::int64_t state;             // state frames
    const char* errContains;        // state err or reply service_error
    const char* frameworkErr;       // replies
  };
  const std::int64_t stopped = static_cast<int>(ServiceState::kStopped);
  const std::int64_t error = static_cast<int>(ServiceState::kError);
  // The rows share one stream, so a command that broke it would make the next row fail. None of
  // them starts the example service, which the check after the loop relies on.
  const Case cases[] = {
      {"start of a service that is not loaded", Command("START", "missing", "x"), true, error, "shared.service.not_found", ""},
      {"start with an empty name", Command("START", "", "x"), true, error, "shared.service.not_found", ""},
      {"stop of a stopped service keeps its state", Command("STOP", "example"), true, stopped, "shared.service.state_not_allowed", ""},
      {"reset of a service that is not loaded", Command("RESET", "missing", "x"), true, error, "shared.service.not_found", ""},
      {"operation on a stopped service", Operation("example", "say", "x", "q1"), false, 0, "shared.service.state_not_allowed", ""},
      {"operation on a service that is not loaded", Operation("missing", "say", "x", "q2"), false, 0, "shared.service.not_found", ""},
      {"add ops to a service that is not loaded", OpsCommand("ADD_OPS", "missing", {"a"}, "q3"), false, 0, "shared.service.not_found", ""},
      {"update op without config ops", OpsCommand("UPDATE_OP", "example", {}, "q4", "old"), false, 0, "", "missing config op"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = c->Call(tc.cmd);
    ASSERT_TRUE(f.has_value());
    // Lifecycle words are answered with a state frame even when they are refused, while operations
    // and op changes are answered with a reply.
    if (tc.stateFrame) {
      ASSERT_TRUE(f->has_service_state());
      EXPECT_EQ(f->service_state().service_name(), tc.cmd.service_name());
      EXPECT_EQ(f->service_state().state(), tc.state);
      EXPECT_NE(f->service_state().err().find(tc.errContains), std::string::npos) << f->service_state().err();
    } else {
      ASSERT_TRUE(f->has_reply());
      EXPECT_EQ(f->reply().request_id(), tc.cmd.id());
      // Compared in full, so a refusal by the service must leave this field empty. The row without
      // config ops is the reverse case: its text is here and service_error is empty.
      EXPECT_EQ(f->reply().framework_err(), tc.frameworkErr);
      EXPECT_EQ(f->reply().service_response(), "");
      // An empty expectation means that the field must be empty. Searching for an empty string
      // succeeds in any text, so find would prove nothing here.
      if (*tc.errContains == '\0') {
        EXPECT_EQ(f->reply().service_error(), "");
      } else {
        EXPECT_NE(f->reply().service_error().find(tc.errContains), std::string::npos) << f->reply().service_error();
      }
    }
  }
  EXPECT_EQ(StateOf("example"), ServiceState::kStopped) << "refused commands change nothing";
}

TEST_F(LocalServerTest, UnknownWordsAndCheckProduceNoFrame) {
  StartNode({"example"});
  auto c = OpenStream();
  // Command words are case-sensitive: "start" is an unknown word and must not start the service.
  ASSERT_TRUE(c->Send(Command("start", "example", "x")));
  ASSERT_TRUE(c->Send(Command("CHECK", "example")));
  // The loop below waits for this text, so the unknown word has been dealt with before the next
  // command goes out.
  const std::string warning = "standalone server: unknown command \"start\" for service example";
  while (DefaultLog("rlog").find(warning) == std::string::npos) std::this_thread::sleep_for(10ms);
  // Call takes the next frame on the stream. Had either of the two commands produced one, it would
  // turn up here in place of the reply.
  auto f = c->Call(Operation("example", "say", "x", "after"));
  ASSERT_TRUE(f && f->has_reply());
  EXPECT_EQ(f->reply().request_id(), "after");
  EXPECT_EQ(StateOf("example"), ServiceState::kStopped);
}

TEST_F(LocalServerTest, StatePushesGoToTheNewestStreamOnly) {
  StartNode({"example"});
  auto older = OpenStream();
  auto newer = OpenStream();

  // A lifecycle report (here: loading another service) reaches the newest stream.
  fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "testprobe.so", paths_.services_dir / "testprobe.so");
  node_->loadService("testprobe", 10s, false, true);
  auto pushed = newer->Next();
  ASSERT_TRUE(pushed && pushed->has_service_state());
  EXPECT_EQ(pushed->service_state().service_name(), "testprobe");

  // The older stream still gets its own results, and no pushes.
  auto own = older->Call(Command("START", "example", "c"));
  ASSERT_TRUE(own && own->has_service_state());
  EXPECT_EQ(own->service_state().service_name(), "example");
  EXPECT_EQ(own->service_state().state(), static_cast<int>(ServiceState::kRunning));
  auto next = older->Call(Operation("example", "say", "x", "o1"));
  ASSERT_TRUE(next && next->has_reply()) << "no pushed frame on the older stream";

  // When the newest stream ends, the older one does not get the slot back.
  EXPECT_EQ(newer->Close().error_code(), grpc::StatusCode::UNKNOWN);
  node_->unloadServiceAndConfig("testprobe");
  node_->loadService("testprobe", 10s, false, true);
  next = older->Call(Operation("example", "say", "y", "o2"));
  ASSERT_TRUE(next && next->has_reply()) << "still no pushed frame on the older stream";
  EXPECT_EQ(next->reply().request_id(), "o2");
}

// A tool's one-shot stream takes neither the state-push slot nor the messages: the long-lived
// stream opened before it keeps both while it runs and after it ends.
TEST_F(LocalServerTest, OneShotStreamsLeaveStatePushesToTheSubscriber) {
  StartNode({"example"});
  auto follower = OpenStream();
  auto oneShot = std::make_unique<StreamClient>(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()),
      std::chrono::seconds(60),
      std::vector<std::pair<std::string, std::string>>{{std::string(kMessagesMetadataKey), std::string(kMessagesMetadataOff)}});
  oneShot->Open(node_->GetServiceMap().size());

  fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "testprobe.so", paths_.services_dir / "testprobe.so");
  node_->loadService("testprobe", 10s, false, true);
  auto pushed = follower->Next();
  ASSERT_TRUE(pushed && pushed->has_service_state());
  EXPECT_EQ(pushed->service_state().service_name(), "testprobe");
  // The one-shot stream's next frame is its own answer, not the push.
  auto own = oneShot->Call(Operation("example", "say", "x", "o1"));
  ASSERT_TRUE(own && own->has_reply()) << "a pushed frame reached the one-shot stream";
  EXPECT_EQ(own->reply().request_id(), "o1");

  EXPECT_EQ(oneShot->Close().error_code(), grpc::StatusCode::UNKNOWN);
  node_->unloadServiceAndConfig("testprobe");
  node_->loadService("testprobe", 10s, false, true);
  pushed = follower->Next();
  ASSERT_TRUE(pushed && pushed->has_service_state()) << "the follower lost the slot when the one-shot stream ended";
  EXPECT_EQ(pushed->service_state().service_name(), "testprobe");
}

TEST_F(LocalServerTest, ServiceMessagesGoToTheNewestSubscriberOldestFirst) {
  StartNode({"example"});
  // Buffered before anyone subscribes; sent the way a plugin sends them.
  tev::node::serviceApiForService api("example", node_);
  for (const char* m : {"m1", "m2"}) ASSERT_TRUE(api.SendMessageToController("note", m).ok());

  auto first = OpenStream();
  for (const char* m : {"m1", "m2"}) {
    auto f = first->Next();
    ASSERT_TRUE(f && f->has_message());
    EXPECT_EQ(f->message().service_name(), "example");
    EXPECT_EQ(f->message().message_type(), "note");
    EXPECT_EQ(f->message().message(), m);
  }

  auto second = OpenStream();
  // The second stream subscribes right after its snapshot; until then messages may still reach the
  // first, and one sent just before the switch may reach the first after a later reply. So the
  // second stream is read on a thread of its own, and probes go on until one reaches it.
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<tev_local::MessageFromSlave> onSecond;
  bool secondEnded = false;
  std::thread reader([&] {
    for (auto f = second->Next(); f; f = second->Next()) {
      std::lock_guard lock(mu);
      onSecond.push_back(*f);
      arrived.notify_all();
    }
    std::lock_guard lock(mu);
    secondEnded = true;
    arrived.notify_all();
  });
  struct StopReader {
    StreamClient& stream;
    std::thread& reader;
    ~StopReader() {
      stream.context().TryCancel();
      reader.join();
    }
  } stopReader{*second, reader};
  // The next message on the second stream; nothing once the stream ended (its deadline included).
  auto nextOnSecond = [&]() -> std::optional<std::string> {
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return !onSecond.empty() || secondEnded; });
    if (onSecond.empty()) return std::nullopt;
    auto f = std::move(onSecond.front());
    onSecond.pop_front();
    if (!f.has_message()) return "not a message: " + f.DebugString();
    return f.message().message();
  };
  auto secondHasOne = [&] {
    std::lock_guard lock(mu);
    return !onSecond.empty();
  };

  std::set<int> seenOnFirst;
  int sent = 0;
  for (; !secondHasOne(); ++sent) {
    ASSERT_LT(sent, 100000) << "no message ever reached the newer subscriber";
    ASSERT_TRUE(node_->SendMessage("example", "probe", std::to_string(sent)).has_value());
    ASSERT_TRUE(first->Send(Operation("example", "say", "x", "flush" + std::to_string(sent))));
    for (auto f = first->Next(); f && !f->has_reply(); f = first->Next()) {
      if (f->has_message()) seenOnFirst.insert(std::stoi(f->message().message()));
    }
  }
  // Oldest first, each to one subscriber: the second stream's first message is newer than all
  // the first stream got, and every later probe follows it there in order.
  auto head = nextOnSecond();
  ASSERT_TRUE(head.has_value());
  const int switchedAt = std::stoi(*head);
  for (int k : seenOnFirst) EXPECT_LT(k, switchedAt);
  ASSERT_TRUE(node_->SendMessage("example", "note", "m3").has_value());
  for (int k = switchedAt + 1; k < sent; ++k) EXPECT_EQ(nextOnSecond(), std::to_string(k));
  EXPECT_EQ(nextOnSecond(), "m3");
  // The replaced subscriber gets nothing sent after the switch.
  ASSERT_TRUE(first->Send(Operation("example", "say", "x", "r")));
  auto f = first->Next();
  for (; f && !f->has_reply(); f = first->Next()) {
    ASSERT_TRUE(f->has_message());
    EXPECT_LT(std::stoi(f->message().message()), switchedAt) << "a message sent after the switch reached the old stream";
  }
  ASSERT_TRUE(f && f->has_reply());
}

TEST_F(LocalServerTest, ClusterNodeRefusesMessagesWithoutAControllerSession) {
  conf_->General.Mode = "cluster";
  struct NoController final : tev::node::ControllerClient {
    void UpdateServiceState(const std::string&, const std::string&, tev::service::ServiceState, bool,
                            const std::string&, std::chrono::nanoseconds) override {}
    Result<void> SendMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                             std::chrono::nanoseconds) override {
      return Fail("never called without a session");
    }
    void ReplyNotification(const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, std::chrono::nanoseconds) override {}
  };
  NoController client;
  auto node = tev::node::TEVNode::Init(conf_, paths_, nullptr);
  ASSERT_TRUE(node.has_value());
  // Lent, as a session lends its client, but no session is connected.
  (*node)->LendControllerClient(std::make_shared<tev::node::ControllerLoan>(client));
  node_ = *node;
  auto sent = node_->SendMessage("example", "note", "m");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Code, "tev.node.connect_failed");
  EXPECT_EQ(sent.error().Reason, "tev node cannot reach tev controller");
  auto wrapped = tev::node::serviceApiForService("example", node_).SendMessageToController("note", "m");
  EXPECT_NE(wrapped.message().find("shared.system.internal"), std::string::npos) << wrapped.message();
}

TEST_F(LocalServerTest, NormalEndOfStreamIsReportedAsAStructuredError) {
  StartNode({"example"});
  auto c = OpenStream();
  auto status = c->Close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(status.error_message().find("\"code\":\"shared.system.internal\""), std::string::npos) << status.error_message();
  EXPECT_NE(status.error_message().find("\"reason\":\"EOF\""), std::string::npos) << status.error_message();
  // The call log line on the API log names the peer (this process's user) and carries the same JSON.
  const std::string line = "[nodeCli] /tev_local.ServiceNode/Stream from uid " + std::to_string(::geteuid()) +
                           " (127.0.0.1:";
  std::string api;
  while ((api = DefaultLog("alog")).find(status.error_message()) == std::string::npos) std::this_thread::sleep_for(10ms);
  const auto at = api.find(line);
  ASSERT_NE(at, std::string::npos) << api;
  EXPECT_NE(api.find(") -> Unknown (", at), std::string::npos) << api;
}

TEST_F(LocalServerTest, OversizedFrameIsRefusedAndOtherStreamsGoOn) {
  ServerTransportSettings settings;
  // The limit lies between the two payloads used here: 8192 bytes are refused, while 1000 bytes
  // and their framing fit.
  settings.MaxRecvMsgSize = 4096;
  StartNode({"example"}, settings);
  auto big = OpenStream();
  // The result is ignored because a write can be accepted locally before the node refuses the
  // frame; the final status is what counts.
  big->Send(Operation("example", "say", std::string(8192, 'x'), "big"));
  // Reads until the stream has ended, whatever frames come before that.
  while (big->Next()) {
  }
  EXPECT_EQ(big->Close().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  auto other = OpenStream();
  // "say" gives its text back only from a running service, so it is started first.
  ASSERT_TRUE(other->Call(Command("START", "example", "c")).has_value());
  auto f = other->Call(Operation("example", "say", std::string(1000, 'y'), "ok"));
  ASSERT_TRUE(f && f->has_reply());
  EXPECT_EQ(f->reply().service_response(), std::string(1000, 'y'));
}

TEST_F(LocalServerTest, StreamClosedDuringACommandLeavesTheNodeWorking) {
  StartNode({"testslowstart"});
  {
    StreamClient c(port_);
    // One plugin is loaded, so there is one snapshot frame to read.
    c.Open(1);
    ASSERT_TRUE(c.Send(Command("START", "testslowstart", "c")));
    // Close the stream only once the plugin's start is running (the probe counts its sleeping
    // calls): a frame cancelled in flight never arrives.
    ASSERT_TRUE(WaitForBusyProbe("testslowstart"));
    c.context().TryCancel();
  }
  // The start runs to completion (its frame is lost; reading the state waits for it); the node
  // then serves new streams.
  EXPECT_NE(StateOf("testslowstart"), ServiceState::kStopped);
  // A new stream gets its full handshake and snapshot, which shows that the cancelled one left
  // nothing blocked.
  auto c = OpenStream();
  auto f = c->Call(Command("STOP", "testslowstart"));
  ASSERT_TRUE(f && f->has_service_state());
  EXPECT_EQ(f->service_state().service_name(), "testslowstart");
}

TEST_F(LocalServerTest, AClientThatNeverReadsBlocksNeitherTheNodeNorOtherStreams) {
  StartNode({"example"});
  // Opened before the stuck stream, so that the stuck one is the newest and thus the target of
  // state pushes.
  auto other = OpenStream();
  ASSERT_TRUE(other->Call(Command("START", "example", "c")).has_value());

  // The newest stream: it sends large operations and never reads their replies.
  StreamClient stuck(port_);
  // 64 operations of 256 KiB add up to 16 MiB. As "say" returns its text, about as much waits to
  // be sent back to a client that does not read even its handshake.
  const std::string payload(256 * 1024, 'z');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(stuck.Send(Operation("example", "say", payload, "s" + std::to_string(i))));

  // State pushes to it must not hold up lifecycle calls, and other streams are served.
  fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / "testprobe.so", paths_.services_dir / "testprobe.so");
  // Runs on the test's thread: if the push waited for the stuck client, this call would not
  // return.
  node_->loadService("testprobe", 10s, false, true);
  auto f = other->Call(Operation("example", "say", "still here", "o1"));
  ASSERT_TRUE(f && f->has_reply());
  EXPECT_EQ(f->reply().service_response(), "still here");
  // Ends the stream without reading the replies that are still waiting.
  stuck.context().TryCancel();
}

// A client that sends commands and reads nothing: the node takes a bounded number of them and then
// stops reading, so the client's writes block (flow control) instead of the node starting a
// thread per command; once the client reads, every command is answered.
TEST_F(LocalServerTest, AClientThatSendsWithoutReadingIsHeldBackAndLosesNothing) {
  ServerTransportSettings settings;
  // A receive window of 65536 bytes has room for at most 16 payloads of 4096 bytes, so the
  // client's writes block soon after the node stops reading.
  settings.InitialWindowSize = 65536;
  settings.InitialConnWindowSize = 65536;
  StartNode({"testprobe"}, settings);
  // The client's receive window stays small too: the node's writes block soon.
  grpc::ChannelArguments args;
  // Bandwidth probing would let gRPC enlarge the client's window while the test runs, and the node
  // could then send more before it blocks.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  StreamClient c(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args), 120s);
  c.Open(1);
  auto started = c.Call(Command("START", "testprobe", "c"));
  ASSERT_TRUE(started && started->has_service_state());
  ASSERT_EQ(started->service_state().state(), static_cast<std::int64_t>(ServiceState::kRunning));

  // Taken after a first command has been answered, so the threads that serve this stream are
  // already in the count.
  const long threadsBefore = ThreadCount();
  constexpr int kCommands = 1000;
  const std::string payload(4096, 'e');
  // Shared by the writer, which counts up, and the test's thread, which watches for progress.
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < kCommands; ++i) {
      // A failed write ends the thread early; the count then stays below kCommands, which the
      // check after the join reports.
      if (!c.Send(Operation("testprobe", "echo", payload, "op-" + std::to_string(i)))) return;
      ++written;
    }
  });
  // Until every command is written or the writer made no progress for two seconds.
  int last = -1;
  // last starts at -1, so the first pass counts as progress even if nothing has been written, and
  // the two seconds start anew there.
  auto lastProgress = std::chrono::steady_clock::now();
  while (written < kCommands && std::chrono::steady_clock::now() - lastProgress < 2s) {
    std::this_thread::sleep_for(20ms);
    if (written != last) {
      last = written;
      lastProgress = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LT(written, kCommands) << "the node read every command of a client that reads nothing";
  // One thread for each command in flight is allowed. The other 64 leave room for threads that do
  // not run commands, such as the writer above.
  EXPECT_LE(ThreadCount() - threadsBefore, static_cast<long>(Server::kMaxCommandsInFlight) + 64);

  // Other streams are served meanwhile.
  auto other = OpenStream();
  // Answered while the first client is still held back, so the bound applies per stream and not to
  // the whole server.
  auto f = other->Call(Operation("testprobe", "echo", "still here", "other"));
  ASSERT_TRUE(f && f->has_reply());
  EXPECT_EQ(f->reply().service_response(), "still here");

  // Commands run in parallel and their replies may come in any order, so they are told apart by
  // id; an id that came twice would count once.
  std::set<std::string> answered;
  while (answered.size() < kCommands) {
    // Reading makes room for the node's replies, which lets it take more commands and so sets the
    // blocked writer going again. gRPC allows one thread to read a stream while another writes to
    // it.
    auto frame = c.Next();
    ASSERT_TRUE(frame.has_value()) << answered.size() << " of " << kCommands << " answered";
    // Frames of other kinds may lie between the replies and do not count.
    if (!frame->has_reply()) continue;
    EXPECT_EQ(frame->reply().service_response(), payload);
    answered.insert(frame->reply().request_id());
  }
  // The ids of all 1000 commands have been seen by now, so the writer has nothing left to send and
  // the join cannot block for long.
  writer.join();
  EXPECT_EQ(written, kCommands);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCommands));
}

// A command stuck in a plugin call that never returns: shutdown stops taking commands, gives the
// running ones the service time limit and goes on; unloading leaves the busy service as it is.
TEST_F(LocalServerTest, ShutdownAndUnloadDoNotWaitForAPluginCallThatNeverReturns) {
  conf_->Service.Timeout = 1s;
  StartNode({"testhangop"});
  auto release = ProbeFunction<void()>("testhangop", "TEVProbeRelease");
  ASSERT_NE(release, nullptr);
  auto c = OpenStream();
  ASSERT_TRUE(c->Call(Command("START", "testhangop", "c")).has_value());
  ASSERT_TRUE(c->Send(Operation("testhangop", "echo", "never answered", "stuck")));
  ASSERT_TRUE(WaitForBusyProbe("testhangop"));

  auto stopped = std::async(std::launch::async, [&] {
    server_->Shutdown();
    node_->UnloadServices();
  });
  const bool ended = stopped.wait_for(60s) == std::future_status::ready;
  release();  // lets a hanging shutdown end too, so the test reports instead of hanging
  stopped.wait();
  EXPECT_TRUE(ended) << "shutdown waited for the stuck plugin call";
  const std::string rlog = DefaultLog("rlog");
  EXPECT_NE(rlog.find("standalone server: commands still running after 1s, left behind"), std::string::npos);
  EXPECT_NE(rlog.find("service testhangop still busy in a plugin call after 1s, left as it is"), std::string::npos);

  // The released operation ends; the plugin was neither stopped nor finished under it.
  auto* busy = ProbeFunction<int()>("testhangop", "TEVProbeBusy");
  ASSERT_NE(busy, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (busy() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto calls = LocalReplyOf("testhangop", node_->OperateService("testhangop", "calls", ""), kOperateFailed);
  ASSERT_TRUE(calls.has_value()) << calls.error().message();
  EXPECT_EQ(*calls, "Init\nStart(c)\nApplyServiceOps(echo,never answered)\n");
}

// A command held in the plugin: later commands of the same stream are still read and answered,
// whether the held one came after another command (carried out by the thread that read it) or was
// the stream's first (which the stream's handler passes on). The second stream's held command
// waits for the service behind the first; it holds back its stream's later commands no more.
TEST_F(LocalServerTest, ACommandHeldInThePluginHoldsBackNoLaterOne) {
  conf_->Service.Timeout = 120s;
  StartNode({"testhangop"});
  auto release = ProbeFunction<void()>("testhangop", "TEVProbeRelease");
  ASSERT_NE(release, nullptr);
  ReleaseAtEnd releaseAtEnd{release};
  // State pushes of the start may come in between.
  auto nextReply = [](StreamClient& c) {
    for (auto f = c.Next(); f; f = c.Next()) {
      if (f->has_reply()) return std::optional(f->reply());
    }
    return std::optional<tev_local::ReplyNotificationRequest>();
  };
  // The node runs one command per service at a time: the later ones ask nothing of it.
  auto expectLaterAnswered = [&](StreamClient& c, const std::string& prefix) {
    for (int i = 0; i < 3; ++i) {
      const std::string id = prefix + "later-" + std::to_string(i);
      ASSERT_TRUE(c.Send(Command("UPDATE_OP", "testhangop", "", id)));
      auto later = nextReply(c);
      ASSERT_TRUE(later);
      EXPECT_EQ(later->request_id(), id) << "answered while the first is held";
      EXPECT_EQ(later->framework_err(), "missing config op");
    }
  };

  // Both open before the service is busy: a handshake reads every service's state.
  auto c = OpenStream();
  auto first = OpenStream();
  ASSERT_TRUE(c->Call(Command("START", "testhangop", "c")).has_value());
  ASSERT_TRUE(c->Send(Operation("testhangop", "echo", "held", "held-id")));
  ASSERT_TRUE(WaitForBusyProbe("testhangop"));
  expectLaterAnswered(*c, "");

  ASSERT_TRUE(first->Send(Operation("testhangop", "echo", "held first", "first-id")));
  expectLaterAnswered(*first, "first-");

  release();
  auto held = nextReply(*c);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request_id(), "held-id");
  EXPECT_EQ(held->service_response(), "held");
  held = nextReply(*first);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request_id(), "first-id");
  EXPECT_EQ(held->service_response(), "held first");
}

// A command held on the stream's reader while no thread can be had to read on: the watch asks
// again on later ticks. Later commands are read as soon as a thread comes, or else by the reader
// itself once the held command ends; either way each command is answered exactly once.
class HeldOnTheReaderTest : public LocalServerTest {
 protected:
  void Run(bool threadComes) {
    conf_->Service.Timeout = 120s;
    GatedThreads threads;
    StartNode({"testhangop"}, {}, threads.Start());
    auto release = ProbeFunction<void()>("testhangop", "TEVProbeRelease");
    ASSERT_NE(release, nullptr);
    ReleaseAtEnd releaseAtEnd{release};
    std::map<std::string, std::string> answers;  // request id to its answer
    int repeated = 0;
    auto note = [&](const tev_local::MessageFromSlave& f) {
      if (!f.has_reply()) return;
      const std::string text = f.reply().service_response() + f.reply().framework_err();
      if (!answers.emplace(f.reply().request_id(), text).second) ++repeated;
    };
    auto awaitAnswer = [&](StreamClient& c, const std::string& id) {
      while (!answers.contains(id)) {
        auto f = c.Next();
        if (!f) return false;
        note(*f);
      }
      return true;
    };

    auto c = OpenStream();
    ASSERT_TRUE(c->Call(Command("START", "testhangop", "c")).has_value());
    // Only the reader's task is left, so the next command is carried out by the reader.
    threads.WaitRunning(1);
    threads.Shut(true);
    ASSERT_TRUE(c->Send(Operation("testhangop", "echo", "held", "held")));
    const int refused = threads.WaitRefused(1);  // asked for a thread while held on the reader
    for (const char* id : {"later-0", "later-1"}) ASSERT_TRUE(c->Send(Command("UPDATE_OP", "testhangop", "", id)));
    threads.WaitRefused(refused + 2);  // asked again on later ticks

    if (threadComes) {
      threads.Shut(false);
      ASSERT_TRUE(awaitAnswer(*c, "later-1"));  // while "held" is still held
      EXPECT_FALSE(answers.contains("held"));
      release();
    } else {
      release();
      ASSERT_TRUE(awaitAnswer(*c, "later-1"));
    }
    ASSERT_TRUE(awaitAnswer(*c, "held"));
    ASSERT_TRUE(c->Send(Command("UPDATE_OP", "testhangop", "", "after")));
    ASSERT_TRUE(awaitAnswer(*c, "after"));
    c->Close(note);
    threads.WaitRunning(0);
    EXPECT_EQ(answers, (std::map<std::string, std::string>{{"after", "missing config op"},
                                                          {"held", "held"},
                                                          {"later-0", "missing config op"},
                                                          {"later-1", "missing config op"}}));
    EXPECT_EQ(repeated, 0);
  }
};

TEST_F(HeldOnTheReaderTest, AThreadComesWhileTheCommandIsHeld) { Run(true); }
TEST_F(HeldOnTheReaderTest, NoThreadComes) { Run(false); }

// An idle stream costs the node one thread (the call's own), not one more for its state pushes.
TEST_F(LocalServerTest, IdleStreamsCostOneThreadEach) {
  constexpr int kStreams = 40;
  conf_->Cli.MaxStreams = conf_->Cli.MaxStreamsPerPeer = 2 * kStreams;
  StartNode({"example"});
  std::vector<std::unique_ptr<StreamClient>> streams;
  streams.push_back(OpenStream());  // the first connection's own threads are not the streams'
  const long before = ThreadCount();
  for (int i = 0; i < kStreams; ++i) streams.push_back(OpenStream());
  const long added = ThreadCount() - before;
  EXPECT_GE(added, kStreams) << "each open stream is served by its own call thread";
  EXPECT_LT(added, kStreams + kStreams / 2) << "no further thread per idle stream";
}

TEST_F(LocalServerTest, StreamsTheirClientEndsAreNoErrors) {
  StartNode({"example"});
  // Only what this test adds to the process's logs counts.
  const std::size_t apiFrom = DefaultLog("alog").size(), runtimeFrom = DefaultLog("rlog").size();
  auto closed = OpenStream();
  const auto status = closed->Close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);  // the status on the wire stays
  auto cancelled = OpenStream();
  cancelled->context().TryCancel();
  cancelled.reset();

  const std::string line = ") -> Unknown (";
  std::string api;
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = api.find(text); at != std::string::npos; at = api.find(text, at + 1)) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count(line) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    api = DefaultLog("alog").substr(apiFrom);
  }
  ASSERT_EQ(count(line), 2u) << api;
  EXPECT_EQ(count("[INFO ]"), 2u) << api;
  EXPECT_EQ(api.find("[ERROR]"), std::string::npos) << api;
  EXPECT_NE(api.find("\"reason\":\"EOF\""), std::string::npos) << api;
  EXPECT_NE(api.find("context canceled"), std::string::npos) << api;
  const std::string rlog = DefaultLog("rlog").substr(runtimeFrom);
  EXPECT_EQ(rlog.find("[ERROR]"), std::string::npos) << rlog;
}

// The standard reflection service lists the node's service. The request is encoded by hand
// (field 7, list_services) and the answer decoded with the reflection descriptors that the server
// side linked in.
TEST_F(LocalServerTest, ReflectionListsTheServiceNode) {
  StartNode({});
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  // The generic stub sends and receives raw bytes, so the test needs no generated client for the
  // reflection service.
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Bounds the waits on the queue below: once it passes, a pending operation completes with ok
  // false and the test fails.
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  auto call = stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  // Each operation is awaited before the next one starts, so the tags need not be compared.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  // Field 7 with a length-delimited value has the key 7 * 8 + 2 = 58, which is 0x3a. Then come the
  // length 1 and the value "*", three bytes in all.
  const std::string request("\x3a\x01*", 3);
  grpc::Slice slice(request);
  grpc::ByteBuffer out(&slice, 1);
  call->Write(out, reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  grpc::ByteBuffer in;
  call->Read(&in, reinterpret_cast<void*>(3));
  ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(in.Dump(&slices).ok());
  // A message may arrive in several slices, so they are joined before parsing.
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());

  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "grpc.reflection.v1alpha.ServerReflectionResponse");
  ASSERT_NE(desc, nullptr);
  // The factory owns the prototype and must outlive messages made from it; declared first, it is
  // destroyed after msg.
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> msg(factory.GetPrototype(desc)->New());
  ASSERT_TRUE(msg->ParseFromString(bytes));
  EXPECT_NE(msg->DebugString().find("tev_local.ServiceNode"), std::string::npos) << msg->DebugString();

  ctx.TryCancel();
  call->Finish(nullptr, reinterpret_cast<void*>(4));
  // A completion queue has to be shut down and then drained before it is destroyed, and no
  // operation may be started on it after this.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(LocalServerTest, ListenFailureIsReported) {
  StartNode({});
  Server second(*node_, ServerTransportSettings{});
  // The port is held by the fixture's server, which is still listening.
  auto r = second.Listen("127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(r.error().message().rfind("failed to listen: ", 0), 0u) << r.error().message();
}

// The resolver would take these modulo 65536 and listen on another port.
TEST_F(LocalServerTest, PortOutOfRangeIsAListenFailure) {
  StartNode({});
  // Modulo 65536 these would become 57599, 0 and 65535: two ordinary ports and one that means any
  // free port. 65536 is also the smallest number above the valid range.
  for (const char* port : {"99999999", "65536", "-1"}) {
    SCOPED_TRACE(port);
    Server other(*node_, ServerTransportSettings{});
    auto r = other.Listen(std::string("127.0.0.1:") + port);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string("failed to listen: listen tcp: address ") + port + ": invalid port");
    // A failed Listen leaves the port at 0, so a caller cannot take it for a bound one.
    EXPECT_EQ(other.Port(), 0);
  }
}

TEST_F(LocalServerTest, PortZeroLogsThePortBound) {
  StartNode({});  // listens on 127.0.0.1:0
  ASSERT_GT(port_, 0);
  // The configured 0 does not tell where the server can be reached, so the line has to name the
  // bound port next to it.
  const std::string line = "local server listening on port " + std::to_string(port_) + " (127.0.0.1:0 configured)";
  EXPECT_NE(DefaultLog("rlog").find(line), std::string::npos);
}

// Streams over the bounds are refused with RESOURCE_EXHAUSTED before their handshake; the streams
// that are open keep working, a place given back is taken again, and the gauge counts only the
// streams really open.
TEST_F(LocalServerTest, StreamsBeyondTheBoundsAreRefused) {
  conf_->Cli.MaxStreams = 3;
  conf_->Cli.MaxStreamsPerPeer = 2;
  StartNode({"example"});
  auto a = OpenStream();
  auto b = OpenStream();
  StreamClient refused(port_);
  EXPECT_FALSE(refused.Next().has_value()) << "no handshake for a refused stream";
  const auto status = refused.Close();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_EQ(status.error_message(), "too many local streams: 2 open for uid " + std::to_string(::geteuid()));
  EXPECT_EQ(node_->Stats(5s)->localStreams, 2);
  auto check = a->Call(Operation("example", "say", "hi", "r1"));
  EXPECT_TRUE(check && check->has_reply()) << "an open stream keeps working";

  b->Close();
  // The closed stream's place is free once its handler has returned.
  std::unique_ptr<StreamClient> again;
  for (int i = 0; i < 500; ++i) {
    again = std::make_unique<StreamClient>(port_);
    if (auto first = again->Next(); first && first->has_node_info()) break;
    again.reset();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(again) << "the place of the closed stream was never given back";
  EXPECT_EQ(node_->Stats(5s)->localStreams, 2);
}

TEST(StreamLimitsTest, BoundsCountPerPeerAndOverall) {
  StreamLimits limits(3, 2);
  auto a1 = limits.Acquire("uid 1", "uid 1");
  auto a2 = limits.Acquire("uid 1", "uid 1");
  ASSERT_TRUE(a1 && a2);
  auto a3 = limits.Acquire("uid 1", "uid 1");
  ASSERT_FALSE(a3);
  EXPECT_EQ(a3.error().message(), "too many local streams: 2 open for uid 1");
  auto b1 = limits.Acquire("uid 2", "uid 2");
  ASSERT_TRUE(b1);
  auto b2 = limits.Acquire("uid 2", "uid 2");
  ASSERT_FALSE(b2);
  EXPECT_EQ(b2.error().message(), "too many local streams: 3 open");
  EXPECT_EQ(limits.open(), 3u);
  { auto gone = std::move(*a1); }
  EXPECT_EQ(limits.open(), 2u);
  EXPECT_TRUE(limits.Acquire("uid 2", "uid 2")) << "a place given back is free for anyone";
  EXPECT_EQ(limits.open(), 2u) << "the slot of a discarded result is given back at once";
}

// A flood of refused streams is one warning per kWarnEvery, not one line per stream.
TEST(StreamLimitsTest, RefusalsAreWarnedAtMostOncePerInterval) {
  StreamLimits limits(1, 1);
  auto held = limits.Acquire("uid 7", "uid 7 pid 70");
  ASSERT_TRUE(held);
  const std::size_t from = DefaultLog("rlog").size();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(limits.Acquire("uid 7", "uid 7 pid 70"));
  const std::string rlog = DefaultLog("rlog").substr(from);
  const std::string warning = "standalone server: stream from uid 7 pid 70 refused: too many local streams: 1 open";
  std::size_t n = 0;
  for (auto at = rlog.find(warning); at != std::string::npos; at = rlog.find(warning, at + 1)) ++n;
  // The loop takes far less than kWarnEvery; a stalled machine may see a second warning.
  EXPECT_GE(n, 1u) << rlog;
  EXPECT_LE(n, 2u) << rlog;
}

// Who is behind a connection, as the kernel tells it: the owner of a loopback TCP peer's socket,
// the credentials of a Unix socket peer.
TEST(PeerTest, IdentifiesLocalPeers) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  // Both kinds of client socket: plain IPv4, and IPv6 connected to a v4-mapped address (as gRPC
  // clients do).
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "AF_INET client" : "AF_INET6 client");
    const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = addr.sin_port;
      mapped.sin6_addr.s6_addr[10] = 0xff;
      mapped.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(mapped.sin6_addr.s6_addr + 12, &addr.sin_addr, 4);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
    }
    const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const PeerIdentity peer = IdentifyPeer(accepted);
    EXPECT_EQ(peer.kind, PeerIdentity::Kind::kLocalTcp);
    ASSERT_TRUE(peer.uid.has_value());
    EXPECT_EQ(*peer.uid, ::geteuid());
    EXPECT_TRUE(peer.address.starts_with("127.0.0.1:")) << peer.address;
    EXPECT_EQ(peer.LimitKey(), "uid " + std::to_string(::geteuid()));
    ::close(accepted);
    ::close(client);
  }
  ::close(server);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const PeerIdentity unixPeer = IdentifyPeer(pair[0]);
  EXPECT_EQ(unixPeer.kind, PeerIdentity::Kind::kUnix);
  EXPECT_EQ(unixPeer.uid, ::geteuid());
  EXPECT_EQ(unixPeer.pid, ::getpid());
  EXPECT_EQ(unixPeer.Describe(), "uid " + std::to_string(::geteuid()) + " pid " + std::to_string(::getpid()));
  ::close(pair[0]);
  ::close(pair[1]);

  EXPECT_TRUE(IsLocalAddress("127.0.0.1"));
  EXPECT_TRUE(IsLocalAddress("127.5.6.7"));
  EXPECT_TRUE(IsLocalAddress("::1"));
  EXPECT_FALSE(IsLocalAddress("192.0.2.1")) << "TEST-NET-1 is nobody's own address";
  EXPECT_FALSE(IsLocalAddress("not an address"));
}

TEST(PeerTest, AdmissionRule) {
  constexpr uid_t kDaemon = 500, kMember = 1000, kOther = 65534;
  constexpr gid_t kOps = 4242;
  PeerPolicy policy;
  policy.daemonUid = kDaemon;
  policy.groupId = [](const std::string& name) -> std::optional<gid_t> {
    if (name == "tevops") return kOps;
    return std::nullopt;
  };
  policy.member = [](uid_t uid, gid_t gid) { return uid == kMember && gid == kOps; };
  auto local = [](std::optional<uid_t> uid, PeerIdentity::Kind kind = PeerIdentity::Kind::kLocalTcp) {
    PeerIdentity p;
    p.kind = kind;
    p.uid = uid;
    p.address = "127.0.0.1:40000";
    return p;
  };
  PeerIdentity remote;
  remote.kind = PeerIdentity::Kind::kRemoteTcp;
  remote.address = "10.0.0.2:40000";
  struct Case {
    const char* name;
    PeerIdentity peer;
    std::string group;
    std::string error;  // empty: admitted
  };
  const Case cases[] = {
      {"root", local(0), "", ""},
      {"the daemon's user", local(kDaemon), "", ""},
      {"root on a Unix socket", local(0, PeerIdentity::Kind::kUnix), "", ""},
      {"member without a group configured", local(kMember), "", "peer uid 1000 is not allowed on the local stream"},
      {"member of the allowed group", local(kMember), "tevops", ""},
      {"member on a Unix socket", local(kMember, PeerIdentity::Kind::kUnix), "tevops", ""},
      {"other user", local(kOther), "tevops", "peer uid 65534 is not allowed on the local stream"},
      {"other user on a Unix socket", local(kOther, PeerIdentity::Kind::kUnix), "tevops",
       "peer uid 65534 is not allowed on the local stream"},
      {"group that does not exist", local(kMember), "nosuchgroup", "peer uid 1000 is not allowed on the local stream"},
      {"local peer that could not be identified", local(std::nullopt), "tevops",
       "peer 127.0.0.1:40000 could not be identified; refused on the local stream"},
      {"remote peer, not checked", remote, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    policy.allowedGroup = c.group;
    auto r = AdmitPeer(c.peer, policy);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tev::nodeapi
