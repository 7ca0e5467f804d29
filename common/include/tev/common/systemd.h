// Readiness notifications to the service manager (systemd's sd_notify datagram protocol).
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "tev/util/err.h"

namespace tev::common {

enum class SystemdState : int {
  kStatus = 0,    // status text only
  kReady = 1,     // "READY=1"
  kStopping = 2,  // "STOPPING=1"
};

// Sends one datagram to the socket named by NOTIFY_SOCKET ("@name" is the abstract socket
// "name"): the state line, if any, then "STATUS=<status>" when status is not empty, each line
// ended by a newline. Without NOTIFY_SOCKET nothing is sent and the result is success.
Result<void> NotifySystemd(std::string_view status, SystemdState state);

// Sends `message` (newline-ended "KEY=value" lines, e.g. "WATCHDOG=1\n") as one datagram to the
// same socket, under the same rules.
Result<void> SendSystemdNotification(std::string_view message);

}  // namespace tev::common
