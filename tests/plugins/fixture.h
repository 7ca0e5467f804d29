// A node over a temporary directory tree, loading the real plugin libraries built in
// TEV_PLUGIN_DIR, with every state report recorded through the state-push slot.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tev/nodeapi/local_reply.h"
#include "tev/server/server.h"
#include "tev/server/tevservice.h"
#include "tev/log/log.h"

namespace tev::node::testing {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Short enough to keep the suite quick, long enough for a healthy plugin call on a busy machine;
// the slow probes sleep 400ms.
inline constexpr std::chrono::milliseconds kShortLimit{150};

struct Report {
  std::string name;
  ServiceState state;
  bool timeout;
  std::string err;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.name << " " << static_cast<int>(r.state) << " timeout=" << r.timeout << " \"" << r.err
            << "\"}";
}

inline fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tev-plugins-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The default logger writes under a temporary root, never under /var/log.
inline const bool kLogsMoved = [] {
  tev::log::SetPaths(Paths::UnderRoot(MakeTempDir()));
  return true;
}();

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    paths_ = Paths::UnderRoot(root_);
    for (const auto& dir : {paths_.services_dir, paths_.config_dir, paths_.log_dir}) fs::create_directories(dir);
    conf_ = DefaultConf();
    node_ = MakeNode();
  }

  void TearDown() override {
    if (node_) node_->UnloadServices();
    node_.reset();
    WaitForAbandonedCalls();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::shared_ptr<Conf> DefaultConf() {
    auto conf = std::make_shared<Conf>();
    conf->General.Mode = "standalone";
    conf->General.Type = "server";
    conf->Service.Timeout = std::chrono::seconds(10);
    conf->Service.ConfigFileMode = 0640;
    conf->Log.ALog = {"api.log", "info"};
    conf->Log.RLog = {"runtime.log", "info"};
    conf->Log.ELog = {"entity.log", "info"};
    conf->Log.PLog = {"perf.log", "info"};
    conf->Log.Rotate = {100, 100};
    return conf;
  }

  std::shared_ptr<TEVNode> MakeNode() {
    auto node = TEVNode::Init(conf_, paths_, nullptr);
    EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().message());
    if (!node) return nullptr;
    (*node)->SetStatePushFn([this](const std::string& name, ServiceState state, bool timeout, const std::string& err) {
      Record({name, state, timeout, err});
    });
    return *node;
  }

  // Where a controller-driven call's state reports go: recorded beside the slot's.
  StateReportFn Reporter() {
    return [this](const std::string& name, const StateReport& r) { Record({name, r.state, r.timedOut, r.err}); };
  }
  void Record(Report r) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }

  // Puts plugin library `lib` into the services directory as service `name`.
  void Install(const std::string& lib, const std::string& name = "") {
    fs::create_symlink(fs::path(TEV_PLUGIN_DIR) / (lib + ".so"),
                       paths_.services_dir / ((name.empty() ? lib : name) + ".so"));
  }

  // Installs and loads `lib` with the given time limit; returns its record.
  NodeServicePtr Load(const std::string& lib, std::chrono::nanoseconds limit = kShortLimit, bool autoStart = false) {
    Install(lib);
    node_->loadService(lib, limit, autoStart, true);
    return node_->FindService(lib);
  }

  // The files the node keeps each service's configuration and config ops in, as another writer
  // (or an earlier run) would see them.
  StoredConfig Stored() const { return StoredConfig(paths_.config_dir, static_cast<mode_t>(conf_->Service.ConfigFileMode)); }
  std::optional<std::map<std::string, std::string>> StoredOps(const std::string& name) const {
    auto ops = Stored().ReadOps(name);
    return ops ? *ops : std::nullopt;
  }

  // The local family's calls, answered as the local stream answers them (the structured error or
  // the plugin's response).
  tev::errors::Result<void> LocalStart(const std::string& name, const std::string& config) {
    return tev::nodeapi::LocalResultOf(name, node_->StartService(name, config), tev::nodeapi::kStartFailed);
  }
  tev::errors::Result<void> LocalStop(const std::string& name) {
    return tev::nodeapi::LocalResultOf(name, node_->StopService(name), tev::nodeapi::kStartFailed);
  }
  tev::errors::Result<void> LocalRestart(const std::string& name, const std::string& config) {
    return tev::nodeapi::LocalResultOf(name, node_->ReStartService(name, config), tev::nodeapi::kRestartFailed);
  }
  tev::errors::Result<std::string> LocalOperate(const std::string& name, const std::string& command,
                                                const std::string& params) {
    return tev::nodeapi::LocalReplyOf(name, node_->OperateService(name, command, params),
                                      tev::nodeapi::kOperateFailed);
  }
  tev::errors::Result<std::string> LocalAdd(const std::string& name, const std::vector<std::string>& params) {
    return tev::nodeapi::LocalReplyOf(name, node_->LocalAddConfigOps(name, params), tev::nodeapi::kAddOpsFailed);
  }
  tev::errors::Result<std::string> LocalUpdate(const std::string& name, const std::string& oldParam,
                                               const std::string& newParam) {
    return tev::nodeapi::LocalReplyOf(name, node_->LocalUpdateConfigOp(name, oldParam, newParam),
                                      tev::nodeapi::kUpdateOpFailed);
  }
  tev::errors::Result<std::string> LocalDelete(const std::string& name, const std::vector<std::string>& params) {
    return tev::nodeapi::LocalReplyOf(name, node_->LocalDeleteConfigOps(name, params),
                                      tev::nodeapi::kDeleteOpsFailed);
  }

  // What a plugin of service `name` reaches the node through (shared data, messages).
  serviceApiForService Plugin(const std::string& name = "caller") { return serviceApiForService(name, node_); }

  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  void ClearReports() {
    std::lock_guard lock(mu_);
    reports_.clear();
  }
  // Waits (bounded, generously) until `n` reports arrived.
  std::vector<Report> WaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return reports_.size() >= n; });
    return reports_;
  }

  ServiceState StateOf(const std::string& name) {
    auto svc = node_->FindService(name);
    if (!svc) return ServiceState::kNotLoaded;
    return tev::node::NodeService::ReadView(svc).State();
  }

  // The calls the probe recorded (it answers the operation "calls" while running).
  std::string Calls(const std::string& name) {
    auto svc = node_->FindService(name);
    if (!svc) return "<not loaded>";
    return svc->API->ApplyServiceOps("calls", "").response;
  }

  // Waits (bounded, generously) until the probe's record contains `text`.
  bool WaitCalls(const std::string& name, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (Calls(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Slow probe calls abandoned by the node still sleep; let them finish before the next test.
  static void WaitForAbandonedCalls() {
    for (const char* lib : {"testslowinit", "testslowstart", "testslowstop", "testslowshare"}) {
      std::string path = (fs::path(TEV_PLUGIN_DIR) / (std::string(lib) + ".so")).string();
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (handle == nullptr) continue;
      auto busy = reinterpret_cast<int (*)()>(dlsym(handle, "TEVProbeBusy"));
      while (busy != nullptr && busy() > 0) std::this_thread::sleep_for(10ms);
      dlclose(handle);  // drops only the reference taken here
    }
  }

  fs::path root_;
  Paths paths_;
  std::shared_ptr<Conf> conf_;
  std::shared_ptr<TEVNode> node_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

}  // namespace tev::node::testing
