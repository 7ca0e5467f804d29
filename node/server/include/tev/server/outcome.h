// What one command did to one service, whichever front end asked for it (CommandOutcome), the
// state report of a controller-driven command, and the local stream's structured error and result
// (the local stream server). The controller's reply is the session's (tev/controller/reply.h).
// The node produces outcomes only; it knows neither wire.
//
// Pure functions and plain values; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "tev/errors/error.h"
#include "tev/service/servicenode.h"

namespace tev::node {

struct CommandOutcome {
  // Which plugin call decided a failure.
  enum class Step { kNone, kStop, kStart, kConfigOps, kPlugin };

  bool found = true;    // the service is loaded
  bool refused = false;  // its state did not allow the command: no plugin call was made
  tev::service::ServiceState state = tev::service::ServiceState::kNotLoaded;  // as the command left it
  bool timedOut = false;            // the deciding plugin call ran out of time
  Step failed = Step::kNone;        // the call that failed or timed out
  std::string err{};                // its error text (empty on a time-out)
  std::string response{};           // the plugin's answer (operations and config ops)
  std::optional<std::string> writeFailed{};  // the .ops file was not written: why

  static CommandOutcome NotFound() { return {.found = false}; }
  static CommandOutcome Refused(tev::service::ServiceState s) { return {.refused = true, .state = s}; }
};

// The reason given, in either front end's error, when a config-op command's .ops file was not
// written: this text and why.
inline constexpr char kConfigOpsWriteFailed[] = "failed to write config ops: ";

// A state report: (state, timeout flag, error text).
struct StateReport {
  tev::service::ServiceState state;
  bool timedOut;
  std::string err;
};
// The end state of a lifecycle command; nothing when it was refused or the service is unknown.
std::optional<StateReport> StateReportOf(const CommandOutcome& out);

// ---- The local stream's shapes ----

// A local lifecycle command: "shared.service.not_found", "shared.service.state_not_allowed",
// "shared.service.timeout" or "shared.system.internal" with the failed step's reason
// ("failed to stop service: ", `startFailed`, "config ops failed: " and the plugin's text), each
// with meta service = `name`; success otherwise.
tev::errors::Result<void> LocalResultOf(const std::string& name, const CommandOutcome& out, const char* startFailed);
// A local operation or config-op command: the errors above, a failed plugin call as
// "<failedTo>: <text>", then a failed .ops write; else the plugin's response.
tev::errors::Result<std::string> LocalReplyOf(const std::string& name, const CommandOutcome& out, const char* failedTo);

}  // namespace tev::node
