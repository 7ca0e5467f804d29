// CPU time and context switches of a process, read around a measured run: this process from
// getrusage, another one from /proc (utime + stime of its stat line, switches summed over the
// threads it has now: those of threads that ended are gone from /proc).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tev::bench {

struct ProcessUsage {
  double cpuSeconds = 0;
  double switches = 0;
};

inline ProcessUsage SelfUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

inline ProcessUsage UsageOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statFile(dir + "/stat");
  std::string text;
  std::getline(statFile, text);
  ProcessUsage usage;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return usage;
  // Fields after the command name: the 3rd of the line is the state, utime and stime the 14th and 15th.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  usage.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string key;
    while (status >> key) {
      double n = 0;
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> n;
        usage.switches += n;
      }
      status.ignore(1 << 16, '\n');
    }
  }
  return usage;
}

}  // namespace tev::bench
