// PEM blocks, X.509 certificates, private keys and pools of trusted
// certificates, on OpenSSL's crypto library alone: reading and checking
// key material needs no network.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brm::net {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// Adopts an owned pointer (nullptr stays empty). The certificate must be
// complete (signed): OpenSSL's data derived from its extensions is computed
// here, once, so that the result may be shared by concurrent handshakes.
X509Ptr AdoptX509(X509* x);
PKeyPtr AdoptPKey(EVP_PKEY* k);

// One PEM block: its type, whether it carried headers, and the decoded
// bytes.
struct PEMBlock {
  std::string type;
  bool has_headers = false;
  std::string der;
};
// The well-formed PEM blocks of text, in order, up to max_blocks; text
// around them is skipped, and a malformed block ends the list.
std::vector<PEMBlock> DecodePEM(std::string_view text, size_t max_blocks = SIZE_MAX);
// The first well-formed block, if any.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);

// Every PEM "CERTIFICATE" block in text, in order.
std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem);
std::string CertificateDER(const X509Ptr& cert);
std::string CertificatePEM(const X509Ptr& cert);

// A set of trusted certificates. Filled before it is shared; after that,
// any number of connections may verify against it at once.
class CertPool {
 public:
  // Adds every PEM certificate in pem; true if at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  void AddCert(X509Ptr cert);
  const std::vector<X509Ptr>& Certs() const { return certs_; }
  size_t Size() const { return certs_.size(); }

 private:
  std::vector<X509Ptr> certs_;
};

// A certificate chain (leaf first) with its private key.
struct Certificate {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
  X509Ptr Leaf() const { return chain.empty() ? nullptr : chain.front(); }
};
// Go's tls.X509KeyPair: all certificate blocks of cert_pem, the first
// private-key block of key_pem, and a check that they belong together.
Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
Result<Certificate> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path);

}  // namespace brm::net
