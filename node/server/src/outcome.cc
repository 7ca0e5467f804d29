#include "tev/server/outcome.h"

#include "tev/server/node_errors.h"

namespace tev::node {

namespace code = tev::errors::code;
using Step = CommandOutcome::Step;

std::optional<StateReport> StateReportOf(const CommandOutcome& out) {
  if (!out.found || out.refused) return std::nullopt;
  return StateReport{out.state, out.timedOut, out.err};
}

tev::errors::Result<void> LocalResultOf(const std::string& name, const CommandOutcome& out, const char* startFailed) {
  if (!out.found) return std::unexpected(ServiceErr(code::kServiceNotFound, name));
  if (out.refused) return std::unexpected(ServiceErr(code::kServiceStateNotAllowed, name));
  if (out.timedOut) return std::unexpected(ServiceErr(code::kServiceTimeout, name));
  switch (out.failed) {
    case Step::kNone:
    case Step::kPlugin:
      return {};
    case Step::kStop:
      return std::unexpected(ServiceErr(code::kSystemInternal, name, "failed to stop service: " + out.err));
    case Step::kStart:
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
  if (out.writeFailed) return std::unexpected(ServiceErr(code::kSystemInternal, name, kConfigOpsWriteFailed + *out.writeFailed));
  return out.response;
}

}  // namespace tev::node
