// Test-only certificates for the controller link, made at test time with the openssl command into
// a directory of the caller's (never kept in the repository): one CA, a controller certificate
// (for 127.0.0.1 and localhost unless told otherwise), and a node certificate, all signed by that CA.
#pragma once

#include <filesystem>
#include <string>

#include "tev/util/err.h"

namespace tev::testcontroller {

struct TestPki {
  std::filesystem::path ca;              // "ca.crt"
  std::filesystem::path controllerCert;  // "controller.crt"
  std::filesystem::path controllerKey;   // "controller.key"
  std::filesystem::path nodeCert;        // "node.pem"
  std::filesystem::path nodeKey;         // "node.key"
};

// Makes the five files in `dir` (created if missing). The controller certificate carries the
// subject alternative names `altNames` (openssl's form).
Result<TestPki> MakeTestPki(const std::filesystem::path& dir,
                            const std::string& altNames = "IP:127.0.0.1,DNS:localhost");

std::string ReadText(const std::filesystem::path& p);

}  // namespace tev::testcontroller
