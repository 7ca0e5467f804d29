// The metrics endpoint over real HTTP: a node driving real plugins, scraped with libcurl, the
// text checked by Prometheus's own promtool when it is installed.
#include "fixture.h"
#include "metrics_scrape.h"
#include "tev/metrics/metrics.h"

namespace tev::node::testing {
namespace {

using tev::testing::HttpGet;
using tev::testing::PromtoolProblems;
using tev::testing::Sample;

class MetricsTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    auto server = tev::metrics::MetricsServer::Start(node_, "127.0.0.1:0");
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    server_.reset();
    NodeTest::TearDown();
  }
  std::string Scrape() { return HttpGet("http://127.0.0.1:" + std::to_string(server_->Port()) + "/metrics"); }

  tev::metrics::MetricsServerPtr server_;
};

TEST_F(MetricsTest, ScrapeFollowsTheNode) {
  const std::string empty = Scrape();
  EXPECT_EQ(Sample(empty, "tev_node_responsive"), 1);
  EXPECT_EQ(Sample(empty, "tev_services{state=\"running\"}"), 0);
  EXPECT_EQ(Sample(empty, "tev_slave_links_up"), 0);
  EXPECT_EQ(Sample(empty, "tev_controller_connected"), 0);
  EXPECT_EQ(PromtoolProblems(root_, empty), "");

  Load("testprobe", 10s);
  Load("testslowstart");
  ASSERT_TRUE(node_->StartService("testprobe", "c"));
  ASSERT_FALSE(node_->StartService("testslowstart", "c"));  // times out
  ASSERT_TRUE(node_->OperateService("testprobe", "echo", "x"));
  ASSERT_TRUE(node_->SendMessage("testprobe", "t", "m"));
  auto stream = node_->OpenLocalStream();

  const std::string text = Scrape();
  struct Want {
    const char* series;
    double value;
  };
  const Want wants[] = {
      {"tev_services{state=\"running\"}", 1},
      {"tev_services{state=\"error\"}", 1},
      {"tev_services{state=\"stopped\"}", 0},
      {"tev_service_call_timeouts_total{service=\"testslowstart\"}", 1},
      {"tev_service_call_timeouts_total{service=\"testprobe\"}", 0},
      {"tev_service_abandoned_calls{service=\"testprobe\"}", 0},
      {"tev_plugin_call_duration_seconds_count{call=\"ops\"}", 1},
      {"tev_plugin_call_duration_seconds_bucket{call=\"ops\",le=\"+Inf\"}", 1},
      {"tev_plugin_call_duration_seconds_count{call=\"init\"}", 2},
      {"tev_messages_buffered", 1},
      {"tev_messages_dropped_total", 0},
      {"tev_local_streams_open", 1},
      {"tev_controller_reregistrations_total", 0},
  };
  for (const auto& w : wants) EXPECT_EQ(Sample(text, w.series), w.value) << w.series << "\n" << text;
  // The probe sleeps 400ms against a 150ms limit; only a stalled machine sees it ended already.
  EXPECT_LE(Sample(text, "tev_service_abandoned_calls{service=\"testslowstart\"}"), 1);
  EXPECT_GE(Sample(text, "tev_service_abandoned_calls{service=\"testslowstart\"}"), 0);
  EXPECT_EQ(PromtoolProblems(root_, text), "");

  // The abandoned Start ends after its 400ms; the next scrape shows it gone and its duration.
  std::string later;
  for (int i = 0; i < 200; ++i) {
    later = Scrape();
    if (Sample(later, "tev_service_abandoned_calls{service=\"testslowstart\"}") == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Sample(later, "tev_service_abandoned_calls{service=\"testslowstart\"}"), 0);
  EXPECT_EQ(Sample(later, "tev_plugin_call_duration_seconds_count{call=\"start\"}"), 2);
  EXPECT_GE(Sample(later, "tev_plugin_call_duration_seconds_bucket{call=\"start\",le=\"+Inf\"}") -
                Sample(later, "tev_plugin_call_duration_seconds_bucket{call=\"start\",le=\"0.25\"}"),
            1)
      << "the slow start sleeps 400ms";
}

TEST_F(MetricsTest, AddressInUseIsAnErrorValue) {
  auto second = tev::metrics::MetricsServer::Start(node_, "127.0.0.1:" + std::to_string(server_->Port()));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("cannot serve metrics on 127.0.0.1:"), std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace tev::node::testing
