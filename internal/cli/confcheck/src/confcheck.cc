#include "tev/cli/confcheck.h"

#include <fmt/format.h>

#include <string>

#include "tev/nodeconfig/preflight.h"

namespace tev::cli::confcheck {

Result<void> Run(const std::optional<std::filesystem::path>& file, const Paths& paths, std::ostream& out) {
  nodeconfig::PreflightOptions options;
  options.File = file;
  options.EveryProblem = true;
  const nodeconfig::Preflight pre = nodeconfig::RunPreflight(paths, options);
  for (const auto& problem : pre.Problems) out << problem.Line() << "\n";
  const std::string name = pre.File.empty() ? std::string(nodeconfig::kConfigFileName) : pre.File;
  if (!pre.ok()) return Fail(fmt::format("config file {} is not valid ({} problem(s))", name, pre.Problems.size()));
  out << "config file " << name << " is valid\n";
  return {};
}

}  // namespace tev::cli::confcheck
