#include "tev/nodeconfig/nodeconfig.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "tev/config/errors.h"

namespace tev::nodeconfig {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int32_t kMB = 1048576;

Result<std::string> FakeHostname() { return std::string("test-host"); }

class NodeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tev_nodeconfig_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "conf");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  Result<Conf> LoadYAML(const std::string& yaml, const HostnameFn& hostname = FakeHostname) {
    WriteFile(root_ / "conf" / kConfigFileName, yaml);
    return Load({(root_ / "conf").string()}, hostname);
  }

  fs::path root_;
};

TEST_F(NodeConfigTest, StandaloneFileGetsEveryDefault) {
  auto conf = LoadYAML("general:\n  mode: standalone\n");
  ASSERT_TRUE(conf) << conf.error().message();
  const Conf& c = *conf;

  EXPECT_EQ(c.General.Mode, "standalone");
  EXPECT_EQ(c.General.NodeName, "test-host");
  EXPECT_FALSE(c.General.NodeNameCustomized);
  EXPECT_EQ(c.General.Type, "server");
  EXPECT_EQ(c.General.Network, "");
  EXPECT_TRUE(c.General.Management.has_value());
  EXPECT_TRUE(c.General.Ipmi.has_value());
  EXPECT_TRUE(c.General.Info.has_value());
  EXPECT_TRUE(c.General.Interfaces.empty());
  EXPECT_TRUE(c.Slaves.empty());

  EXPECT_EQ(c.MTls.ServerCAPath, "/etc/tev/servicenode/cert/controller-ca.crt");
  EXPECT_EQ(c.MTls.NodeCertPath, "/etc/tev/servicenode/cert/node.pem");
  EXPECT_EQ(c.MTls.NodeKeyPath, "/etc/tev/servicenode/cert/node.key");
  EXPECT_EQ(c.MTls.ServerCA.Count, 0u);  // never read in standalone mode

  EXPECT_EQ(c.Cli.Grpc, "localhost:52767");
  EXPECT_EQ(c.Cli.MsgBufMaxSize, 10000);
  EXPECT_EQ(c.Cli.MsgBufMaxAge, 600s);
  EXPECT_EQ(c.Cli.SessionTimeout, 300s);

  EXPECT_EQ(c.Controller.Address, "127.0.0.1:12762");
  EXPECT_EQ(c.Controller.MaxRetry, 3);
  EXPECT_EQ(c.Controller.RetryInterval, 5s);
  EXPECT_EQ(c.Controller.RegistrationTimeout, 10s);
  EXPECT_EQ(c.Controller.RpcTimeout, 5s);

  const GrpcControllerClient& gc = c.Grpc.Controller;
  EXPECT_EQ(gc.MaxRecvMsgSize, 1024 * kMB);
  EXPECT_EQ(gc.MaxSendMsgSize, 1024 * kMB);
  EXPECT_EQ(gc.InitialWindowSize, 4 * kMB);
  EXPECT_EQ(gc.InitialConnWindowSize, 16 * kMB);
  EXPECT_EQ(gc.Compressor, "");
  EXPECT_EQ(gc.Keepalive.Time, 5s);
  EXPECT_EQ(gc.Keepalive.Timeout, 5s);
  EXPECT_TRUE(gc.Keepalive.PermitWithoutStream);

  const GrpcCliServer& gs = c.Grpc.Cli;
  EXPECT_EQ(gs.MaxRecvMsgSize, 1024 * kMB);
  EXPECT_EQ(gs.MaxSendMsgSize, 1024 * kMB);
  EXPECT_EQ(gs.InitialWindowSize, 0);
  EXPECT_EQ(gs.InitialConnWindowSize, 0);
  EXPECT_EQ(gs.Keepalive.Time, 5s);
  EXPECT_EQ(gs.Keepalive.Timeout, 5s);
  EXPECT_EQ(gs.Keepalive.MinTime, 1s);
  EXPECT_TRUE(gs.Keepalive.PermitWithoutStream);

  const GrpcSlaveClient& gl = c.Grpc.Slave;
  EXPECT_EQ(gl.MaxRecvMsgSize, 1024 * kMB);
  EXPECT_EQ(gl.InitialWindowSize, 4 * kMB);
  EXPECT_EQ(gl.InitialConnWindowSize, 16 * kMB);
  EXPECT_EQ(gl.Keepalive.Time, 5s);
  EXPECT_TRUE(gl.Keepalive.PermitWithoutStream);

  EXPECT_EQ(c.Log.Prefix, "tev");
  EXPECT_EQ(c.Log.Rotate.FileNum, 100);
  EXPECT_EQ(c.Log.Rotate.FileSize, 100);
  EXPECT_EQ(c.Log.ALog.FileName, "api.log");
  EXPECT_EQ(c.Log.RLog.FileName, "runtime.log");
  EXPECT_EQ(c.Log.ELog.FileName, "entity.log");
  EXPECT_EQ(c.Log.PLog.FileName, "perf.log");
  for (const LogConfig* l : {&c.Log.ALog, &c.Log.RLog, &c.Log.ELog, &c.Log.PLog}) {
    EXPECT_EQ(l->Level, "info");
  }

  EXPECT_FALSE(c.DBs.DocDB.Enabled);
  EXPECT_EQ(c.DBs.DocDB.Provider, "mongodb");
  EXPECT_EQ(c.DBs.DocDB.Url, "localhost:27017");
  EXPECT_EQ(c.DBs.DocDB.Username, "ulvo");
  EXPECT_EQ(c.DBs.DocDB.Password, "");
  EXPECT_FALSE(c.DBs.TSDB.Enabled);
  EXPECT_EQ(c.DBs.TSDB.Provider, "influxdbv2");
  EXPECT_EQ(c.DBs.TSDB.Url, "localhost:8086");
  EXPECT_EQ(c.DBs.TSDB.Username, "ulvo");
  EXPECT_EQ(c.DBs.TSDB.Organization, "ulvo");
  EXPECT_EQ(c.DBs.TSDB.Token, "");

  EXPECT_EQ(c.Service.Timeout, 10s);
  EXPECT_EQ(c.Service.ConfigFileModeRaw, "0600");
  EXPECT_EQ(c.Service.ConfigFileMode, 0600u);
}

