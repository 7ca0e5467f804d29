// tevsnd: the TEV service node daemon. It takes no arguments; everything comes from tev.conf.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "tev/daemon/daemon.h"
#include "tev/util/signals.h"

int main() {
  // Before any other thread exists, so every thread inherits the blocked signal mask.
  tev::util::SignalHub::Install();
  tev::util::SignalQueue endChan(10);
  auto stopSignals = tev::util::SignalHub::Instance().Subscribe({SIGINT, SIGTERM}, [&](int sig) { endChan.TryPut(sig); });

  tev::daemon::DaemonEnv env;
  env.endChan = &endChan;
  const int status = tev::daemon::Run(env);
  // Plugin calls abandoned after their time limit may still be running on their own threads, and
  // the servers end with the process: leave without running static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
