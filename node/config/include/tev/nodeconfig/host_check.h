// The start-up check of the configured network interfaces against the host: a step of the preflight
// (preflight.h), and the node object's own check when it is created. Stateless; safe from any
// thread.
#pragma once

#include <optional>
#include <vector>

#include "tev/errors/error.h"
#include "tev/nodeconfig/conf.h"

namespace tev::nodeconfig {

// Each interface's tags must be among "data", "control", "inbound", "outbound" and "management",
// without repetition, and its name must be a network interface of this host. The first offender
// fails with a request.param.invalid error naming it; a host whose interfaces cannot be listed
// fails with system.internal. An empty list element names nothing and is skipped.
tev::errors::Result<void> CheckInterfaces(
    const std::vector<std::optional<generalInterface>>& interfaces);

}  // namespace tev::nodeconfig
