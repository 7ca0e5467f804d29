// tev.conf(5) stays in step with the field tables the loader reads the file with.
#include "tev/nodeconfig/keydocs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tev/nodeconfig/nodeconfig.h"

namespace tev::nodeconfig {
namespace {

std::map<std::string, KeyDescription> ByPath() {
  std::map<std::string, KeyDescription> keys;
  for (KeyDescription& k : DescribeKeys()) {
    const std::string path = k.Path;
    EXPECT_TRUE(keys.emplace(path, std::move(k)).second) << "listed twice: " << path;
  }
  return keys;
}

TEST(KeyDocsTest, EveryKeyIsDescribedAndEveryDescriptionNamesAKey) {
  const auto keys = ByPath();
  for (const auto& [path, k] : keys) EXPECT_FALSE(k.Meaning.empty()) << "tev.conf key without a description: " << path;
  EXPECT_EQ(UnusedDescriptions(), std::vector<std::string>{});
}

// Paths, types and defaults as the tables give them; patterns yield to exact paths.
TEST(KeyDocsTest, TypesAndDefaultsComeFromTheTables) {
  const auto keys = ByPath();
  const struct {
    const char* path;
    const char* type;
    const char* default_text;
  } want[] = {
      {"general", "section", ""},
      {"general.mode", "text", "\"cluster\""},
      {"general.node_name", "text", "the host name"},
      {"general.interfaces", "list of sections", "empty list"},
      {"general.interfaces[].tags", "list", "empty list"},
      {"slaves[].grpc_url", "text", "empty"},
      {"cli.msg_buf_max_size", "integer", "10000"},
      {"cli.msg_buf_max_age", "integer (seconds)", "600"},
      {"grpc.controller.max_recv_msg_size", "integer (MB)", "1024"},
      {"grpc.cli.initial_window_size", "integer (MB)", "0"},
      {"grpc.cli.keepalive.min_time", "integer (seconds)", "1"},
      {"grpc.slave.keepalive.permit_without_stream", "boolean", "true"},
      {"dbs.doc.enabled", "boolean", "false"},
      {"dbs.ts.password", "text", "empty"},
      {"service.config_file_mode", "text", "\"0600\""},
      {"cli.max_streams_per_peer", "integer", "16"},
  };
  for (const auto& w : want) {
    auto it = keys.find(w.path);
    ASSERT_NE(it, keys.end()) << w.path;
    EXPECT_EQ(it->second.Type, w.type) << w.path;
    EXPECT_EQ(it->second.Default, w.default_text) << w.path;
  }
  EXPECT_EQ(keys.count("grpc.controller.keepalive.min_time"), 0u);  // the server's key only
  EXPECT_NE(keys.at("grpc.controller.compressor").Meaning.find("gzip"), std::string::npos);
  EXPECT_EQ(keys.count("grpc.cli.compressor"), 0u);
}

// The defaults the page states for empty values are the ones validation gives.
TEST(KeyDocsTest, StatedReplacementsOfEmptyValuesAreTheLoadersOwn) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tev_keydocs_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kConfigFileName) << "general:\n  mode: standalone\nlog:\n  api_log: {filename: \"\"}\n";
  auto conf = Load({dir.string()}, [] { return Result<std::string>(std::string("host-x")); });
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(conf) << conf.error().message();
  const auto keys = ByPath();
  const std::pair<const char*, std::string> loaded[] = {
      {"log.api_log.filename", conf->Log.ALog.FileName},   {"log.runtime_log.filename", conf->Log.RLog.FileName},
      {"log.entity_log.filename", conf->Log.ELog.FileName}, {"log.perf_log.filename", conf->Log.PLog.FileName},
  };
  for (const auto& [path, value] : loaded) EXPECT_EQ(keys.at(path).Default, "\"" + value + "\"") << path;
}

TEST(KeyDocsTest, ManualPageListsEveryKey) {
  const std::string page = ConfManualPage("1.2.3");
  EXPECT_EQ(page.rfind(".TH TEV.CONF 5 \"\" \"tevsn 1.2.3\"", 0), 0u);
  for (const KeyDescription& k : DescribeKeys()) {
    std::string roff_path;
    for (char c : k.Path) roff_path += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find(".TP\n.B " + roff_path + "\n"), std::string::npos) << k.Path;
  }
  EXPECT_NE(page.find(".SS grpc\n"), std::string::npos);
  EXPECT_EQ(page.find("(not described)"), std::string::npos);
  // No line may start like a roff request by accident (a meaning beginning with a dot).
  std::size_t pos = 0;
  while ((pos = page.find("\n'", pos)) != std::string::npos) ADD_FAILURE() << page.substr(pos, 40), ++pos;
}

}  // namespace
}  // namespace tev::nodeconfig
