/*
 * Turns PEM text into an installation CA certificate and its fingerprint, checking the PEM block,
 * the DER parse, leftover bytes and the CA flag in that order. OpenSSL queues errors per thread
 * beyond the failing call, so the helpers read and empty that queue here.
 */
#include "certs/installation.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "pki/cert.h"

namespace brm::certs {

namespace {

// "malformed certificate", with the library's reason when it gives one.
std::string parseErrorText() {
  // The oldest queued error is read before the rest are dropped; a leftover would be reported by a
  // later OpenSSL call on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  if (reason == nullptr) return "malformed certificate";
  return std::string("malformed certificate: ") + reason;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
}

}  // namespace

Result<InstallationCertificate> InstallationCA(std::string_view pem) {
  auto block = net::FirstPEMBlock(pem);
  if (!block || block->type != "CERTIFICATE") return Error::New("no CERTIFICATE PEM block");

  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (raw == nullptr) return Error::New("x509: " + parseErrorText());
  net::X509Ptr cert(raw, X509_free);
  // d2i_X509 moves p past what it parsed: an 880-byte certificate in a 900-byte block leaves p 20
  // bytes short of the end.
  if (p != reinterpret_cast<const unsigned char*>(block->der.data()) + block->der.size())
    return Error::New("x509: trailing data");

  int critical = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, &critical, nullptr));
  // A missing or undecodable extension gives null and so counts as not a CA.
  bool is_ca = bc != nullptr && bc->ca != 0;
  BASIC_CONSTRAINTS_free(bc);
  ERR_clear_error();
  if (!is_ca) return Error::New("certificate is not a CA");

  // The fingerprint covers the bytes exactly as they were stored, so that a
  // re-encoding by the library can never change the pin.
  return InstallationCertificate{std::move(cert), sha256Hex(block->der)};
}

}  // namespace brm::certs
