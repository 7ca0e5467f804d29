// The tevsnd daemon: start-up, the run in cluster or standalone mode, and shutdown.
//
// Run owns the whole sequence and returns the process exit status. Everything that touches the
// machine comes in through DaemonEnv, so tests run the real sequence over temporary directories.
#pragma once

#include <functional>
#include <string>

#include "tev/util/paths.h"
#include "tev/util/signals.h"

namespace tev::daemon {

struct DaemonEnv {
  Paths paths = Paths::System();
  // Receives SIGINT and SIGTERM (and stop requests from other parts of the node). Capacity 10.
  util::SignalQueue* endChan = nullptr;
  // Lines for standard error before any logger exists.
  std::function<void(const std::string&)> writeStderr;
};

int Run(const DaemonEnv& env);

// "2006/01/02 15:04:05 " in local time: the prefix of the two start-up failure lines.
std::string StderrTimePrefix();

}  // namespace tev::daemon
