/*
 * Turns the PEM files of the controller link into the PEM text that the configuration record
 * holds. Certificates parses the blocks of a file and ToPem writes the parsed objects out again,
 * so other content of the file does not reach the record. ParseCertPool does this for text its
 * caller has read, while LoadKeyPair reads its two files itself and also checks that key and
 * certificate belong together. OpenSSL's objects are held by owning pointers, so each early return
 * frees them.
 */
#include "mtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "tev/util/atomic_file.h"

namespace tev::nodeconfig::internal {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads from the string's own memory without a copy, so `text` must outlive it.
BioPtr ReadOnlyBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The memory belongs to the BIO, so the bytes are copied out before the caller frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Every CERTIFICATE block (without headers) that parses, in file order; others are skipped.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr in = ReadOnlyBio(pem);
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &len) != 1) break;
    // OpenSSL allocated all three buffers; owning them here frees them on the `continue` below
    // too.
    std::unique_ptr<char, OpenSslFree> name(raw_name), header(raw_header);
    std::unique_ptr<unsigned char, OpenSslFree> data(raw_data);
    if (std::strcmp(name.get(), "CERTIFICATE") != 0 || header.get()[0] != '\0') continue;
    // d2i_X509 moves the pointer it is given, so it gets a copy and `data` keeps the start for
    // freeing.
    const unsigned char* p = data.get();
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (cert) certs.push_back(std::move(cert));
  }
  ERR_clear_error();  // the end of the input is reported as an error
  return certs;
}

std::string ToPem(const std::vector<X509Ptr>& certs) {
  BioPtr out(BIO_new(BIO_s_mem()));
  for (const X509Ptr& cert : certs) PEM_write_bio_X509(out.get(), cert.get());
  return BioText(out.get());
}

// The file a failure is about, for the operator: " (in <path>)". Never the file's content.
std::string In(const std::string& path) { return " (in " + path + ")"; }

// Encrypted keys are refused rather than prompting on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<std::string> ReadFile(const std::string& path) { return tev::util::ReadWholeFile(path); }

Result<CertPool> ParseCertPool(const std::string& pem, const std::string& path) {
  std::vector<X509Ptr> certs = Certificates(pem);
  if (certs.empty()) return Fail(Err("failed to parse server CA" + In(path)));
  return CertPool{ToPem(certs), certs.size()};
}

Result<KeyPair> LoadKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = ReadFile(cert_path);
  if (!cert_pem) return Fail(cert_pem.error());
  auto key_pem = ReadFile(key_path);
  if (!key_pem) return Fail(key_pem.error());

  std::vector<X509Ptr> chain = Certificates(*cert_pem);
  if (chain.empty()) return Fail(Err("tls: failed to find any PEM data in certificate input" + In(cert_path)));
  // Tells a file that is not PEM at all from one whose key cannot be read, which gets its own
  // message below.
  if (key_pem->find("-----BEGIN") == std::string::npos) {
    return Fail(Err("tls: failed to find any PEM data in key input" + In(key_path)));
  }
  BioPtr key_in = ReadOnlyBio(*key_pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return Fail(Err("tls: failed to parse private key" + In(key_path)));
  }
  // Only the first certificate is compared, so the node's own must come before any intermediates
  // in the file.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Err("tls: private key does not match public key" + In(key_path) + In(cert_path)));
  }
  BioPtr key_out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return KeyPair{ToPem(chain), BioText(key_out.get())};
}

}  // namespace tev::nodeconfig::internal
