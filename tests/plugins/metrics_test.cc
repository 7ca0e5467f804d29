// The metrics endpoint over real HTTP: a node driving real plugins, scraped with libcurl, the
// text checked by Prometheus's own promtool when it is installed, and scraped by the real
// Prometheus server the test runner starts.
#include <nlohmann/json.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "fixture.h"
#include "metrics_scrape.h"
#include "tev/metrics/metrics.h"

namespace tev::node::testing {
namespace {

using tev::testing::HttpGet;
using tev::testing::ExpectPromtoolAcceptsLast;
using tev::testing::Sample;

// Each test starts with a node and a metrics server already listening on a loopback port, drives
// the node through its own calls and reads the outcome back as scraped text. The first test
// compares samples before and after those calls. The second publishes a target file for an outside
// Prometheus server and polls that server's query API until the series arrive. The last one asks
// for a port that is already taken.
class MetricsTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    // Port 0 lets the system pick a free port, so runs side by side do not collide. Port() then
    // returns the real number, which Scrape and the target file need.
    auto server = tev::metrics::MetricsServer::Start(node_, "127.0.0.1:0");
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    // The server was started on node_, so it is dropped before the base class tears the node down.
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

  Load("testprobe", 10s);
  Load("testslowstart");
  ASSERT_TRUE(LocalStart("testprobe", "c"));
  ASSERT_FALSE(LocalStart("testslowstart", "c"));  // times out
  ASSERT_TRUE(LocalOperate("testprobe", "echo", "x"));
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
  ExpectPromtoolAcceptsLast(root_, {empty, text, later});
}

// The value Prometheus holds for an instant query, or nothing while it has no such series.
std::optional<double> PrometheusValue(const std::string& server, const std::string& query) {
  // The handle serves only the escaping: the braces, quotes and equals signs of a query must be
  // percent-encoded in a URL. The escaped text is libcurl's memory, so it is freed with curl_free,
  // after url has copied it.
  CURL* curl = curl_easy_init();
  char* escaped = curl_easy_escape(curl, query.c_str(), static_cast<int>(query.size()));
  const std::string url = server + "/api/v1/query?query=" + escaped;
  curl_free(escaped);
  curl_easy_cleanup(curl);
  // The false turns parse exceptions off, so an empty or non-JSON body becomes a discarded value
  // and the caller can simply try again.
  const auto answer = nlohmann::json::parse(HttpGet(url), nullptr, false);
  if (answer.is_discarded() || answer.value("status", "") != "success") return std::nullopt;
  const auto& result = answer["data"]["result"];
  // More than one match also counts as no value, since it would be unclear which one to compare.
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  // Prometheus sends a sample as a pair of timestamp and quoted number, so [1700000000, "1"]
  // yields 1.0.
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST_F(MetricsTest, ThePrometheusServerScrapesTheEndpoint) {
  const char* server = std::getenv("TEV_TEST_PROMETHEUS_URL");
  const char* targets = std::getenv("TEV_TEST_PROMETHEUS_TARGETS");
  if (server == nullptr || targets == nullptr) {
    GTEST_SKIP() << "TEV_TEST_PROMETHEUS_URL/TEV_TEST_PROMETHEUS_TARGETS are not set "
                    "(scripts/test-servers.sh starts Prometheus)";
  }
  Load("testprobe", 10s);
  Load("testslowstart");
  ASSERT_TRUE(LocalStart("testprobe", "c"));
  ASSERT_FALSE(LocalStart("testslowstart", "c"));  // times out

  // A label of this run only, so series of earlier runs on the same server do not match.
  const std::string run = std::to_string(::getpid()) + "-" +
                          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::filesystem::path file = std::filesystem::path(targets) / ("metrics-" + run + ".json");
  const auto written = file.string() + ".tmp";
  std::ofstream(written) << nlohmann::json::array(
                                {{{"targets", {"127.0.0.1:" + std::to_string(server_->Port())}},
                                  {"labels", {{"tev_run", run}}}}})
                                .dump();
  std::filesystem::rename(written, file);  // whole, so discovery never reads half a file

  const std::string sel = "tev_run=\"" + run + "\"";
  struct Want {
    std::string query;
    double value;
  };
  const Want wants[] = {
      {"up{" + sel + "}", 1},
      {"tev_services{state=\"running\"," + sel + "}", 1},
      {"tev_services{state=\"error\"," + sel + "}", 1},
      {"tev_service_call_timeouts_total{service=\"testslowstart\"," + sel + "}", 1},
      {"tev_node_responsive{" + sel + "}", 1},
  };
  std::optional<double> got;
  for (int i = 0; i < 240 && !got; ++i) {
    got = PrometheusValue(server, wants[0].query);
    if (!got) std::this_thread::sleep_for(250ms);
  }
  for (const auto& w : wants) {
    std::optional<double> v = PrometheusValue(server, w.query);
    // A series can appear a scrape after `up`; give it a few.
    for (int i = 0; i < 40 && !v; ++i) {
      std::this_thread::sleep_for(250ms);
      v = PrometheusValue(server, w.query);
    }
    ASSERT_TRUE(v.has_value()) << w.query << " never reached Prometheus";
    EXPECT_EQ(*v, w.value) << w.query;
  }
  std::filesystem::remove(file);
}

// Clients that send half a request and then nothing: more of them than there are workers. Each
// holds a worker only for the request timeout, so a scrape is still answered (curl gives it 30s;
// one worker with civetweb's default 30s timeout would need minutes).
TEST_F(MetricsTest, HalfRequestsDoNotBlindTheScrape) {
  std::vector<int> slow;
  for (int i = 0; i < 2 * tev::metrics::MetricsServer::kWorkers; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  }
  EXPECT_EQ(Sample(Scrape(), "tev_node_responsive"), 1);
  for (const int fd : slow) ::close(fd);
}

TEST_F(MetricsTest, AddressInUseIsAnErrorValue) {
  // server_ still holds this port, so the second bind must fail.
  auto second = tev::metrics::MetricsServer::Start(node_, "127.0.0.1:" + std::to_string(server_->Port()));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("cannot serve metrics on 127.0.0.1:"), std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace tev::node::testing
