// Certificate authorities of the development deployment.
//
// The broker CA is an intermediate under the development broker root that
// the client has built in; it signs the broker's server certificate and the
// device certificates it hands out at enrollment. The installation CA is a
// root of its own, generated at every start, so that the fingerprint an
// enrollment link pins is never a fixed one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tls/tls.h"

namespace brm::devstack {

// A CSR that passed every check: its public key and the name it asked for.
struct CertificateRequest {
  net::PKeyPtr PublicKey;
  std::string CommonName;
};

// Reads one PEM "CERTIFICATE REQUEST" and checks it the way the enrollment
// endpoint requires: a valid self-signature, an ECDSA P-256 key, signed with
// ECDSA-SHA256, a subject of exactly CN=device-enroll and no extensions.
Result<CertificateRequest> ParseDeviceCSR(std::string_view pem);

struct IssuedCertificate {
  net::X509Ptr Cert;
  std::string SerialDec;  // the serial number in decimal
  WallTime NotAfter;
};

class CA {
 public:
  // A self-signed CA with a fresh P-256 key.
  static Result<std::shared_ptr<CA>> NewRoot(const std::string& cn, std::chrono::seconds validity);
  // An existing CA from its certificate and key (PEM).
  static Result<std::shared_ptr<CA>> FromPEM(std::string_view cert_pem, std::string_view key_pem);
  static Result<std::shared_ptr<CA>> Load(const std::string& cert_path, const std::string& key_path);

  // A CA signed by this one.
  Result<std::shared_ptr<CA>> NewIntermediate(const std::string& cn, std::chrono::seconds validity) const;
  // A TLS server certificate with a fresh key for the DNS names and IP
  // literals given; the chain holds the leaf and every CA above it except a
  // self-signed root.
  Result<net::Certificate> IssueServer(const std::string& cn, const std::vector<std::string>& dns,
                                       const std::vector<std::string>& ips,
                                       std::chrono::seconds validity) const;
  // A TLS client certificate for a checked request.
  Result<IssuedCertificate> IssueClient(const CertificateRequest& req, const std::string& cn,
                                        std::chrono::seconds validity) const;

  const net::X509Ptr& Cert() const { return cert_; }
  std::string CertPEM() const { return net::CertificatePEM(cert_); }
  // The private key as unencrypted PKCS #8 PEM (for the deployment's state
  // folder, which only its owner can read).
  std::string KeyPEM() const;
  // Lowercase hex SHA-256 of the certificate's DER bytes.
  std::string Fingerprint() const;
  // This CA and the CAs above it, without a self-signed root.
  const std::vector<net::X509Ptr>& Chain() const { return chain_; }

 private:
  net::X509Ptr cert_;
  net::PKeyPtr key_;
  std::vector<net::X509Ptr> chain_;
};

}  // namespace brm::devstack