TEST_F(NodeConfigTest, GeneralSectionAsWritten) {
  auto conf = LoadYAML(R"(general:
  mode: standalone
  network: lab
  node_name: node-7
  management: {hostname: mgmt, ip: 10.0.0.1}
  ipmi:
  info: {vendor: acme, sn: X1}
  interfaces:
    - name: eth0
      tags: [data, control]
    - name: eth1
      tags: management
)");
  ASSERT_TRUE(conf) << conf.error().message();
  const General& g = conf->General;
  EXPECT_EQ(g.NodeName, "node-7");
  EXPECT_TRUE(g.NodeNameCustomized);
  EXPECT_EQ(g.Network, "lab");
  ASSERT_TRUE(g.Management);
  EXPECT_EQ(g.Management->IP, "10.0.0.1");
  EXPECT_FALSE(g.Ipmi.has_value());  // given with an empty value
  ASSERT_TRUE(g.Info);
  EXPECT_EQ(g.Info->SerialNumber, "X1");
  ASSERT_EQ(g.Interfaces.size(), 2u);
  EXPECT_EQ(g.Interfaces[0]->Tags, (std::vector<std::string>{"data", "control"}));
  EXPECT_EQ(g.Interfaces[1]->Tags, std::vector<std::string>{"management"});
}

