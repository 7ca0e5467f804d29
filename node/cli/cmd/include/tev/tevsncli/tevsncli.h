// tevsncli: the flag-driven operator tool of a standalone node. One invocation reads the tool's view
// of "tev.conf", opens one local stream to the node, performs one command, prints one result line
// and ends.
//
// Run is meant to be called once per process (or once per test) from one thread.
#pragma once

#include <ostream>
#include <string>

#include "tev/cli/docs.h"

#include "tev/util/paths.h"
#include "tev/version.h"

namespace tev::tevsncli {

inline constexpr const char* kVersion = tev::kVersionText;

// The whole program: returns the exit status: 0 when the command did what was asked, 1 when it
// did not (its line on out says why) or the parser refused the command line, 2 when the settings
// cannot be read. Help, the version, "config check" and the generated documents need no settings.
int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
        const Paths& paths = Paths::System());

// The manual page or a completion script, generated from the command tree.
std::string Document(cli::docs::Kind kind, const Paths& paths = Paths::System());

}  // namespace tev::tevsncli
