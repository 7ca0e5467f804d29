#include "tev/server/outcome.h"

namespace tev::node {

std::optional<StateReport> StateReportOf(const CommandOutcome& out) {
  if (!out.found || out.refused) return std::nullopt;
  return StateReport{out.state, out.timedOut, out.err};
}

}  // namespace tev::node