TEST_F(NodeConfigTest, ValidationMessages) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  const std::string sa = "general:\n  mode: standalone\n";
  const Case cases[] = {
      {"mode with capital", "general:\n  mode: Standalone\n", "invalid mode Standalone"},
      {"mode empty", "general:\n  mode: ''\n", "invalid mode "},
      {"slaves in standalone", sa + "slaves:\n  - name: a\n    services: [s]\n",
       "slaves not supported in standalone mode"},
      {"slave without name", "slaves:\n  - grpc_url: h:1\n    services: [s]\n",
       "slave[0]: name cannot be empty"},
      {"duplicate slave names the second index",
       "slaves:\n  - {name: a, services: [s]}\n  - {name: b, services: [s]}\n"
       "  - {name: a, services: [s]}\n",
       "slave[2]: duplicate slave name \"a\""},
      {"slave without services", "slaves:\n  - {name: a, services: [s]}\n  - name: \"b\\tc\"\n",
       "slave \"b\\tc\": services cannot be empty"},
      {"max_retry 0", sa + "controller:\n  max_retry: 0\n",
       "controller.max_retry must be greater than 0"},
      {"negative retry_interval", sa + "controller:\n  retry_interval: -1\n",
       "controller.retry_interval must not be negative"},
      {"registration_timeout 0", sa + "controller:\n  registration_timeout: 0\n",
       "controller.registration_timeout must be greater than 0"},
      {"rpc_timeout 0", sa + "controller:\n  rpc_timeout: 0\n",
       "controller.rpc_timeout must be greater than 0"},
      {"recv size over bound", sa + "grpc:\n  controller:\n    max_recv_msg_size: 2048\n",
       "grpc.controller.max_recv_msg_size must be between 1 and 2047 MB, got 2048"},
      {"send size 0 is not optional", sa + "grpc:\n  cli:\n    max_send_msg_size: 0\n",
       "grpc.cli.max_send_msg_size must be between 1 and 2047 MB, got 0"},
      {"negative slave size", sa + "grpc:\n  slave:\n    max_recv_msg_size: -1\n",
       "grpc.slave.max_recv_msg_size must be between 1 and 2047 MB, got -1"},
      {"stream window above connection window",
       sa + "grpc:\n  controller:\n    initial_window_size: 16\n    initial_conn_window_size: 4\n",
       "grpc.controller.initial_window_size (16 MB) must not exceed "
       "grpc.controller.initial_conn_window_size (4 MB)"},
      {"window over bound", sa + "grpc:\n  slave:\n    initial_conn_window_size: 4096\n",
       "grpc.slave.initial_conn_window_size must be between 1 and 2047 MB, got 4096"},
      {"cli windows checked too",
       sa + "grpc:\n  cli:\n    initial_window_size: 8\n    initial_conn_window_size: 2\n",
       "grpc.cli.initial_window_size (8 MB) must not exceed grpc.cli.initial_conn_window_size (2 MB)"},
      {"unknown compressor", sa + "grpc:\n  controller:\n    compressor: zstd\n",
       "grpc.controller.compressor \"zstd\" is not supported, use \"\" or \"gzip\""},
      {"negative keepalive time", sa + "grpc:\n  controller:\n    keepalive:\n      time: -1\n",
       "grpc.controller.keepalive time and timeout must not be negative"},
      {"negative cli keepalive timeout", sa + "grpc:\n  cli:\n    keepalive:\n      timeout: -3\n",
       "grpc.cli.keepalive time and timeout must not be negative"},
      {"time without timeout", sa + "grpc:\n  slave:\n    keepalive:\n      time: 5\n      timeout: 0\n",
       "grpc.slave.keepalive.timeout must be greater than 0 when time is set"},
      {"negative min_time", sa + "grpc:\n  cli:\n    keepalive:\n      min_time: -1\n",
       "grpc.cli.keepalive.min_time must not be negative"},
      {"min_time above time", sa + "grpc:\n  cli:\n    keepalive:\n      time: 1\n      min_time: 5\n",
       "grpc.cli.keepalive.min_time (5s) must not exceed keepalive.time (1s): the server would "
       "disconnect a peer pinging at its own rate"},
      {"file_num that would never finish rotating", sa + "log:\n  rotate:\n    file_num: 9223372036854775807\n",
       "log.rotate.file_num must be between 0 and 10000, got 9223372036854775807"},
      {"negative file_num", sa + "log:\n  rotate:\n    file_num: -1\n",
       "log.rotate.file_num must be between 0 and 10000, got -1"},
      {"file_size whose bytes overflow", sa + "log:\n  rotate:\n    file_size: 8796093022208\n",
       "log.rotate.file_size must be between 0 and 8796093022207 MB, got 8796093022208"},
      {"negative file_size", sa + "log:\n  rotate:\n    file_size: -5\n",
       "log.rotate.file_size must be between 0 and 8796093022207 MB, got -5"},
      {"log before service", sa + "log:\n  rotate:\n    file_num: -1\nservice:\n  timeout: 0\n",
       "log.rotate.file_num must be between 0 and 10000, got -1"},
      {"service timeout 0", sa + "service:\n  timeout: 0\n", "service.timeout must be greater than 0"},
      {"group-writable mode", sa + "service:\n  config_file_mode: \"664\"\n",
       "service.config_file_mode \"664\" must not be group- or world-writable"},
      {"world-writable mode", sa + "service:\n  config_file_mode: \"0602\"\n",
       "service.config_file_mode \"0602\" must not be group- or world-writable"},
      {"0o prefix is not octal", sa + "service:\n  config_file_mode: \"0o644\"\n",
       "service.config_file_mode \"0o644\" is not a valid octal mode: strconv.ParseUint: parsing "
       "\"0o644\": invalid syntax"},
      {"non-octal digit", sa + "service:\n  config_file_mode: \"0648\"\n",
       "service.config_file_mode \"0648\" is not a valid octal mode: strconv.ParseUint: parsing "
       "\"0648\": invalid syntax"},
      {"empty mode", sa + "service:\n  config_file_mode: \"\"\n",
       "service.config_file_mode \"\" is not a valid octal mode: strconv.ParseUint: parsing \"\": "
       "invalid syntax"},
      {"mode beyond 32 bits", sa + "service:\n  config_file_mode: \"77777777777\"\n",
       "service.config_file_mode \"77777777777\" is not a valid octal mode: strconv.ParseUint: "
       "parsing \"77777777777\": value out of range"},
      {"msg_buf_max_size 0", sa + "cli:\n  msg_buf_max_size: 0\n",
       "cli.msg_buf_max_size must be greater than 0"},
      {"msg_buf_max_age 0", sa + "cli:\n  msg_buf_max_age: 0\n",
       "cli.msg_buf_max_age must be greater than 0"},
      {"session_timeout 0", sa + "cli:\n  session_timeout: 0\n",
       "cli.session_timeout must be greater than 0"},
      {"first failing step wins", "general:\n  mode: x\ncontroller:\n  max_retry: 0\n", "invalid mode x"},
      {"controller before grpc",
       sa + "controller:\n  rpc_timeout: 0\ngrpc:\n  slave:\n    max_recv_msg_size: 0\n",
       "controller.rpc_timeout must be greater than 0"},
      {"grpc before service",
       sa + "grpc:\n  slave:\n    max_recv_msg_size: 0\nservice:\n  timeout: 0\n",
       "grpc.slave.max_recv_msg_size must be between 1 and 2047 MB, got 0"},
      {"service before cli", sa + "service:\n  timeout: 0\ncli:\n  session_timeout: 0\n",
       "service.timeout must be greater than 0"},
      {"wrong kind from the loader", sa + "controller:\n  max_retry: many\n",
       "cannot parse 'controller.max_retry' as int: strconv.ParseInt: parsing \"many\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    auto conf = LoadYAML(c.yaml);
    ASSERT_FALSE(conf) << c.name;
    EXPECT_EQ(conf.error().message(), c.want) << c.name;
  }
}

