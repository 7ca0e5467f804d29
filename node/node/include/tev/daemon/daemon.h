// The tevsnd daemon: start-up, the run in cluster or standalone mode, and shutdown.
//
// Run owns the whole sequence and returns the process exit status. Everything that touches the
// machine comes in through DaemonEnv, so tests run the real sequence over temporary directories.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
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
  // Once the log is set up, a fatal signal or an exit() leaves one line naming the plugin call that
  // caused it (tev/server/last_word.h). Process-wide, so only the real daemon asks for it.
  bool lastWord = false;
};

int Run(const DaemonEnv& env);

// Exit statuses of the daemon.
inline constexpr int kExitStopped = 0;      // orderly stop
inline constexpr int kExitConfig = 1;       // configuration, logging or node set-up failure
inline constexpr int kExitUsage = 2;        // a command-line argument other than --help, -h, --version
inline constexpr int kExitListen = 3;       // the local stream could not listen on cli.grpc

// The daemon takes no arguments but --help/-h and --version, which print and end the program before
// anything is read; any other argument is a usage error. Returns the exit status when the program
// is to end here, nothing when it is to run.
std::optional<int> HandleArguments(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// "2006/01/02 15:04:05 " in local time: the prefix of the two start-up failure lines.
std::string StderrTimePrefix();

}  // namespace tev::daemon
