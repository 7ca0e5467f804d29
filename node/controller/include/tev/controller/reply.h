// The controller's answer to a notification, made from what the node's call did
// (tev::node::CommandOutcome): the session puts it into a ReplyNotification.
//
// Pure functions and plain values; thread-safe.
#pragma once

#include <string>

#include "tev/server/outcome.h"

namespace tev::controller {

// What a ReplyNotification carries: the plugin's response, the framework error in its text form
// and the plugin's error text (each empty when none).
struct ControllerReply {
  std::string response;
  std::string frameworkErr;
  std::string serviceErr;
};

// Not loaded: "shared.service.unavailable"; refused: the .ops write failure if any, else
// "shared.service.state_not_allowed"; otherwise the response, the write failure and the plugin's
// error. Controller-driven framework errors carry no meta.
ControllerReply ControllerReplyOf(const tev::node::CommandOutcome& out);

}  // namespace tev::controller