// Check runs every step on its own: each failure in Load's order, the first being Load's error.
TEST_F(NodeConfigTest, CheckKeepsEveryFailure) {
  const std::string yaml =
      "general:\n  mode: Cluster\ncontroller:\n  max_retry: 0\ngrpc:\n  cli:\n    max_send_msg_size: 0\n"
      "service:\n  timeout: 0\ncli:\n  msg_buf_max_age: 0\n";
  auto loaded = LoadYAML(yaml);
  ASSERT_FALSE(loaded);
  const fs::path file = root_ / "conf" / kConfigFileName;
  Checked checked = Check(file, Paths::UnderRoot(root_), FakeHostname);
  EXPECT_EQ(checked.File, file.string());
  ASSERT_TRUE(checked.Conf.has_value());
  std::vector<std::string> got;
  for (const auto& e : checked.Problems) got.push_back(e.message());
  EXPECT_EQ(got, (std::vector<std::string>{"invalid mode Cluster", "controller.max_retry must be greater than 0",
                                           "grpc.cli.max_send_msg_size must be between 1 and 2047 MB, got 0",
                                           "service.timeout must be greater than 0",
                                           "cli.msg_buf_max_age must be greater than 0"}));
  EXPECT_EQ(got.front(), loaded.error().message());

  // A file that loads and validates has no problem; one the loader refuses has only that one.
  WriteFile(root_ / "other" / "node.yaml", "general:\n  mode: standalone\n");
  Checked good = Check(root_ / "other" / "node.yaml", Paths::UnderRoot(root_), FakeHostname);
  EXPECT_TRUE(good.Problems.empty());
  EXPECT_EQ(good.Conf->General.NodeName, "test-host");
  WriteFile(root_ / "other" / "bad.yaml", "general: [\n");
  Checked bad = Check(root_ / "other" / "bad.yaml", Paths::UnderRoot(root_), FakeHostname);
  ASSERT_EQ(bad.Problems.size(), 1u);
  EXPECT_FALSE(bad.Conf.has_value());

  // Without a file: tev.conf in the daemon's directories, the system one first.
  Checked none = Check(std::nullopt, Paths::UnderRoot(root_ / "empty"), FakeHostname);
  ASSERT_EQ(none.Problems.size(), 1u);
  EXPECT_EQ(none.Problems[0].message(), "config file not found");
  EXPECT_EQ(none.File, "");
  const Paths paths = Paths::UnderRoot(root_);
  WriteFile(paths.config_dir / kConfigFileName, "general:\n  mode: standalone\n");
  Checked found = Check(std::nullopt, paths, FakeHostname);
  EXPECT_TRUE(found.Problems.empty());
  EXPECT_EQ(found.File, (paths.config_dir / kConfigFileName).string());
}

