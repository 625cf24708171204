// The installation's own CA: the pin of the inner end-to-end TLS.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pki/cert.h"

namespace brm::certs {

// File names of pinned installation CAs are this prefix, the fingerprint and
// kInstallationCASuffix.
inline constexpr const char* kInstallationCAPrefix = "e2e-ca-";
inline constexpr const char* kInstallationCASuffix = ".crt";

struct InstallationCertificate {
  net::X509Ptr Certificate;
  // Lowercase hexadecimal SHA-256 of the certificate's DER bytes (64 digits).
  std::string Fingerprint;
};

// Reads the first PEM block of pem, which must be a "CERTIFICATE" of a CA
// (basic constraints); later blocks are ignored. Errors: "no CERTIFICATE PEM
// block", the X.509 parser's own error, "certificate is not a CA".
Result<InstallationCertificate> InstallationCA(std::string_view pem);

}  // namespace brm::certs
