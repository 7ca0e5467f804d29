// Node services called by a plugin from inside its own operation, while the node holds that
// service's record lock: unloading, reloading and other services' operations must still get
// through. A deadlock shows as calls that never return.
#include <cstdio>
#include <cstdlib>

#include "fixture.h"
#include "tev/controller/reply.h"

namespace tev::node::testing {
namespace {

using tev::controller::ControllerReplyOf;

using S = ServiceState;

// Generous: every call below takes about one slow probe sleep (400ms) when it works.
constexpr auto kDeadlockLimit = 60s;
// Long enough that a shared-data callback never times out on a busy machine.
constexpr auto kLimit = std::chrono::seconds(10);

// Runs the calls on threads of their own and waits for all of them. Calls still blocked after
// kDeadlockLimit are deadlocked for good and cannot be ended, so the test binary ends here.
void FinishTogether(const std::string& what, const std::vector<std::function<void()>>& calls) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t n = 0;
  };
  auto done = std::make_shared<Done>();
  for (const auto& call : calls) {
    std::thread([done, call] {
      call();
      std::lock_guard lock(done->mu);
      ++done->n;
      done->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(done->mu);
  if (!done->cv.wait_for(lock, kDeadlockLimit, [&] { return done->n == calls.size(); })) {
    std::fprintf(stderr, "%s: %zu of %zu calls still blocked after %llds: deadlock\n", what.c_str(),
                 calls.size() - done->n, calls.size(), static_cast<long long>(kDeadlockLimit.count()));
    std::_Exit(1);
  }
}

// An operation through the local or the controller-driven path: the response, or the error text.
struct Operate {
  const char* label;
  std::string (*call)(TEVNode& node, const std::string& name, const std::string& command, const std::string& params);
};

const Operate kLocal{"local", [](TEVNode& node, const std::string& name, const std::string& command,
                                 const std::string& params) {
                       auto r = tev::nodeapi::LocalReplyOf(name, node.OperateService(name, command, params),
                                                           tev::nodeapi::kOperateFailed);
                       return r ? *r : "error: " + r.error().message();
                     }};
const Operate kController{"controller", [](TEVNode& node, const std::string& name, const std::string& command,
                                           const std::string& params) {
                            auto r = ControllerReplyOf(node.operateService(name, command, params));
                            if (!r.frameworkErr.empty() || !r.serviceErr.empty()) {
                              return "error: " + r.frameworkErr + r.serviceErr;
                            }
                            return r.response;
                          }};

class LockOrderTest : public NodeTest {
 protected:
  // A running probe under `name`.
  void Run(const std::string& name) {
    Install("testprobe", name);
    node_->loadService(name, kLimit, false, true);
    ASSERT_TRUE(LocalStart(name, "cfg").has_value()) << name;
  }
};

TEST_F(LockOrderTest, UnloadingWhileAnOperationAsksForNodeInfo) {
  // Each case unloads or reloads the service while its operation sleeps and then calls
  // GetNodeInfo, which reads the service table.
  struct Case {
    const char* what;
    const Operate& operate;
    std::function<void(TEVNode&, const std::string&)> disturb;
    ServiceState after;  // of the name, once both are done (0: no record)
    bool newRecord;      // the name may have a fresh record (no ops) by the time of GetNodeInfo
  };
  const Case cases[] = {
      {"shutdown during a local operation", kLocal, [](TEVNode& n, const std::string&) { n.UnloadServices(); },
       S::kNotLoaded, false},
      {"shutdown during a controller operation", kController,
       [](TEVNode& n, const std::string&) { n.UnloadServices(); }, S::kNotLoaded, false},
      {"unload", kController, [](TEVNode& n, const std::string& name) { n.unloadServiceAndConfig(name); }, S::kNotLoaded,
       false},
      {"repeated load", kLocal,
       [](TEVNode& n, const std::string& name) { n.loadService(name, kLimit, false, true); }, S::kStopped, true},
      {"reset", kController, [](TEVNode& n, const std::string& name) { n.resetService(name, nullptr); }, S::kStopped,
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "unload" + std::to_string(i++);
    Run(name);
    ASSERT_TRUE(LocalAdd(name, {"op"}).has_value());

    std::string answer;
    std::thread op([&] { answer = c.operate.call(*node_, name, "slownodeinfo", ""); });
    EXPECT_TRUE(WaitCalls(name, "ApplyServiceOps(slownodeinfo,)")) << "the operation is under way";
    FinishTogether(c.what, {[&] { op.join(); }, [&] { c.disturb(*node_, name); }});

    if (!c.newRecord || !answer.empty()) {
      EXPECT_EQ(answer, "op") << "the operation ended with the plugin's answer";
    }
    EXPECT_EQ(StateOf(name), c.after);
  }
}

TEST_F(LockOrderTest, UnloadedServiceTakesNoMoreCalls) {
  Run("gone");
  node_->UnloadServices();
  node_->UnloadServices();  // a second shutdown finishes nothing twice
  EXPECT_TRUE(WaitCalls("gone", "Finish"));  // Finish runs on a thread of its own
  EXPECT_EQ(StateOf("gone"), S::kNotLoaded);

  // Commands that found the record before it was unloaded are refused, not run on the plugin.
  EXPECT_FALSE(LocalOperate("gone", "echo", "x").has_value());
  EXPECT_NE(kController.call(*node_, "gone", "echo", "x").find("shared.service.state_not_allowed"),
            std::string::npos);
  EXPECT_FALSE(LocalStart("gone", "cfg").has_value());
  EXPECT_EQ(Calls("gone"), "Init\nStart(cfg)\nStop\nFinish\n");
}

TEST_F(LockOrderTest, ServicesQueryingEachOtherFromTheirOperations) {
  struct Case {
    const char* what;
    const Operate& operate;
    std::vector<std::pair<const char*, const char*>> queries;  // (service, target), run at once
  };
  const Case cases[] = {
      {"local operations query each other", kLocal, {{"a", "b"}, {"b", "a"}}},
      {"controller operations query each other", kController, {{"a", "b"}, {"b", "a"}}},
      {"an operation queries its own service", kLocal, {{"a", "a"}}},
      {"three services in a ring", kController, {{"a", "b"}, {"b", "c"}, {"c", "a"}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "q" + std::to_string(i++);
    for (const char* s : {"a", "b", "c"}) Run(prefix + s);

    std::vector<std::string> answers(c.queries.size());
    std::vector<std::function<void()>> calls;
    for (std::size_t q = 0; q < c.queries.size(); ++q) {
      calls.push_back([&, q] {
        answers[q] = c.operate.call(*node_, prefix + c.queries[q].first, "slowquery", prefix + c.queries[q].second);
      });
    }
    FinishTogether(c.what, calls);
    for (const auto& answer : answers) EXPECT_EQ(answer, "k=value of k");
  }
}

}  // namespace
}  // namespace tev::node::testing