TEST_F(NodeConfigTest, AcceptedEdgeValues) {
  const std::string sa = "general:\n  mode: standalone\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const Conf&)> check;
  };
  const Case cases[] = {
      {"equal windows", sa + "grpc:\n  controller:\n    initial_window_size: 16\n"
                             "    initial_conn_window_size: 16\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Grpc.Controller.InitialWindowSize, 16 * kMB);
         EXPECT_EQ(c.Grpc.Controller.InitialConnWindowSize, 16 * kMB);
       }},
      {"window 0 means not set", sa + "grpc:\n  slave:\n    initial_window_size: 0\n"
                                      "    initial_conn_window_size: 1\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Grpc.Slave.InitialWindowSize, 0);
         EXPECT_EQ(c.Grpc.Slave.InitialConnWindowSize, kMB);
       }},
      {"size bounds", sa + "grpc:\n  cli:\n    max_recv_msg_size: 2047\n    max_send_msg_size: 1\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Grpc.Cli.MaxRecvMsgSize, 2047 * kMB);
         EXPECT_EQ(c.Grpc.Cli.MaxSendMsgSize, kMB);
       }},
      {"keepalive off", sa + "grpc:\n  controller:\n    keepalive: {time: 0, timeout: 0}\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Grpc.Controller.Keepalive.Time, 0s);
         EXPECT_EQ(c.Grpc.Controller.Keepalive.Timeout, 0s);
       }},
      {"min_time with server pings off", sa + "grpc:\n  cli:\n    keepalive: {time: 0, min_time: 5}\n",
       [](const Conf& c) { EXPECT_EQ(c.Grpc.Cli.Keepalive.MinTime, 5s); }},
      {"min_time equal to time", sa + "grpc:\n  cli:\n    keepalive: {time: 5, min_time: 5}\n",
       [](const Conf& c) { EXPECT_EQ(c.Grpc.Cli.Keepalive.MinTime, 5s); }},
      {"retry_interval 0", sa + "controller:\n  retry_interval: 0\n",
       [](const Conf& c) { EXPECT_EQ(c.Controller.RetryInterval, 0s); }},
      {"gzip", sa + "grpc:\n  controller:\n    compressor: gzip\n",
       [](const Conf& c) { EXPECT_EQ(c.Grpc.Controller.Compressor, "gzip"); }},
      {"mode 600", sa + "service:\n  config_file_mode: \"600\"\n",
       [](const Conf& c) { EXPECT_EQ(c.Service.ConfigFileMode, 0600u); }},
      {"empty log file names", sa + "log:\n  api_log:\n    filename: ''\n  perf_log:\n    filename:\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Log.ALog.FileName, "api.log");
         EXPECT_EQ(c.Log.PLog.FileName, "perf.log");
         EXPECT_EQ(c.Log.PLog.Level, "info");
       }},
      {"log names kept", sa + "log:\n  entity_log: {filename: e.log, level: debug}\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Log.ELog.FileName, "e.log");
         EXPECT_EQ(c.Log.ELog.Level, "debug");
       }},
      {"rotation bounds", sa + "log:\n  rotate: {file_num: 10000, file_size: 8796093022207}\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Log.Rotate.FileNum, 10000);
         EXPECT_EQ(c.Log.Rotate.FileSize, 8796093022207);
       }},
      {"rotation off", sa + "log:\n  rotate: {file_num: 0, file_size: 0}\n",
       [](const Conf& c) {
         EXPECT_EQ(c.Log.Rotate.FileNum, 0);
         EXPECT_EQ(c.Log.Rotate.FileSize, 0);
       }},
      {"numbers as quoted text", sa + "cli:\n  msg_buf_max_age: \"60\"\n",
       [](const Conf& c) { EXPECT_EQ(c.Cli.MsgBufMaxAge, 60s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = LoadYAML(c.yaml);
    ASSERT_TRUE(conf) << conf.error().message();
    c.check(*conf);
  }
}

// The metrics endpoint answers anyone who reaches it: only loopback hosts are accepted.
TEST_F(NodeConfigTest, MetricsListenOnLoopbackOnly) {
  struct Case {
    const char* listen;
    std::optional<std::string> bind;  // nothing: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"127.3.2.1:1", "127.3.2.1:1"},
      {"[::1]:9464", "[::1]:9464"},
      {"localhost:9464", "127.0.0.1:9464"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"0.0.0.0:9464", std::nullopt},
      {":9464", std::nullopt},
      {"10.0.0.1:9464", std::nullopt},
      {"[::]:9464", std::nullopt},
      {"128.0.0.1:9464", std::nullopt},
      {"example.com:9464", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:http", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(LoopbackListenAddress(c.listen), c.bind);
    auto conf = LoadYAML(std::string("general:\n  mode: standalone\nmetrics:\n  listen: \"") + c.listen + "\"\n");
    if (c.bind) {
      ASSERT_TRUE(conf) << conf.error().message();
      EXPECT_EQ(conf->Metrics.Listen, c.listen);
    } else {
      ASSERT_FALSE(conf);
      EXPECT_EQ(conf.error().message(), std::string("metrics.listen \"") + c.listen +
                                            "\" must be a loopback address with a port, such as 127.0.0.1:9464, "
                                            "[::1]:9464 or localhost:9464");
    }
  }
  auto off = LoadYAML("general:\n  mode: standalone\n");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Metrics.Listen, "");
}

TEST_F(NodeConfigTest, IsolationModeByDefaultAndPerService) {
  struct Case {
    const char* section;                 // the isolation section as written
    std::vector<std::string> isolated;   // of the services a, b, c
    std::string refused;                 // the error, when the file is refused
  };
  const Case cases[] = {
      {"", {}, ""},
      {"isolation:\n  mode: isolated\n", {"a", "b", "c"}, ""},
      {"isolation:\n  services: {b: isolated}\n", {"b"}, ""},
      {"isolation:\n  mode: isolated\n  services:\n    a: in-process\n", {"b", "c"}, ""},
      {"isolation:\n  services: {}\n", {}, ""},
      {"isolation:\n  mode: sandboxed\n", {}, "isolation.mode \"sandboxed\" must be \"in-process\" or \"isolated\""},
      {"isolation:\n  services: {a: Isolated}\n", {},
       "isolation.services.a \"Isolated\" must be \"in-process\" or \"isolated\""},
      {"isolation:\n  services: [a]\n", {}, "isolation.services"},
      {"isolation:\n  poll_us: 10001\n", {}, "isolation.poll_us 10001 must be at most 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    auto conf = LoadYAML(std::string("general:\n  mode: standalone\n") + c.section);
    if (!c.refused.empty()) {
      ASSERT_FALSE(conf);
      EXPECT_NE(conf.error().message().find(c.refused), std::string::npos) << conf.error().message();
      continue;
    }
    ASSERT_TRUE(conf) << conf.error().message();
    std::vector<std::string> isolated;
    for (const char* name : {"a", "b", "c"}) {
      if (conf->Isolation.Isolated(name)) isolated.push_back(name);
    }
    EXPECT_EQ(isolated, c.isolated);
  }
  auto limits = LoadYAML("general:\n  mode: standalone\nisolation:\n  host: /opt/tevsnhost\n  user: svc\n  group: svc\n"
                         "  address_space_mb: 512\n  open_files: 64\n  processes: 32\n  poll_us: 0\n");
  ASSERT_TRUE(limits) << limits.error().message();
  EXPECT_EQ(limits->Isolation.Host, "/opt/tevsnhost");
  EXPECT_EQ(limits->Isolation.User, "svc");
  EXPECT_EQ(limits->Isolation.Group, "svc");
  EXPECT_EQ(limits->Isolation.AddressSpaceMB, 512u);
  EXPECT_EQ(limits->Isolation.OpenFiles, 64u);
  EXPECT_EQ(limits->Isolation.Processes, 32u);
  EXPECT_EQ(limits->Isolation.PollUs, 0u);
  auto plain = LoadYAML("general:\n  mode: standalone\n");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Isolation.PollUs, 200u);
}

TEST_F(NodeConfigTest, LoaderAndHostnameFailuresPassThrough) {
  auto missing = Load({(root_ / "nowhere").string()}, FakeHostname);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(config::ErrConfigFileNotFound));

  auto invalid = LoadYAML("general: [\n");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(config::ErrConfigFileFormatInvalid));

  const Err boom = Err::Sentinel("boom");
  auto no_host = LoadYAML("general:\n  mode: standalone\n", [&]() -> Result<std::string> {
    return Fail(boom);
  });
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message(), "failed to get hostname: boom");
  EXPECT_TRUE(no_host.error().Is(boom));

  // A given node name never asks for the host name.
  auto named = LoadYAML("general:\n  mode: standalone\n  node_name: n1\n",
                        [&]() -> Result<std::string> { return Fail(boom); });
  ASSERT_TRUE(named) << named.error().message();
}

