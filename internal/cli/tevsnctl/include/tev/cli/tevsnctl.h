// tevsnctl: the node's maintenance tool. Its "service" commands drive the services of one node over
// the local stream and print every answer as protojson; its "rpc" commands list, describe and call
// the node's methods from the compiled-in descriptors. The node's address comes from the first of:
// --endpoint (default TEVSNCTL_ENDPOINT), the remembered endpoint file, cli.grpc of the node's
// configuration, 127.0.0.1:52767; an explicitly given address is remembered after a success.
//
// One App serves one invocation on one thread.
#pragma once

#include <chrono>
#include <iostream>
#include <string>

#include "tev/cli/docs.h"
#include "tev/util/paths.h"
#include "tev/version.h"

namespace tev::cli::tevsnctl {

inline constexpr const char* kVersion = tev::kVersionText;
inline constexpr const char* kDefaultEndpoint = "127.0.0.1:52767";

struct App {
  std::istream* In = &std::cin;
  std::ostream* Out = &std::cout;
  std::ostream* Err = &std::cerr;
  std::string endpoint;
  std::chrono::nanoseconds timeout{std::chrono::seconds(30)};

  // Runs the whole program and returns its exit status: 0 when the command did what was asked,
  // else 1 after printing "error: ..." on Err, or after printing an answer that carries the node's
  // error. paths supplies the default endpoint file and the node configuration's directory.
  // "service messages" ends on SIGINT or SIGTERM delivered through util::SignalHub (status 0).
  int Run(int argc, const char* const* argv, const Paths& paths = Paths::System());
};

// The manual page or a completion script, generated from the command tree.
std::string Document(docs::Kind kind, const Paths& paths = Paths::System());

}  // namespace tev::cli::tevsnctl
