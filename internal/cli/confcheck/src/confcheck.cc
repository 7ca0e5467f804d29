/*
 * Runs the daemon's preflight with Warnings plugged in and turns its outcome into printed lines
 * and a result. Problems are weighed before warnings, so strict matters only for a file without
 * problems.
 */
#include "tev/cli/confcheck.h"

#include <fmt/format.h>

#include <string>

#include "tev/cli/confwarnings.h"
#include "tev/nodeconfig/preflight.h"

namespace tev::cli::confcheck {

Result<void> Run(const std::optional<std::filesystem::path>& file, const Paths& paths, std::ostream& out,
                 bool strict) {
  nodeconfig::PreflightOptions options;
  options.File = file;
  // Asks for the whole list of problems, since the error below reports their count.
  options.EveryProblem = true;
  options.Warnings = Warnings;
  const nodeconfig::Preflight pre = nodeconfig::RunPreflight(paths, options);
  for (const auto& problem : pre.Problems) out << problem.Line() << "\n";
  for (const auto& warning : pre.Warnings) out << "warning: " << warning << "\n";
  // The preflight may name no file; the messages then use the default file name.
  const std::string name = pre.File.empty() ? std::string(nodeconfig::kConfigFileName) : pre.File;
  if (!pre.ok()) return Fail(fmt::format("config file {} is not valid ({} problem(s))", name, pre.Problems.size()));
  if (pre.Warnings.empty()) {
    out << "config file " << name << " is valid\n";
    return {};
  }
  if (strict) {
    return Fail(fmt::format("config file {} is valid but has {} warning(s) (--strict)", name, pre.Warnings.size()));
  }
  out << "config file " << name << " is valid (" << pre.Warnings.size() << " warning(s))\n";
  return {};
}

}  // namespace tev::cli::confcheck
