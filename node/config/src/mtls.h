// Reading the controller link's certificates with OpenSSL. Messages follow the platform's other
// implementation ("open <path>: ...", "tls: ...") since operators know them from there.
#pragma once

#include <string>

#include "tev/nodeconfig/conf.h"
#include "tev/util/err.h"

namespace tev::nodeconfig::internal {

// The whole file, or "open <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Every CERTIFICATE block of `pem` (read from `path`) that parses; none gives "failed to parse
// server CA (in <path>)". Failures here and in LoadKeyPair name the file they are about.
Result<CertPool> ParseCertPool(const std::string& pem, const std::string& path);

// Reads both files and checks that the key belongs to the first certificate.
Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace tev::nodeconfig::internal
