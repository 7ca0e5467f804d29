// With TEV_E2E_ISOLATED_HOST set (the path of tevsnhost), the configurations the end-to-end
// fixtures write run the example service, and the reload suite's "svc", isolated, so a suite runs
// again unchanged with that plugin in a plugin host of its own.
#pragma once

#include <cstdlib>
#include <string>

namespace tev_daemon_test {

inline const char* IsolatedHost() {
  const char* host = std::getenv("TEV_E2E_ISOLATED_HOST");
  return host != nullptr && *host != '\0' ? host : nullptr;
}

// Whether this run has the fixtures' services isolated.
inline bool RunsIsolated() { return IsolatedHost() != nullptr; }

// The isolation section to append to a tev.conf; empty unless the variable is set.
inline std::string IsolationSection() {
  const char* host = IsolatedHost();
  if (host == nullptr) return {};
  return std::string("isolation:\n  host: \"") + host + "\"\n  services:\n    example: isolated\n    svc: isolated\n";
}

}  // namespace tev_daemon_test
