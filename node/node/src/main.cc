// tevsnd: the TEV service node daemon. It takes no arguments but --help and --version; everything
// comes from tev.conf.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "tev/daemon/daemon.h"
#include "tev/util/signals.h"

int main(int argc, char** argv) {
  // Before anything is read, bound or started.
  if (auto status = tev::daemon::HandleArguments(argc, argv, std::cout, std::cerr)) {
    std::cout.flush();
    return *status;
  }
  // A write to a closed pipe (standard output piped into a reader that ended, a journal socket
  // gone) fails with EPIPE instead of ending the daemon without stopping its services.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any other thread exists, so every thread inherits the blocked signal mask.
  tev::util::SignalHub::Install();
  tev::util::SignalQueue endChan(10);
  auto stopSignals = tev::util::SignalHub::Instance().Subscribe({SIGINT, SIGTERM}, [&](int sig) { endChan.TryPut(sig); });

  tev::daemon::DaemonEnv env;
  env.endChan = &endChan;
  env.lastWord = true;
  const int status = tev::daemon::Run(env);
  // Plugin calls abandoned after their time limit may still be running on their own threads, and
  // the servers end with the process: leave without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
