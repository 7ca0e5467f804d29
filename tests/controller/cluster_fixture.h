// The cluster-mode fixture: tevsnd in the sandbox against the test controller, with test
// certificates made for each test, and the helpers that build registration answers and
// notifications.
#pragma once

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <map>
#include <vector>

#include "daemon_fixture.h"
#include "tev/testcontroller/controller.h"

namespace tev_cluster_test {

using namespace tev_daemon_test;
using tev::testcontroller::Record;
using tev::testcontroller::Registration;
using tev::testcontroller::TestController;


inline tev::SnRegistrationResponse Response(const std::string& nodeID,
                                     std::vector<tev::SnRegistrationResponse::Service> services = {}) {
  tev::SnRegistrationResponse r;
  r.set_node_id(nodeID);
  for (auto& s : services) *r.add_services() = std::move(s);
  return r;
}

inline tev::SnRegistrationResponse::Service Svc(const std::string& name, bool registered, bool autoStart, bool autoStop,
                                         const std::string& config = "", std::int64_t timeout = 0) {
  tev::SnRegistrationResponse::Service s;
  s.set_name(name);
  s.set_registered(registered);
  s.set_auto_start(autoStart);
  s.set_auto_stop(autoStop);
  s.set_config(config);
  s.set_timeout(timeout);
  return s;
}

inline tev::Notification Note(const std::string& word, const std::string& service, const std::string& params = "",
                       const std::string& command = "", std::vector<std::pair<std::string, std::string>> ops = {}) {
  tev::Notification n;
  n.set_tev_command(word);
  n.set_service_name(service);
  n.set_service_params(params);
  n.set_service_command(command);
  for (const auto& [id, param] : ops) {
    auto* op = n.add_config_ops();
    op->set_id(id);
    op->set_param(param);
  }
  return n;
}

class ClusterDaemonTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    auto pki = tev::testcontroller::MakeTestPki(root_ / "pki");
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    pki_ = *pki;
    InstallNodeCerts(pki_.ca, pki_.nodeCert, pki_.nodeKey);
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    // Where the node keeps the services' stored configuration and config ops.
    fs::create_directories(root_ / "etc/tev/servicenode/config");
    fs::copy_file(EXAMPLE_PLUGIN_PATH, dir / "example.so");
    fs::copy_file(PROBE_PLUGIN_PATH, dir / "probe.so");
  }
  void TearDown() override {
    DaemonTest::TearDown();
    controller_.reset();
  }

  // The node's TLS material at its default locations.
  void InstallNodeCerts(const fs::path& ca, const fs::path& cert, const fs::path& key) {
    const fs::path dir = root_ / "etc/tev/servicenode/cert";
    fs::create_directories(dir);
    for (const auto& [from, to] : {std::pair{ca, "controller-ca.crt"}, {cert, "node.pem"}, {key, "node.key"}}) {
      fs::copy_file(from, dir / to, fs::copy_options::overwrite_existing);
    }
  }

  void StartController(Registration fallback, std::deque<Registration> script = {},
                       const tev::testcontroller::TestPki* pki = nullptr) {
    TestController::Options opts;
    opts.fallback = std::move(fallback);
    opts.script = std::move(script);
    auto c = TestController::Start(pki ? *pki : pki_, std::move(opts));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    controller_ = std::move(*c);
  }

  // A cluster tev.conf for the controller; `general` and `top` add lines to those places.
  void WriteClusterConf(int maxRetry, int retryInterval, int registrationTimeout = 5, const std::string& general = "",
                        const std::string& top = "") {
    WriteConf("general:\n  mode: cluster\n  node_name: edge-1\n" + general + "controller:\n  address: " +
              controller_->address() + "\n  max_retry: " + std::to_string(maxRetry) +
              "\n  retry_interval: " + std::to_string(retryInterval) +
              "\n  registration_timeout: " + std::to_string(registrationTimeout) +
              "\n  rpc_timeout: 5\nlog:\n  runtime_log:\n    level: trace\n" + top);
  }

  std::string RuntimeLog() { return ReadFile(LogFile("tev_runtime.log")); }

  // Waits until the reports of `svc` from index `from` on begin with `states`.
  bool WaitStates(const std::string& svc, std::size_t from, std::vector<int> states) {
    return controller_->WaitFor(
        [&](const Record& r) {
          std::vector<int> seen;
          for (std::size_t i = from; i < r.states.size(); ++i) {
            if (r.states[i].service_name() == svc) seen.push_back(static_cast<int>(r.states[i].state()));
          }
          return seen.size() >= states.size() && std::equal(states.begin(), states.end(), seen.begin());
        },
        30s);
  }
  std::size_t StateCount() { return controller_->Snapshot().states.size(); }

  // Pushes `n` and waits for `count` replies to it.
  std::vector<tev::ReplyNotificationRequest> Call(tev::Notification n, std::size_t count = 1) {
    const std::string id = controller_->Push(std::move(n));
    controller_->WaitFor(
        [&](const Record& r) {
          return static_cast<std::size_t>(std::count_if(r.replies.begin(), r.replies.end(), [&](const auto& rep) {
                   return rep.request_id() == id;
                 })) >= count;
        },
        30s);
    return controller_->RepliesTo(id);
  }

  tev::testcontroller::TestPki pki_;
  std::unique_ptr<TestController> controller_;
};

}  // namespace tev_cluster_test
