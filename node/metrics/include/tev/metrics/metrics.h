// MetricsServer serves the node's metrics over HTTP at "/metrics" in the Prometheus text format,
// for a Prometheus server to pull. Every scrape reads the node afresh (TEVNode::Stats); nothing is
// kept here, and the node's core knows nothing of this module.
//
// Families: tev_node_responsive, tev_services{state}, tev_plugin_call_duration_seconds{call}
// (histogram), tev_service_call_timeouts_total{service}, tev_service_abandoned_calls{service},
// tev_messages_buffered, tev_messages_dropped_total, tev_local_streams_open,
// tev_controller_connected, tev_controller_reregistrations_total, tev_slave_links_up.
//
// Thread-safety: scrapes run on the server's own threads; Start and the destructor are called by
// the owner only. The destructor stops the server and waits for scrapes in progress.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tev/server/server.h"
#include "tev/util/err.h"

namespace tev::metrics {

class MetricsServer {
 public:
  // Serves on `address` ("host:port"; the configuration admits loopback hosts only). Fails when
  // the address cannot be bound.
  static Result<std::unique_ptr<MetricsServer>> Start(std::shared_ptr<const node::TEVNode> node,
                                                      const std::string& address);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // A few workers, and a short limit on each read and write of a request: a client that sends half
  // a request (or many of them) holds a worker at most that long, so scrapes keep being served.
  static constexpr int kWorkers = 4;
  static constexpr std::chrono::milliseconds kRequestTimeout{3000};

  // The bound port (the one chosen by the system for port 0).
  int Port() const { return port_; }

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};
using MetricsServerPtr = std::unique_ptr<MetricsServer>;

}  // namespace tev::metrics
