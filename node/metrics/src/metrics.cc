/*
 * Turns one snapshot of the node into Prometheus metric families each time the exposer is scraped.
 * The exposer's thread calls the registered collector, which asks the node for its stats with a
 * time bound and hands the result to the family builders; the families are returned by value, so
 * concurrent scrapes share only the node. Startup goes in a fixed order: collector, then exposer,
 * then registration, then the port is read back. Teardown runs the other way, exposer before
 * collector.
 */
#include "tev/metrics/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tev::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using namespace std::chrono_literals;

// A scrape waits this long at most for the service table; past it only tev_node_responsive (0)
// is served.
constexpr auto kReadBound = 1s;

MetricFamily Family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

ClientMetric Gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

ClientMetric Counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

MetricFamily OneGauge(std::string name, std::string help, double value) {
  auto f = Family(std::move(name), std::move(help), MetricType::Gauge);
  f.metric.push_back(Gauge(value));
  return f;
}

MetricFamily OneCounter(std::string name, std::string help, double value) {
  auto f = Family(std::move(name), std::move(help), MetricType::Counter);
  f.metric.push_back(Counter(value));
  return f;
}

// Builds one histogram per call kind. The stats hold a separate count for each bucket while the
// Prometheus format wants running totals, so counts of 2, 0, 3 go out as 2, 2, 5 with a sample
// count of 5.
MetricFamily Durations(const node::NodeStats& stats) {
  using node::CallDurations;
  auto f = Family("tev_plugin_call_duration_seconds", "Duration of plugin calls, by call kind, counted when they end.",
                  MetricType::Histogram);
  // The index doubles as the CallKind value, so the order of callDurations has to match that enum
  // or the durations get the wrong label.
  for (std::size_t k = 0; k < stats.callDurations.size(); ++k) {
    const auto& h = stats.callDurations[k];
    ClientMetric m;
    m.label = {{"call", node::CallKindName(static_cast<node::CallKind>(k))}};
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < h.buckets.size(); ++b) {
      cumulative += h.buckets[b];
      // A bucket with no entry in kBounds takes infinity as its bound, the catch-all for calls
      // longer than the last finite bound.
      const double bound =
          b < CallDurations::kBounds.size() ? CallDurations::kBounds[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    // The format wants the count equal to the last bucket's, whatever was counted while reading.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = h.sumSeconds;
    f.metric.push_back(std::move(m));
  }
  return f;
}

std::vector<MetricFamily> Families(const std::optional<node::NodeStats>& stats) {
  std::vector<MetricFamily> out;
  out.push_back(OneGauge("tev_node_responsive",
                         "1 when the service table could be read within a second for this scrape, else 0.",
                         stats ? 1 : 0));
  // The other families are left out rather than sent as zeros: Prometheus would take a counter
  // falling to 0 for a reset, and gauges would report an empty node.
  if (!stats) return out;

  auto states = Family("tev_services", "Services by state; a service unloaded while abandoned calls still run counts as not loaded.", MetricType::Gauge);
  for (auto state : {node::ServiceState::kNotLoaded, node::ServiceState::kLoaded, node::ServiceState::kStopped,
                     node::ServiceState::kStarting, node::ServiceState::kRunning, node::ServiceState::kError}) {
    // Each state gets a sample even when no service is in it, so its series stays at 0 instead of
    // vanishing. With two services running and one in error, the six samples are 0, 0, 0, 0, 2, 1.
    // A state added to the enum must be added to this list too, or its services are counted
    // nowhere.
    double n = 0;
    for (const auto& s : stats->services) n += s.state == state ? 1 : 0;
    states.metric.push_back(Gauge(n, {{"state", node::StateWord(state)}}));
  }
  out.push_back(std::move(states));
  out.push_back(Durations(*stats));

  auto timeouts = Family("tev_service_call_timeouts_total", "Plugin calls that passed their time limit, by service.",
                         MetricType::Counter);
  auto abandoned = Family("tev_service_abandoned_calls",
                          "Plugin calls past their time limit whose thread still runs, by service.",
                          MetricType::Gauge);
  // One pass fills both families, so they carry the same service labels. The name is the only
  // label, so it has to be unique among the services; two equal names would give the same series
  // twice.
  for (const auto& s : stats->services) {
    timeouts.metric.push_back(Counter(static_cast<double>(s.timeouts), {{"service", s.name}}));
    abandoned.metric.push_back(Gauge(static_cast<double>(s.abandoned), {{"service", s.name}}));
  }
  out.push_back(std::move(timeouts));
  out.push_back(std::move(abandoned));

  out.push_back(OneGauge("tev_messages_buffered", "Service messages waiting for a local stream (standalone).",
                         static_cast<double>(stats->messagesBuffered)));
  out.push_back(OneCounter("tev_messages_dropped_total",
                           "Service messages dropped from the standalone buffer, when full or too old.",
                           static_cast<double>(stats->messagesDropped)));
  out.push_back(OneGauge("tev_local_streams_open", "Open local streams.", static_cast<double>(stats->localStreams)));
  out.push_back(OneGauge("tev_controller_connected", "1 while a controller session is registered, else 0.",
                         stats->controllerConnected ? 1 : 0));
  out.push_back(OneCounter("tev_controller_reregistrations_total", "Registrations with the controller after the first.",
                           static_cast<double>(stats->reregistrations)));
  out.push_back(OneGauge("tev_slave_links_up", "Slave links up.", static_cast<double>(stats->slaveLinksUp)));
  out.push_back(OneGauge("tev_isolated_services", "Loaded services whose plugin runs in a plugin host of its own.",
                         static_cast<double>(stats->isolatedServices)));
  out.push_back(OneCounter("tev_plugin_host_restarts_total",
                           "Plugin hosts started again by a START after the previous host of the service ended.",
                           static_cast<double>(stats->hostRestarts)));
  return out;
}

class NodeCollector final : public prometheus::Collectable {
 public:
  explicit NodeCollector(std::shared_ptr<const node::TEVNode> node) : node_(std::move(node)) {}
  // Stats is called once per scrape, so every family comes from the same result; an empty one,
  // when the bound passes, leaves just the responsive gauge.
  std::vector<MetricFamily> Collect() const override { return Families(node_->Stats(kReadBound)); }

 private:
  // Shared ownership keeps the node alive for as long as a scrape can still reach it through this
  // collector.
  const std::shared_ptr<const node::TEVNode> node_;
};

}  // namespace

