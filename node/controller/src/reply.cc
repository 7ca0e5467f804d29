#include "tev/controller/reply.h"

#include "tev/server/node_errors.h"

namespace tev::controller {

namespace code = tev::errors::code;

namespace {

// The framework error of a config-op command whose file was not written: the op holds only until
// the next start, which reloads the file, so the command is not a success.
std::string WriteFailure(const tev::node::CommandOutcome& out) {
  if (!out.writeFailed) return "";
  return tev::node::InternalErr(tev::node::kConfigOpsWriteFailed + *out.writeFailed).message();
}

}  // namespace

ControllerReply ControllerReplyOf(const tev::node::CommandOutcome& out) {
  if (!out.found) return {"", tev::node::BareErr(code::kServiceUnavailable).message(), ""};
  if (out.refused) {
    // Not applied now; stored for the next start unless the write failed, which is then the answer.
    if (out.writeFailed) return {"", WriteFailure(out), ""};
    return {"", tev::node::BareErr(code::kServiceStateNotAllowed).message(), ""};
  }
  return {out.response, WriteFailure(out), out.err};
}

}  // namespace tev::controller
