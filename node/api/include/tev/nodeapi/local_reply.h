// The local stream's answers, made from what the node's call did (tev::node::CommandOutcome): the
// stream server puts a start, stop or restart into a service_state frame and an operation or
// config-op command into a reply frame. Errors are structured, each with meta service = the name.
//
// Pure functions and plain values; thread-safe.
#pragma once

#include <string>
#include <utility>

#include "tev/errors/error.h"
#include "tev/server/outcome.h"

namespace tev::nodeapi {

using tev::service::ServiceState;

// The reason's first words when a start fails: the local start's (and stop's, which never starts)
// and the restart's.
inline constexpr char kStartFailed[] = "failed to start service: ";
inline constexpr char kRestartFailed[] = "failed to restart service: ";
// The reason's first words when the plugin call of an operation or a config-op command fails.
inline constexpr char kOperateFailed[] = "failed to operate service";
inline constexpr char kAddOpsFailed[] = "failed to add config ops";
inline constexpr char kUpdateOpFailed[] = "failed to update config op";
inline constexpr char kDeleteOpsFailed[] = "failed to delete config ops";

// A start, stop or restart: "shared.service.not_found", "shared.service.state_not_allowed",
// "shared.service.timeout" or "shared.system.internal" with the failed step's reason
// ("failed to stop service: ", `startFailed`, "config ops failed: " and the plugin's text);
// success otherwise.
tev::errors::Result<void> LocalResultOf(const std::string& name, const tev::node::CommandOutcome& out,
                                        const char* startFailed);
// An operation or config-op command: the first two errors above, a failed plugin call as
// "<failedTo>: <text>", then a failed .ops write; else the plugin's response.
tev::errors::Result<std::string> LocalReplyOf(const std::string& name, const tev::node::CommandOutcome& out,
                                              const char* failedTo);

// What the service_state frame of a start, stop or restart carries: the command's error
// (LocalResultOf) and the state to send with it, the one the command left the service in (read
// under its record lock) when it succeeded or was refused, 5 for any other error and for an
// unknown service.
struct StateResult : tev::errors::Result<void> {
  StateResult(tev::errors::Result<void> result, ServiceState s)
      : tev::errors::Result<void>(std::move(result)), state(s) {}
  ServiceState state;
};
StateResult LocalStateOf(const std::string& name, const tev::node::CommandOutcome& out, const char* startFailed);

}  // namespace tev::nodeapi