// Owns both halves of the server. The exposer holds a registered collectable only by weak pointer,
// so the collector has to be kept here or its families would drop out of the scrapes.
struct MetricsServer::Impl {
  std::shared_ptr<NodeCollector> collector;
  std::unique_ptr<prometheus::Exposer> exposer;  // destroyed first: no scrape outlives the collector
  ~Impl() { exposer.reset(); }
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

// Defaulted here rather than in the header because deleting impl_ needs the complete Impl type.
MetricsServer::~MetricsServer() = default;

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::shared_ptr<const node::TEVNode> node,
                                                            const std::string& address) {
  auto impl = std::make_unique<Impl>();
  impl->collector = std::make_shared<NodeCollector>(std::move(node));
  try {
    // The options are a flat list of alternating names and values, so entries must be added in
    // pairs.
    impl->exposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", address,
        "num_threads", std::to_string(MetricsServer::kWorkers),
        "request_timeout_ms", std::to_string(MetricsServer::kRequestTimeout.count()),
    });
  } catch (const std::exception& e) {
    // The exposer's constructor throws when it cannot listen; the exception stops here and becomes
    // a failed Result, and the half-built impl is freed on return.
    return Fail(Err("cannot serve metrics on " + address + ": " + e.what()));
  }
  // The exposer already listens by now, so a scrape arriving before this line is answered without
  // the node's families.
  impl->exposer->RegisterCollectable(impl->collector);
  const auto ports = impl->exposer->GetListeningPorts();
  // Read back from the exposer rather than parsed from the address, since port 0 is replaced by
  // the one the system chose. If several are listed the first is taken, and 0 stands for none.
  const int port = ports.empty() ? 0 : ports.front();
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl), port));
}

}  // namespace tev::metrics
