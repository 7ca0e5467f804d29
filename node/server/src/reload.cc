// Reloading one service's plugin file while the node and its other services run on: the new file
// is read and checked first, then the old plugin goes (stop when due, finish) and the new one
// comes in through the load's own steps; a new plugin that cannot be made or initialised gives
// way to the previous one again, brought back to where the old one was. For an isolated service
// the previous plugin is the file its hosts were started from, still held open.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tev/host/isolated.h"
#include "tev/server/node_errors.h"
#include "tev/server/plugin_library.h"
#include "tev/server/server.h"
#include "tev/server/stats.h"
#include "tev/log/log.h"
#include "tev/util/gotext.h"

namespace tev::node {

namespace code = tev::errors::code;
using S = ServiceState;

namespace {

// What a reload keeps of the service it replaces.
struct Former {
  S state = S::kNotLoaded;
  bool autoStart = false;
  bool autoStop = true;
  std::chrono::nanoseconds timeout{};
  // Started again after the new plugin's Init: it was starting or running.
  bool restart = false;
};

std::string Describe(const ServiceView& svc) {
  return svc.Version().ToString() + " " + StateWord(svc.State());
}

// What went wrong in the start of a reloaded plugin, if anything, in the words of a local start.
std::optional<std::string> StartTrouble(const CommandOutcome& out, std::chrono::nanoseconds limit) {
  if (out.timedOut) return "the start timed out after " + tev::util::FormatDuration(limit);
  switch (out.failed) {
    case CommandOutcome::Step::kStart:
      return "failed to start service: " + out.err;
    case CommandOutcome::Step::kConfigOps:
      return "config ops failed: " + out.err;
    case CommandOutcome::Step::kNone:
    case CommandOutcome::Step::kStop:
    case CommandOutcome::Step::kPlugin:
      break;
  }
  return std::nullopt;
}

}  // namespace

tev::errors::Result<std::string> TEVNode::ReloadService(const std::string& name) {
  std::lock_guard serial(reloadMu_);
  NodeServicePtr old = FindService(name);
  if (!old) return std::unexpected(ServiceErr(code::kServiceNotFound, name));
  const auto path = paths_.services_dir / (name + ".so");
  tev::log::R().Infof("reload service {}, in path {} ...", name, path.string());

  // Checked before the old plugin is touched: a refused file changes nothing. An isolated
  // service's new file is opened and checked here, and its new host started from it.
  const bool isolated = conf().Isolation.Isolated(name);
  Result<PluginImage> image = PluginImage{};
  tev::host::PluginFilePtr newFile;
  if (!isolated) {
    image = ReadServicePlugin(path);
  } else if (auto opened = OpenPluginFile(path); !opened) {
    image = std::unexpected(opened.error());
  } else {
    newFile = std::make_shared<const tev::util::UniqueFd>(std::move(*opened));
  }
  if (!image) {
    tev::log::R().Errorf("service {} reload refused, err: {}", name, image.error().message());
    return std::unexpected(ServiceErr(code::kSystemInternal, name,
                                      "reload refused, the loaded plugin is kept: " + image.error().message()));
  }

  Former former;
  std::string stopNote;
  // What the old plugin's hosts ran: kept past its Finish for going back to it.
  tev::host::PluginFilePtr previousFile;
  {
    // As an unload takes it: a record still held after its time limit is in a call that never
    // returns, and the service is left as it is.
    auto locked = NodeService::WriteView::TryWithin(old, old->Timeout);
    if (!locked) {
      serviceStillBusy(name, nullptr);
      return std::unexpected(ServiceErr(code::kSystemInternal, name,
                                        "reload refused, the loaded plugin is kept: still busy in a plugin call after " +
                                            tev::util::FormatDuration(old->Timeout)));
    }
    const NodeService::WriteView& svc = *locked;
    // Unloaded while this reload waited for the record.
    if (svc.State() == S::kNotLoaded) return std::unexpected(ServiceErr(code::kServiceNotFound, name));
    former = {svc.State(), svc.AutoStart(), svc.AutoStop(), svc.Timeout(),
              svc.State() == S::kStarting || svc.State() == S::kRunning};
    previousFile = tev::host::PluginFileOf(svc.API().get());
    if (former.state == S::kStarting || former.state == S::kRunning || former.state == S::kError) {
      CallOutcome stop = applyServiceStop(svc);
      // The old plugin goes either way; a stop that did not end is left to its thread.
      if (stop.timedOut) {
        stopNote = "; the previous plugin's stop timed out after " + tev::util::FormatDuration(svc.Timeout());
      } else if (!stop.err.ok()) {
        stopNote = "; the previous plugin's stop failed: " + stop.err.message();
      }
    }
    applyServiceFinish(svc);
    // Commands that found the record before it went see a service that is no longer loaded.
    svc.SetState(S::kNotLoaded);
  }
  const std::optional<std::string> config = getServiceConfig(name);

  // Puts a record made by `entry` (in process) or by a host started from `file` (isolated) in the
  // table, initialises it and starts it as the old one was.
  // Returns the error of making or initialising it (the record then stays in state 0 or 1), or
  // the record's description and what went wrong in the start, if anything.
  struct Installed {
    std::string description;
    std::optional<std::string> startTrouble;
  };
  auto install = [&](tev::service::NewTEVServiceFn entry, const tev::host::PluginFilePtr& file) -> Result<Installed> {
    Result<NodeServicePtr> made = Fail("no plugin");
    if (isolated) {
      auto host = startIsolated(name, path, file, former.timeout);
      if (!host) return std::unexpected(host.error());
      made = makeServiceRecord(name, former.timeout, former.autoStart, former.autoStop, [&] { return host->release(); });
    } else {
      made = makeServiceRecord(name, former.timeout, former.autoStart, former.autoStop, entry);
    }
    if (!made) return std::unexpected(made.error());
    NodeService::WriteView svc(*made);
    services_.Put(svc.Record());
    CallOutcome init = applyServiceInit(svc);
    if (init.timedOut || !init.err.ok()) {
      const std::string why = init.timedOut ? "init timed out after " + tev::util::FormatDuration(svc.Timeout())
                                            : "init failed: " + init.err.message();
      // The failed object goes as an unloaded one would.
      applyServiceFinish(svc);
      svc.SetState(S::kNotLoaded);
      return Fail(why);
    }
    svc.SetState(S::kStopped);
    std::optional<std::string> trouble;
    if (former.restart && config) trouble = StartTrouble(runTransition(svc, kLocalStart, *config, nullptr), svc.Timeout());
    return Installed{Describe(svc), std::move(trouble)};
  };

  auto fresh = install(image->entry, newFile);
  if (fresh) {
    if (!isolated) AdoptServicePlugin(path, *image);
    tev::log::R().Infof("service {} reloaded, {}", name, fresh->description);
    if (fresh->startTrouble) {
      return std::unexpected(ServiceErr(code::kSystemInternal, name,
                                        "reloaded as " + fresh->description + ", but " + *fresh->startTrouble +
                                            stopNote));
    }
    return fresh->description + stopNote;
  }

  const std::string why = "the new plugin was not taken (" + fresh.error().message() + ")";
  tev::log::R().Errorf("service {} reload failed, err: {}; loading the previous plugin again", name,
                       fresh.error().message());
  Result<Installed> back = Fail("no plugin");
  if (!isolated) {
    auto entry = LoadedServicePlugin(path);
    back = entry ? install(*entry, nullptr) : Result<Installed>(std::unexpected(entry.error()));
  } else if (previousFile) {
    back = install(nullptr, previousFile);
  } else {
    back = Fail(path.string() + " was never loaded");
  }
  if (!back) {
    tev::log::R().Errorf("service {} previous plugin not restored, err: {}", name, back.error().message());
    return std::unexpected(ServiceErr(code::kSystemInternal, name,
                                      "reload failed: " + why + ", and the previous plugin could not be restored: " +
                                          back.error().message() + stopNote));
  }
  tev::log::R().Infof("service {} previous plugin restored, {}", name, back->description);
  std::string text = "reload failed: " + why + "; the previous plugin is restored, " + back->description;
  if (back->startTrouble) text += ", " + *back->startTrouble;
  return std::unexpected(ServiceErr(code::kSystemInternal, name, text + stopNote));
}

}  // namespace tev::node
