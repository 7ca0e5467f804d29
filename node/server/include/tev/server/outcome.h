// What one command did to one service, whichever front end asked for it (CommandOutcome), and the
// state report of a controller-driven command. Each front end makes its own wire shape of an
// outcome: the controller's reply is the session's (tev/controller/reply.h), the local stream's
// errors and states are the stream server's (tev/nodeapi/local_reply.h). The node produces
// outcomes only; it knows neither wire.
//
// Pure functions and plain values; thread-safe.
#pragma once

#include <optional>
#include <string>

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

}  // namespace tev::node
