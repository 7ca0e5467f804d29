// tevsncli: the flag-driven operator tool of a standalone node. One invocation reads the tool's view
// of "tev.conf", opens one local stream to the node, performs one command, prints one result line
// and ends.
//
// Run is meant to be called once per process (or once per test) from one thread.
#pragma once

#include <ostream>

#include "tev/util/paths.h"
#include "tev/version.h"

namespace tev::tevsncli {

inline constexpr const char* kVersion = tev::kVersionText;

// The whole program: returns the exit status (2 when the settings cannot be read, 1 for a command
// line the parser refuses or a configuration that "config check" finds invalid, else 0; command
// failures are reported on out).
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        const Paths& paths = Paths::System());

}  // namespace tev::tevsncli