// ---- cluster mode certificates --------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr NewKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// A certificate for `key`, signed by `issuer_key` under `issuer` (self-signed when null).
X509Ptr NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

class ClusterTest : public NodeConfigTest {
 protected:
  void SetUp() override {
    NodeConfigTest::SetUp();
    ca_key_ = NewKey();
    ca_ = NewCert("test-ca", ca_key_.get(), nullptr, nullptr);
    node_key_ = NewKey();
    node_ = NewCert("node", node_key_.get(), ca_.get(), ca_key_.get());
    certs_ = root_ / "cert";
    WriteFile(certs_ / "ca.crt", Pem(ca_.get()));
    WriteFile(certs_ / "node.pem", Pem(node_.get()));
    WriteFile(certs_ / "node.key", Pem(node_key_.get()));
  }

  std::string Yaml(const std::string& ca = "ca.crt", const std::string& cert = "node.pem",
                   const std::string& key = "node.key") const {
    return "mtls:\n  server_ca: " + (certs_ / ca).string() + "\n  node_cert: " +
           (certs_ / cert).string() + "\n  node_key: " + (certs_ / key).string() + "\n";
  }

  PkeyPtr ca_key_, node_key_;
  X509Ptr ca_, node_;
  fs::path certs_;
};

TEST_F(ClusterTest, LoadsTrustedRootsAndKeyPair) {
  // Other blocks and text around the certificates are skipped.
  WriteFile(certs_ / "bundle.crt", "# roots\n" + Pem(ca_.get()) + Pem(node_key_.get()) +
                                       "junk\n" + Pem(node_.get()));
  auto conf = LoadYAML(Yaml("bundle.crt"));
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->General.Mode, "cluster");
  EXPECT_EQ(conf->MTls.ServerCA.Count, 2u);
  EXPECT_EQ(conf->MTls.ServerCA.Pem, Pem(ca_.get()) + Pem(node_.get()));
  EXPECT_EQ(conf->MTls.NodeCert.CertChainPem, Pem(node_.get()));
  EXPECT_EQ(conf->MTls.NodeCert.PrivateKeyPem, Pem(node_key_.get()));
}

