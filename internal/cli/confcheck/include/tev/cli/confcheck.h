// "config check" of both operator tools: would this node configuration start the daemon? It runs the
// daemon's own preflight (tev/nodeconfig/preflight.h: the file, the log levels, the configured
// network interfaces) and reports every problem; nothing contacts a node or writes a file.
//
// Pure apart from reading the configuration and certificate files; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>

#include "tev/util/err.h"
#include "tev/util/paths.h"

namespace tev::cli::confcheck {

// Prints one line per problem, as the daemon would report it at start ("Failed to get config due
// to: ...", "Failed to init log due to: ...", "Init failed: ..."), then one "warning: ..." line per
// warning (confwarnings.h), then a verdict line on a valid file. Returns an error naming the file
// when there was any problem, or when `strict` and there was a warning. `file` unset: "tev.conf" in
// the daemon's directories (paths.config_dir, then ./config).
Result<void> Run(const std::optional<std::filesystem::path>& file, const Paths& paths, std::ostream& out,
                 bool strict = false);

}  // namespace tev::cli::confcheck
