#include "tev/nodeconfig/preflight.h"

#include <utility>

#include "tev/log/log.h"
#include "tev/nodeconfig/host_check.h"

namespace tev::nodeconfig {
namespace {

// The log set-up parses these levels (API, entity, performance, then runtime); an empty level
// leaves the stream's default.
void CheckLogLevels(const Log& log, bool everyProblem, std::vector<PreflightProblem>& out) {
  for (const auto* level : {&log.ALog.Level, &log.ELog.Level, &log.PLog.Level, &log.RLog.Level}) {
    if (level->empty()) continue;
    if (auto parsed = tev::log::ParseLevel(*level); !parsed) {
      out.push_back({PreflightStep::Log, parsed.error()});
      if (!everyProblem) return;
    }
  }
}

}  // namespace

std::string PreflightProblem::Line() const {
  switch (Step) {
    case PreflightStep::Config:
      return "Failed to get config due to: " + Error.message();
    case PreflightStep::Log:
      return "Failed to init log due to: " + Error.message();
    case PreflightStep::Interfaces:
      return "Init failed: " + Error.message();
  }
  return Error.message();
}

Preflight RunPreflight(const Paths& paths, const PreflightOptions& options) {
  Preflight pre;
  if (options.EveryProblem) {
    Checked checked = Check(options.File, paths, options.Hostname);
    pre.File = std::move(checked.File);
    for (auto& err : checked.Problems) pre.Problems.push_back({PreflightStep::Config, std::move(err)});
    if (checked.Conf) pre.Conf = std::make_shared<const Conf>(std::move(*checked.Conf));
  } else {
    // The daemon's record: Init reads "tev.conf" in the daemon's directories.
    auto conf = Init(paths, options.Hostname);
    if (!conf) {
      pre.Problems.push_back({PreflightStep::Config, conf.error()});
      return pre;
    }
    pre.Conf = std::move(*conf);
  }
  if (!pre.Conf) return pre;
  if (options.EveryProblem && options.Warnings) pre.Warnings = options.Warnings(pre.File, *pre.Conf);
  if ((!pre.ok() && !options.EveryProblem) || options.Through == PreflightStep::Config) return pre;

  CheckLogLevels(pre.Conf->Log, options.EveryProblem, pre.Problems);
  if ((!pre.ok() && !options.EveryProblem) || options.Through == PreflightStep::Log) return pre;

  if (auto ok = CheckInterfaces(pre.Conf->General.Interfaces); !ok) {
    pre.Problems.push_back({PreflightStep::Interfaces, Err(ok.error().message())});
  }
  return pre;
}

}  // namespace tev::nodeconfig
