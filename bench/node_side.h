// An in-process node for the benches, made once per program: a temporary root with every path
// under it (the default logger's included), the given plugins copied into its services directory
// under their service names, a standalone server node on a configuration the bench may adjust,
// every service loaded and started, and the local stream server on 127.0.0.1 (any free port).
// Anything that fails on the way aborts the program: no figure is worth more than a working node.
//
// Teardown shuts the server down, unloads the services and waits (bounded) for the Finish of each
// plugin object it was told of before it removes the root: the node runs Finish on threads it does
// not wait for, and those log when they end. Not thread-safe; a bench makes and uses it from its
// benchmark threads one at a time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tev/log/log.h"
#include "tev/nodeapi/local_reply.h"
#include "tev/nodeapi/server.h"
#include "tev/server/server.h"

namespace tev::bench {

struct NodeSideOptions {
  std::string tempPrefix;  // the temporary root's name before its random part
  // Service name and the plugin file it is loaded from, in start order.
  std::vector<std::pair<std::string, std::filesystem::path>> services;
  // Changes to the configuration after the common settings.
  std::function<void(tev::nodeconfig::Conf&)> tune;
};

class NodeSide {
 public:
  explicit NodeSide(const NodeSideOptions& options) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (options.tempPrefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    const auto paths = tev::Paths::UnderRoot(root_);
    for (const auto& dir : {paths.services_dir, paths.config_dir, paths.log_root, paths.log_dir}) {
      std::filesystem::create_directories(dir);
    }
    if (!tev::log::SetPaths(paths)) {
      std::fprintf(stderr, "the default logger was made before the bench moved it\n");
      std::abort();
    }
    for (const auto& [name, plugin] : options.services) {
      std::filesystem::copy_file(plugin, paths.services_dir / (name + ".so"));
    }
    auto conf = std::make_shared<tev::nodeconfig::Conf>();
    conf->General.Mode = "standalone";
    conf->General.Type = "server";
    conf->Cli.MsgBufMaxAge = std::chrono::seconds(600);
    conf->Service.Timeout = std::chrono::seconds(10);
    conf->Service.ConfigFileMode = 0640;
    if (options.tune) options.tune(*conf);
    finishWithin_ = conf->Service.Timeout;
    auto made = tev::node::TEVNode::Init(conf, paths, nullptr);
    if (!made) std::abort();
    node = *made;
    if (!node->LoadServices()) std::abort();
    for (const auto& [name, plugin] : options.services) {
      if (!Start(name)) {
        std::fprintf(stderr, "the service %s did not start\n", name.c_str());
        std::abort();
      }
    }
    server = std::make_unique<tev::nodeapi::Server>(*node, tev::nodeapi::ServerTransportSettings{});
    if (!server->Listen("127.0.0.1:0")) std::abort();
  }

  ~NodeSide() {
    for (const auto& [name, svc] : node->GetServiceMap()) watched_.push_back(svc->API);
    server->Shutdown();
    node->UnloadServices();
    server.reset();
    node.reset();
    const auto deadline = std::chrono::steady_clock::now() + finishWithin_;
    for (const auto& api : watched_) {
      while (!api.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  NodeSide(const NodeSide&) = delete;
  NodeSide& operator=(const NodeSide&) = delete;

  // A local start of `service`, answered as the local stream answers it: did it start?
  bool Start(const std::string& service) {
    return tev::nodeapi::LocalResultOf(service, node->StartService(service, ""), tev::nodeapi::kStartFailed)
        .has_value();
  }

  // Teardown waits for the Finish of `service`'s current plugin object too; call it before a load
  // replaces that object.
  void WatchFinish(const std::string& service) {
    std::erase_if(watched_, [](const auto& api) { return api.expired(); });
    if (auto svc = node->FindService(service)) watched_.push_back(svc->API);
  }

  std::shared_ptr<tev::node::TEVNode> node;
  std::unique_ptr<tev::nodeapi::Server> server;

 private:
  std::filesystem::path root_;
  std::chrono::nanoseconds finishWithin_{};
  std::vector<std::weak_ptr<tev::service::TEVService>> watched_;
};

}  // namespace tev::bench