TEST_F(ClusterTest, CertificateFailures) {
  PkeyPtr other = NewKey();
  WriteFile(certs_ / "other.key", Pem(other.get()));
  WriteFile(certs_ / "empty.crt", "no certificates here\n");
  WriteFile(certs_ / "only-key.crt", Pem(ca_key_.get()));
  WriteFile(certs_ / "plain.key", "not pem\n");
  WriteFile(certs_ / "broken.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  fs::create_directories(certs_ / "dir.crt");
  const std::string dir = certs_.string();
  struct Case {
    const char* name;
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"missing CA", Yaml("none.crt"), "open " + dir + "/none.crt: no such file or directory"},
      {"CA is a directory", Yaml("dir.crt"), "read " + dir + "/dir.crt: is a directory"},
      {"CA without certificates", Yaml("empty.crt"), "failed to parse server CA (in " + dir + "/empty.crt)"},
      {"CA with only a key", Yaml("only-key.crt"), "failed to parse server CA (in " + dir + "/only-key.crt)"},
      {"missing node cert", Yaml("ca.crt", "none.pem"),
       "open " + dir + "/none.pem: no such file or directory"},
      {"missing node key", Yaml("ca.crt", "node.pem", "none.key"),
       "open " + dir + "/none.key: no such file or directory"},
      {"cert file without certificates", Yaml("ca.crt", "empty.crt"),
       "tls: failed to find any PEM data in certificate input (in " + dir + "/empty.crt)"},
      {"key file without PEM", Yaml("ca.crt", "node.pem", "plain.key"),
       "tls: failed to find any PEM data in key input (in " + dir + "/plain.key)"},
      {"unparsable key", Yaml("ca.crt", "node.pem", "broken.key"), "tls: failed to parse private key (in " + dir + "/broken.key)"},
      {"key of another certificate", Yaml("ca.crt", "node.pem", "other.key"),
       "tls: private key does not match public key (in " + dir + "/other.key) (in " + dir + "/node.pem)"},
  };
  for (const auto& c : cases) {
    auto conf = LoadYAML(c.yaml);
    ASSERT_FALSE(conf) << c.name;
    EXPECT_EQ(conf.error().message(), c.want) << c.name;
  }
}

TEST_F(ClusterTest, StandaloneNeverReadsCertificates) {
  auto conf = LoadYAML("general:\n  mode: standalone\n" + Yaml("none.crt", "none.pem", "none.key"));
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->MTls.ServerCA.Count, 0u);
  EXPECT_EQ(conf->MTls.NodeCert.PrivateKeyPem, "");
}

TEST_F(ClusterTest, SlavesAreCheckedBeforeCertificates) {
  auto conf = LoadYAML("slaves:\n  - name: ''\n" + Yaml("none.crt"));
  ASSERT_FALSE(conf);
  EXPECT_EQ(conf.error().message(), "slave[0]: name cannot be empty");

  auto ok = LoadYAML("slaves:\n  - {name: s1, grpc_url: 'h:52767', services: [a, b]}\n" + Yaml());
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Slaves.size(), 1u);
  EXPECT_EQ(ok->Slaves[0].GrpcUrl, "h:52767");
  EXPECT_EQ(ok->Slaves[0].Services, (std::vector<std::string>{"a", "b"}));
}

// ---- search order, the node tool and the process-wide record ---------------------------------

TEST_F(NodeConfigTest, DaemonPrefersSystemDirectoryAndToolPrefersLocal) {
  const Paths paths = Paths::UnderRoot(root_);
  WriteFile(paths.config_dir / kConfigFileName,
            "general: {mode: standalone}\ncli: {grpc: 'system:1'}\n");
  WriteFile(paths.local_config_dir / kConfigFileName,
            "general: {mode: standalone}\ncli: {grpc: 'local:2'}\n");

  auto daemon = Load(DaemonConfigDirs(paths), FakeHostname);
  ASSERT_TRUE(daemon) << daemon.error().message();
  EXPECT_EQ(daemon->Cli.Grpc, "system:1");

  auto tool = GetConfig(paths);
  ASSERT_TRUE(tool) << tool.error().message();
  EXPECT_EQ(tool->Url, "local:2");

  fs::remove(paths.config_dir / kConfigFileName);
  auto fallback = Load(DaemonConfigDirs(paths), FakeHostname);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Cli.Grpc, "local:2");
}

