#include "tev/cli/confcheck.h"

#include <fmt/format.h>

#include <string>

#include "tev/cli/confwarnings.h"
#include "tev/log/log.h"
#include "tev/nodeconfig/nodeconfig.h"
#include "tev/server/host_check.h"

namespace tev::cli::confcheck {

Result<void> Run(const std::optional<std::filesystem::path>& file, const Paths& paths, std::ostream& out,
                 bool strict) {
  nodeconfig::Checked checked = nodeconfig::Check(file, paths);
  std::size_t problems = 0;
  auto report = [&](const char* stage, const Err& err) {
    out << stage << err.message() << "\n";
    ++problems;
  };
  for (const Err& err : checked.Problems) report("Failed to get config due to: ", err);
  if (checked.Conf) {
    // The daemon's log set-up parses these levels (API, entity, performance, then runtime).
    const nodeconfig::Log& log = checked.Conf->Log;
    for (const auto* level : {&log.ALog.Level, &log.ELog.Level, &log.PLog.Level, &log.RLog.Level}) {
      if (level->empty()) continue;  // an empty level leaves the stream's default
      if (auto parsed = log::ParseLevel(*level); !parsed) report("Failed to init log due to: ", parsed.error());
    }
    // Then the node object checks the configured interfaces against this host.
    if (auto ok = node::CheckInterfaces(checked.Conf->General.Interfaces); !ok) {
      report("Init failed: ", Err(ok.error().message()));
    }
  }
  std::vector<std::string> warnings;
  if (checked.Conf) warnings = Warnings(checked.File, *checked.Conf);
  for (const auto& warning : warnings) out << "warning: " << warning << "\n";
  const std::string name = checked.File.empty() ? std::string(nodeconfig::kConfigFileName) : checked.File;
  if (problems > 0) return Fail(fmt::format("config file {} is not valid ({} problem(s))", name, problems));
  if (warnings.empty()) {
    out << "config file " << name << " is valid\n";
    return {};
  }
  if (strict) return Fail(fmt::format("config file {} is valid but has {} warning(s) (--strict)", name, warnings.size()));
  out << "config file " << name << " is valid (" << warnings.size() << " warning(s))\n";
  return {};
}

}  // namespace tev::cli::confcheck
