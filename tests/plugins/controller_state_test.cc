// The node's side of the controller session: what the connection state lets through to the
// controller client, and how a registration response and a session's end act on the services.
#include <csignal>

#include "fixture.h"
#include "tev/errors/codes.h"
#include "tev/util/signals.h"

namespace tev::node::testing {
namespace {

// Records the unary calls; SendMessage answers with `sendResult`.
class RecordingClient final : public ControllerClient {
 public:
  void UpdateServiceState(const std::string& nodeID, const std::string& serviceName, ServiceState state, bool,
                          const std::string&, std::chrono::nanoseconds) override {
    add("state " + nodeID + " " + serviceName + " " + std::to_string(static_cast<int>(state)));
  }
  Result<void> SendMessage(const std::string& nodeID, const std::string& serviceName, const std::string& type,
                           const std::string& message, std::chrono::nanoseconds) override {
    add("message " + nodeID + " " + serviceName + " " + type + " " + message);
    std::lock_guard lock(mu);
    return sendResult;
  }
  void ReplyNotification(const std::string& requestID, const std::string& nodeID, const std::string&,
                         const std::string&, const std::string&, std::chrono::nanoseconds) override {
    add("reply " + requestID + " " + nodeID);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  std::mutex mu;
  std::vector<std::string> calls;
  Result<void> sendResult;
};

class ControllerStateTest : public NodeTest {
 protected:
  // A cluster node lent the controller client `client_`, as a session lends its own; no
  // state-push slot, so reports go to it.
  std::shared_ptr<TEVNode> ClusterNode() {
    auto conf = std::make_shared<Conf>(*conf_);
    conf->General.Mode = "cluster";
    conf->Controller.RpcTimeout = std::chrono::seconds(1);
    auto node = TEVNode::Init(conf, paths_, &endChan_);
    EXPECT_TRUE(node.has_value());
    if (!node) return nullptr;
    (*node)->LendControllerClient(loan_);
    return *node;
  }

  tev::util::SignalQueue endChan_{10};
  std::unique_ptr<RecordingClient> owned_ = std::make_unique<RecordingClient>();
  RecordingClient* client_ = owned_.get();
  ControllerLoanPtr loan_ = std::make_shared<ControllerLoan>(*owned_);
};

TEST_F(ControllerStateTest, ReportsAndMessagesReachTheControllerOnlyWhileConnected) {
  auto node = ClusterNode();
  ASSERT_TRUE(node && client_);
  auto registered = node->RegisteredSignal();

  // Before the first registration: messages fail, reports are dropped, no readiness.
  auto refused = node->SendMessage("svc", "t", "m");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Code, tev::errors::code::kNodeConnectFailed);
  EXPECT_EQ(refused.error().Reason, "tev node cannot reach tev controller");
  node->updateServiceState("svc", ServiceState::kRunning, false, "");
  EXPECT_TRUE(client_->Calls().empty());
  EXPECT_EQ(registered.wait_for(0s), std::future_status::timeout);

  node->SetConnected("n-1");
  EXPECT_EQ(registered.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(node->IsConnected());
  EXPECT_EQ(node->NodeID(), "n-1");
  EXPECT_TRUE(node->SendMessage("svc", "t", "m").has_value());
  node->updateServiceState("svc", ServiceState::kRunning, false, "");
  EXPECT_EQ(client_->Calls(), (std::vector<std::string>{"message n-1 svc t m", "state n-1 svc 4"}));

  // A failed call comes back to the service as an internal error with the call's text.
  client_->sendResult = Fail("rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  auto failed = node->SendMessage("svc", "t", "m2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Code, tev::errors::code::kSystemInternal);
  EXPECT_EQ(failed.error().Reason, "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");

  // After the session ends nothing more goes out; a new registration brings the new node ID.
  node->SetDisconnected();
  const auto before = client_->Calls().size();
  EXPECT_FALSE(node->SendMessage("svc", "t", "m3").has_value());
  node->updateServiceState("svc", ServiceState::kStopped, false, "");
  EXPECT_EQ(client_->Calls().size(), before);
  node->SetConnected("n-2");  // the signal fires only once, and a second registration is fine
  node->updateServiceState("svc", ServiceState::kStopped, false, "");
  EXPECT_EQ(client_->Calls().back(), "state n-2 svc 2");

  // Once the owner ended the loan, the node no longer reaches the client, connected or not.
  loan_->End();
  const auto lent = client_->Calls().size();
  node->updateServiceState("svc", ServiceState::kRunning, false, "");
  auto ended = node->SendMessage("svc", "t", "m4");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Code, tev::errors::code::kNodeConnectFailed);
  EXPECT_EQ(client_->Calls().size(), lent);

