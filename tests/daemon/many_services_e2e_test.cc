// The real tevsnd with 2,000 services under the service manager's default soft limit of 1,024
// open files: every service loads and the daemon becomes ready, whether or not it may raise the
// soft limit, because an idle service holds no descriptor of its own. One service whose log file
// cannot be opened fails its own initialisation with the reason; the node carries on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <map>
#include <string>

#include "daemon_fixture.h"
#include "stream_client.h"

using namespace tev_daemon_test;

namespace {

constexpr int kServices = 2000;

// "Max open files" of /proc/<pid>/limits: the soft limit.
long SoftOpenFiles(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class ManyServicesTest : public DaemonTest {
 protected:
  // kServices services and "broken", all one library (the probe that opens its loggers in Init).
  void InstallServices() {
    const fs::path lib = root_ / "usr/local/tev/lib/testlogger.so";
    fs::create_directories(lib.parent_path());
    fs::copy_file(LOGGER_PLUGIN_PATH, lib);
    const fs::path dir = root_ / "usr/local/tev/servicenode/services";
    fs::create_directories(dir);
    for (int i = 0; i < kServices; ++i) {
      fs::create_symlink(lib, dir / ("s" + std::to_string(10000 + i) + ".so"));
    }
    fs::create_symlink(lib, dir / "broken.so");
    // Its runtime log cannot be opened: a directory stands in its place.
    fs::create_directories(LogFile("broken_runtime.log"));
  }
};

TEST_F(ManyServicesTest, TwoThousandServicesUnderASoftLimitOf1024) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t kSoft = 1024;
  struct Case {
    const char* what;
    rlim_t hard;
  };
  std::vector<Case> cases{{"hard limit 1024: the soft limit stays", kSoft}};
  if (own.rlim_max > kSoft) cases.push_back({"hard limit above: the soft limit is raised to it", own.rlim_max});
  WriteConf(StandaloneConf());
  InstallServices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(LogFile("tev_runtime.log"));
    nofile_ = rlimit{kSoft, c.hard};
    Start();
    EXPECT_EQ(notify_.Receive(120s), "STATUS=Starting TEV Service Node...\n");
    ASSERT_EQ(notify_.Receive(300s), "READY=1\nSTATUS=TEV Service Node ready\n");
    EXPECT_EQ(SoftOpenFiles(pid_), static_cast<long>(c.hard));
    EXPECT_LT(OpenDescriptors(pid_), 200) << "descriptors do not grow with idle services";

    tev::nodeapi::testing::StreamClient client(port_, std::chrono::seconds(120));
    std::vector<tev_local::UpdateServiceStateRequest> snapshot;
    const auto info = client.Open(kServices + 1, &snapshot);
    EXPECT_EQ(info.services_size(), kServices + 1);
    std::map<std::int64_t, int> byState;
    for (const auto& s : snapshot) {
      if (s.service_name() == "broken") {
        EXPECT_EQ(s.state(), 1) << "its initialisation failed; it stays loaded";
      } else {
        ++byState[s.state()];
      }
    }
    EXPECT_EQ(byState, (std::map<std::int64_t, int>{{2, kServices}})) << "every other service is initialised";

    const std::string log = ReadFile(LogFile("tev_runtime.log"));
    const std::string path = "/var/log/tev/servicenode/broken_runtime.log";
    EXPECT_NE(log.find("service broken init failed, err: "), std::string::npos);
    EXPECT_NE(log.find("could not open or create log file " + path + ": open " + path + ": is a directory"),
              std::string::npos);
    EXPECT_EQ(log.find("too many open files"), std::string::npos);
    if (c.hard != kSoft) {
      EXPECT_NE(log.find("open files limit raised from 1024 to " + std::to_string(c.hard)), std::string::npos);
    }

    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(notify_.Receive(60s), "STOPPING=1\nSTATUS=Shutting down...\n");
    EXPECT_EQ(WaitExit(300s), 0);
  }
}

}  // namespace
