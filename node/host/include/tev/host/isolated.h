// The daemon's side of an isolated service: a TEVService whose plugin runs in a plugin host
// process of its own (tevsnhost), started with a clean environment and connected over a socket
// pair. The node drives it exactly as an in-process plugin; every call crosses to the host, and
// the plugin's calls into its TEVServiceNode come back and are served by the node's object.
//
// Faults stay in the host. When the host ends (a signal, exit, a kill for memory), every call
// waiting on it is answered at once with "plugin host of <service> ended: killed by signal 11
// (SIGSEGV)" (or "exited with status 3"), a running service's runtime-error stream is closed, and
// HostLaunch::onEnded gets that text after the waiting calls were answered. The next Start starts a
// new host and gives it Init (with the node object of the first Init) before Start. Every host of
// the service runs the plugin file the daemon opened for it (HostLaunch::plugin), so a file put
// under the plugin's path meanwhile changes nothing until a reload; Finish lets that file go. A call the node
// makes under the service's time limit (Init, Start, Stop, the shared-data calls) gets its own
// deadline of that limit plus kDeadlineGrace, past which the host is killed, so nothing of the call
// keeps running; the node has given up on it already. Finish waits as long, then the host is told
// to end (and killed when it does not).
//
// Thread-safety: every method may be called from any thread, concurrently, as the contract
// allows; the host link is guarded by an internal mutex that is never held across a call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "node/host/proto/host.pb.h"
#include "tev/host/wire.h"
#include "tev/nodeconfig/conf.h"
#include "tev/service/servicenode.h"
#include "tev/util/fd.h"
#include "tev/util/paths.h"

namespace tev::host {

inline constexpr std::chrono::seconds kDeadlineGrace{2};

// A plugin file the daemon holds open (checked as it was opened): the hosts of a service are
// started from it. Shared by the service's proxy and a reload that may go back to it.
using PluginFilePtr = std::shared_ptr<const tev::util::UniqueFd>;

struct HostLaunch {
  std::string service;
  std::filesystem::path program;  // tevsnhost
  // The plugin, passed to each host as an inherited descriptor (named in its Hello); required.
  PluginFilePtr plugin;
  std::vector<std::string> extraArgs;  // privilege and limit arguments, passed after "--fd 3"
  tev_host::Hello hello;
  Limits limits;
  // The service's time limit as it is now.
  std::function<std::chrono::nanoseconds()> timeLimit;
  // After the host ended and every waiting call was answered; the reason as above. Runs on the
  // link's reading thread.
  std::function<void(const std::string& reason)> onEnded;
  // A host started again after one ended.
  std::function<void()> onRestart;
  // A host under another user opens the file store `kind` ("doc" or "ts") for the name `name`
  // the plugin gave: the daemon readies that database's directory for it. Unset: refused.
  std::function<std::expected<void, std::string>(const std::string& kind, const std::string& name)> prepareStore;
  // What is worth a warning in the node's log (shared-data values that could not be delivered).
  std::function<void(const std::string&)> warn;
};

// The Hello of `service`, whose plugin is `plugin`: the node's log and store settings as the
// in-process node services use them, the link's bounds, and how long the host polls it.
tev_host::Hello MakeHello(const tev::nodeconfig::Conf& conf, const tev::Paths& paths, const std::string& service,
                          const std::filesystem::path& plugin, const Limits& limits);
// The link's bounds from the configuration: a frame holds the largest message the local stream
// carries in either direction, plus room for the frame's own fields.
Limits LimitsFrom(const tev::nodeconfig::Conf& conf);

// "killed by signal 11 (SIGSEGV)", "exited with status 3": a wait status in words.
std::string DescribeWaitStatus(int status);

// Starts the host, which opens the plugin with the checks of an in-process load and makes the
// service object; returns the service. The error is the host's text (the one an in-process load
// gives), or why the host could not be started.
std::expected<std::unique_ptr<tev::service::TEVService>, std::string> StartIsolatedService(HostLaunch launch);

// The plugin file the hosts of isolated service `service` are started from; null for any other
// service, and once the service is finished.
PluginFilePtr PluginFileOf(const tev::service::TEVService* service);

// Whether `service` is the proxy of an isolated service.
bool IsIsolated(const tev::service::TEVService* service);
// Whether `service` is the proxy of an isolated service whose host runs now (a host that ended is
// replaced only by the next Start).
bool HostRunning(const tev::service::TEVService* service);

}  // namespace tev::host