  node->RequestStop();
  EXPECT_EQ(endChan_.WaitFor(1s), SIGINT);
}

TEST_F(ControllerStateTest, RegistrationResponseSetsFlagsLimitAndConfigurationOrUnloads) {
  auto svc = Load("testprobe");
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->Timeout.load(), kShortLimit);

  node_->applyRegisteredService({"testprobe", true, true, false, 0, "cfg-1"});
  {
    NodeService::ReadView view(svc);
    EXPECT_TRUE(view.AutoStart());
    EXPECT_FALSE(view.AutoStop());
  }
  EXPECT_EQ(svc->Timeout.load(), kShortLimit) << "a timeout of 0 keeps the limit";
  EXPECT_EQ(Stored().ReadConfig("testprobe"), "cfg-1");
  EXPECT_TRUE(node_->AutoStopServices().empty());

  node_->applyRegisteredService({"testprobe", true, false, true, 7, "cfg-2"});
  EXPECT_EQ(svc->Timeout.load(), std::chrono::seconds(7));
  EXPECT_EQ(node_->AutoStopServices(), std::vector<std::string>{"testprobe"});
  node_->applyRegisteredService({"testprobe", true, false, true, -3, "cfg-2"});
  EXPECT_EQ(svc->Timeout.load(), std::chrono::seconds(7)) << "a negative timeout keeps the limit";
  node_->applyRegisteredService({"testprobe", true, false, true, INT64_MAX, "cfg-2"});
  EXPECT_GT(svc->Timeout.load(), std::chrono::hours(24 * 365)) << "a huge timeout does not wrap around";

  // A listed service that is not loaded is ignored: nothing is stored for it.
  node_->applyRegisteredService({"nosuch", true, true, true, 5, "x"});
  EXPECT_EQ(Stored().ReadConfig("nosuch"), std::nullopt);

  // Not registered: unloaded, and no state report.
  ClearReports();
  node_->applyRegisteredService({"testprobe", false, false, false, 0, ""});
  EXPECT_EQ(node_->FindService("testprobe"), nullptr);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ControllerStateTest, AfterRegistrationAutoStartNeedsAStoredConfiguration) {
  auto svc = Load("testprobe");
  ASSERT_TRUE(svc);
  NodeService::WriteView(svc).SetAutoStartStop(true, true);
  // No stored configuration: the current state is reported and nothing starts.
  ClearReports();
  node_->autoStartOrReport("testprobe", Reporter());
  EXPECT_EQ(Reports(), (std::vector<Report>{{"testprobe", ServiceState::kStopped, false, ""}}));

  Stored().WriteConfig("testprobe", "stored");
  ClearReports();
  node_->autoStartOrReport("testprobe", Reporter());
  EXPECT_EQ(WaitReports(2), (std::vector<Report>{{"testprobe", ServiceState::kStarting, false, ""},
                                                  {"testprobe", ServiceState::kRunning, false, ""}}));
  EXPECT_TRUE(WaitCalls("testprobe", "Start(stored)"));
}

}  // namespace
}  // namespace tev::node::testing
