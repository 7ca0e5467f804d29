// The checks a node configuration passes before the daemon runs on it, in the daemon's start order:
// the file is loaded and validated (with the certificates of cluster mode), the log levels are
// parsed as the log set-up parses them, and the configured network interfaces are checked against
// this host. The daemon's start and the tools' "config check" both run them, so a file the check
// passes gets past these steps of a start, and each problem reads as the daemon reports it.
//
// Pure apart from reading the configuration and certificate files and listing the host's
// interfaces (and the process-wide record of Init, for the daemon); safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tev/nodeconfig/conf.h"
#include "tev/nodeconfig/nodeconfig.h"
#include "tev/util/err.h"
#include "tev/util/paths.h"

namespace tev::nodeconfig {

// The start step a problem belongs to.
enum class PreflightStep {
  Config,      // loading and validating the file: "Failed to get config due to: <message>"
  Log,         // the log settings: "Failed to init log due to: <message>"
  Interfaces,  // the node object's host check: "Init failed: <message>"
};

struct PreflightProblem {
  PreflightStep Step = PreflightStep::Config;
  Err Error;
  // The line the daemon reports it with (see PreflightStep).
  std::string Line() const;
};

// What a file may hold that the daemon starts with but an operator most likely did not mean: one
// text per warning, for `file` (the file the record was loaded from) and its record.
using PreflightWarningsFn = std::function<std::vector<std::string>(const std::filesystem::path& file, const Conf&)>;

struct PreflightOptions {
  // That file (any name); unset: "tev.conf" in the daemon's directories (paths.config_dir, then
  // ./config).
  std::optional<std::filesystem::path> File;
  // The tools report every problem; the daemon stops at the first and loads the process-wide record
  // (Init) on the way, so a failed start reports exactly what a start without the preflight did.
  bool EveryProblem = false;
  // The last step to run. The daemon stops after Log: its node object runs the interface check
  // when it is created, once the log and the error factory that the check's errors go through
  // exist.
  PreflightStep Through = PreflightStep::Interfaces;
  HostnameFn Hostname = OsHostname;
  // With EveryProblem: run once the record is loaded, whatever the later steps find.
  PreflightWarningsFn Warnings;
};

struct Preflight {
  std::string File;  // the file that was read (EveryProblem only); empty when none was found
  std::shared_ptr<const nodeconfig::Conf> Conf;  // the record, unless loading failed
  std::vector<PreflightProblem> Problems;        // in step order
  std::vector<std::string> Warnings;             // from PreflightOptions::Warnings

  bool ok() const { return Problems.empty(); }
};

Preflight RunPreflight(const Paths& paths, const PreflightOptions& options = {});

}  // namespace tev::nodeconfig
