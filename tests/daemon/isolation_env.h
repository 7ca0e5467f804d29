// With TEV_E2E_ISOLATED_HOST set (the path of tevsnhost), the configurations the end-to-end
// fixtures write run the example service isolated, so a suite runs again unchanged with that
// plugin in a plugin host of its own.
#pragma once

#include <cstdlib>
#include <string>

namespace tev_daemon_test {

// The isolation section to append to a tev.conf; empty unless the variable is set.
inline std::string IsolationSection() {
  const char* host = std::getenv("TEV_E2E_ISOLATED_HOST");
  if (host == nullptr || *host == '\0') return {};
  return std::string("isolation:\n  host: \"") + host + "\"\n  services:\n    example: isolated\n";
}

}  // namespace tev_daemon_test
