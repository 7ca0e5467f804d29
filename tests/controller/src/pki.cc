/*
 * Builds a throwaway CA and two certificates signed by it by running openssl through the shell,
 * one command after another, and reads such files back as text. The first command that fails ends
 * the work and its text becomes the error.
 */
#include "tev/testcontroller/pki.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace tev::testcontroller {
namespace {

Result<void> Run(const std::string& cmd) {
  // openssl's own output is discarded, so the error names only the command; a missing openssl also
  // ends here, as a nonzero shell status.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return Fail("failed: " + cmd);
  return {};
}

std::string Q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<TestPki> MakeTestPki(const std::filesystem::path& dir, const std::string& altNames) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("mkdir " + dir.string() + ": " + ec.message());
  // Filled by position, so the order must match the fields of TestPki.
  TestPki pki{dir / "ca.crt", dir / "controller.crt", dir / "controller.key", dir / "node.pem", dir / "node.key"};
  const auto caKey = dir / "ca.key";
  const std::string san = "subjectAltName=" + altNames;
  const auto serverExt = dir / "server.ext", clientExt = dir / "client.ext";
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(serverExt) << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" << san << "\n";
  std::ofstream(clientExt) << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
  // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
  const char* curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (auto r = Run(fmt::format("openssl req -x509 {} -days 2 -subj /CN=tev-test-ca -keyout {} -out {}", curve, Q(caKey),
                               Q(pki.ca)));
      !r)
    return Fail(r.error());
  struct Leaf {
    std::filesystem::path cert, key;
    std::string cn;
    bool server;
  };
  for (const Leaf& leaf : {Leaf{pki.controllerCert, pki.controllerKey, "tev-test-controller", true},
                           Leaf{pki.nodeCert, pki.nodeKey, "tev-test-node", false}}) {
    const auto csr = leaf.cert.string() + ".csr";
    if (auto r = Run(fmt::format("openssl req {} -subj /CN={} -keyout {} -out {}", curve, leaf.cn, Q(leaf.key),
                                 Q(csr)));
        !r)
      return Fail(r.error());
    // The extensions come from the file given here, not from the request: serverAuth with the
    // alternative names for the controller, clientAuth for the node.
    if (auto r = Run(fmt::format("openssl x509 -req -days 2 -in {} -CA {} -CAkey {} -CAcreateserial -out {} -extfile {}",
                                 Q(csr), Q(pki.ca), Q(caKey), Q(leaf.cert), Q(leaf.server ? serverExt : clientExt)));
        !r)
      return Fail(r.error());
    // `ec` is not looked at from here on: a failed removal or permission change does not fail the
    // call.
    std::filesystem::remove(csr, ec);
  }
  std::filesystem::permissions(pki.controllerKey, std::filesystem::perms(0600), ec);
  std::filesystem::permissions(pki.nodeKey, std::filesystem::perms(0600), ec);
  return pki;
}

}  // namespace tev::testcontroller