TEST_F(NodeConfigTest, ToolView) {
  const Paths paths = Paths::UnderRoot(root_);
  const fs::path file = paths.local_config_dir / kConfigFileName;

  // The tool checks only what it uses: an invalid mode does not stop it.
  WriteFile(file, "general: {mode: bogus}\ncli: {grpc: ':6000', session_timeout: 30}\n"
                  "grpc:\n  cli: {max_recv_msg_size: 8, max_send_msg_size: 2}\n");
  auto f = GetConfig(paths);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Url, "localhost:6000");
  EXPECT_EQ(f->SessionTimeout, 30s);
  EXPECT_EQ(f->Grpc.MaxRecvMsgSize, 8 * kMB);
  EXPECT_EQ(f->Grpc.MaxSendMsgSize, 2 * kMB);
  EXPECT_EQ(f->Grpc.Keepalive.TimeRaw, 5);

  struct Case {
    std::string yaml, want;
  };
  const Case cases[] = {
      {"grpc:\n  cli: {max_recv_msg_size: 4096}\n",
       "grpc.cli.max_recv_msg_size must be between 1 and 2047 MB, got 4096"},
      {"grpc:\n  cli: {max_send_msg_size: 0}\n",
       "grpc.cli.max_send_msg_size must be between 1 and 2047 MB, got 0"},
      {"cli: {session_timeout: 0}\n", "cli.session_timeout must be greater than 0"},
  };
  for (const auto& c : cases) {
    WriteFile(file, c.yaml);
    auto bad = GetConfig(paths);
    ASSERT_FALSE(bad) << c.yaml;
    EXPECT_EQ(bad.error().message(), c.want);
  }

  fs::remove(file);
  auto none = GetConfig(paths);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(config::ErrConfigFileNotFound));
}

// The sample shipped in the repository must load, as the README's run command uses it.
TEST(SampleFile, LoadsAsStandaloneWithDefaults) {
  auto conf = Load({TEV_SAMPLE_CONFIG_DIR}, FakeHostname);
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->General.Mode, "standalone");
  EXPECT_EQ(conf->Cli.Grpc, "localhost:52767");
  EXPECT_EQ(conf->Service.ConfigFileMode, 0600u);
}

TEST(GrpcValues, SizeBytes) {
  EXPECT_EQ(GrpcSizeBytes("k", 0, true), 0);
  EXPECT_EQ(GrpcSizeBytes("k", 1, false), kMB);
  EXPECT_EQ(GrpcSizeBytes("k", 2047, true), 2047 * kMB);
  EXPECT_EQ(GrpcSizeBytes("k", 0, false).error().message(), "k must be between 1 and 2047 MB, got 0");
  EXPECT_EQ(GrpcSizeBytes("k", -1, true).error().message(), "k must be between 1 and 2047 MB, got -1");
  EXPECT_EQ(GrpcSizeBytes("k", 2048, true).error().message(),
            "k must be between 1 and 2047 MB, got 2048");
  EXPECT_EQ(GrpcSizeBytes("k", 1LL << 40, true).error().message(),
            "k must be between 1 and 2047 MB, got 1099511627776");
}

TEST(GrpcValues, WindowsAndKeepalive) {
  auto w = GrpcWindowSizes("p", 0, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Stream, 0);
  EXPECT_EQ(w->Connection, 0);
  auto only_stream = GrpcWindowSizes("p", 16, 0);  // one unset window is never compared
  ASSERT_TRUE(only_stream);
  EXPECT_EQ(only_stream->Stream, 16 * kMB);

  auto k = GrpcKeepaliveDurations("p", 7, 3);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Time, 7s);
  EXPECT_EQ(k->Timeout, 3s);
  auto timeout_only = GrpcKeepaliveDurations("p", 0, 3);
  ASSERT_TRUE(timeout_only);
  EXPECT_EQ(timeout_only->Timeout, 3s);
}

// The only test that touches the process-wide record.
TEST_F(NodeConfigTest, InitLoadsOnceAndKeepsNothingOnFailure) {
  const Paths paths = Paths::UnderRoot(root_);
  auto first = Init(paths, FakeHostname);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(config::ErrConfigFileNotFound));

  WriteFile(paths.config_dir / kConfigFileName, "general: {mode: x}\n");
  auto invalid = Init(paths, FakeHostname);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid mode x");

  WriteFile(paths.config_dir / kConfigFileName, "general: {mode: standalone, node_name: one}\n");
  auto loaded = Init(paths, FakeHostname);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->General.NodeName, "one");

  WriteFile(paths.config_dir / kConfigFileName, "general: {mode: standalone, node_name: two}\n");
  auto again = Init(paths, FakeHostname);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), loaded->get());
  EXPECT_EQ((*again)->General.NodeName, "one");
}

}  // namespace
}  // namespace tev::nodeconfig
