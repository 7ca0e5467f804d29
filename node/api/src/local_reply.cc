/*
 * Turns the outcome of a service command into what a local caller gets: success or a coded error,
 * the reply text, or a result with the service's state. Checks run in a fixed order and the first
 * match decides, so a timed-out command that also names a failed step reports the timeout from
 * LocalResultOf.
 */
#include "tev/nodeapi/local_reply.h"

#include "tev/errors/codes.h"
#include "tev/server/node_errors.h"

namespace tev::nodeapi {

namespace code = tev::errors::code;
using tev::node::CommandOutcome;
using tev::node::ServiceErr;
using Step = CommandOutcome::Step;

tev::errors::Result<void> LocalResultOf(const std::string& name, const CommandOutcome& out, const char* startFailed) {
  if (!out.found) return std::unexpected(ServiceErr(code::kServiceNotFound, name));
  if (out.refused) return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  if (out.timedOut) return std::unexpected(ServiceErr(code::kServiceTimeout, name));
  switch (out.failed) {
    case Step::kNone:
    // A plugin failure still counts as success here; LocalReplyOf is what reports it.
    case Step::kPlugin:
      return {};
    case Step::kStop:
      return std::unexpected(ServiceErr(code::kSystemInternal, name, "failed to stop service: " + out.err));
    case Step::kStart:
      // startFailed is joined without a separator, so it must bring its own; failedTo in
      // LocalReplyOf gets ": " added.
      return std::unexpected(ServiceErr(code::kSystemInternal, name, startFailed + out.err));
    case Step::kConfigOps:
      return std::unexpected(ServiceErr(code::kSystemInternal, name, "config ops failed: " + out.err));
  }
  return {};
}

tev::errors::Result<std::string> LocalReplyOf(const std::string& name, const CommandOutcome& out,
                                              const char* failedTo) {
  if (!out.found) return std::unexpected(ServiceErr(code::kServiceNotFound, name));
  if (out.refused) return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  if (out.failed == Step::kPlugin) {
    return std::unexpected(ServiceErr(code::kSystemInternal, name, std::string(failedTo) + ": " + out.err));
  }
  if (out.writeFailed) {
    return std::unexpected(ServiceErr(code::kSystemInternal, name, tev::node::kConfigOpsWriteFailed + *out.writeFailed));
  }
  return out.response;
}

StateResult LocalStateOf(const std::string& name, const CommandOutcome& out, const char* startFailed) {
  auto result = LocalResultOf(name, out, startFailed);
  // Success and refusal pass on the recorded state; a timeout or failed step reports kError. Read
  // before result is moved from.
  const ServiceState state = result || out.refused ? out.state : ServiceState::kError;
  return {std::move(result), state};
}

}  // namespace tev::nodeapi
