// tevsnctl: maintenance and test access to one service node's local gRPC service.
#include "tev/cli/tevsnctl.h"
#include "tev/log/log.h"
#include "tev/util/signals.h"

int main(int argc, char** argv) {
  // Before any other thread exists: "service messages" ends on SIGINT/SIGTERM by a subscription;
  // every other command keeps their default effect.
  tev::util::SignalHub::Install();
  // The default logger exists from the start, as in every program of the node.
  (void)tev::log::R();
  tev::cli::tevsnctl::App app;
  return app.Run(argc, argv);
}
