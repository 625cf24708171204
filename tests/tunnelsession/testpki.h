// Small certificate fixtures made on the fly: P-256 keys, CA and leaf
// certificates, PEM texts, and a temporary folder that removes itself.
#pragma once

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/testing/tempdir.h"

namespace brm::testpki {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

// The shared pointer frees the key with EVP_PKEY_free, so an Issued can be copied freely and its
// copies share one key. Failure throws instead of returning an empty pointer.
inline KeyPtr NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return KeyPtr(k, EVP_PKEY_free);
}

// Chooses which extensions Issue adds. With kNoBasicConstraints the certificate carries neither
// basic constraints nor key usage, so it says nothing about being a CA.
enum class CAFlag { kCA, kLeaf, kNoBasicConstraints };

struct Issued {
  CertPtr cert;
  KeyPtr key;
};

// Takes the value in OpenSSL's configuration syntax, such as "critical,CA:TRUE", and throws if it
// does not parse. X509_add_ext stores a copy, so the extension made here must still be freed.
inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for a new key, signed by issuer (self-signed when issuer is
// empty); san entries are "DNS:name" or "IP:address".
inline Issued Issue(const std::string& common_name, CAFlag ca = CAFlag::kCA, const Issued* issuer = nullptr,
                    const std::vector<std::string>& san = {}) {
  // Shared by all calls in the process, so successive certificates get the serials 1, 2, 3 and so
  // on.
  static long serial = 1;
  KeyPtr key = NewKey();
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from one hour ago until one day ahead, in seconds relative to now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself. Its subject must already be set here, because
  // the next line copies it as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
  if (ca == CAFlag::kCA) {
    addExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (ca == CAFlag::kLeaf) {
    addExt(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
  }
  std::string alt;
  for (const auto& entry : san) alt += (alt.empty() ? "" : ",") + entry;
  if (!alt.empty()) addExt(cert.get(), issuer_cert, NID_subject_alt_name, alt);
  EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) throw std::runtime_error("X509_sign failed");
  return {cert, key};
}

// Takes ownership of the BIO. The text is copied out before BIO_free, since data points into the
// BIO's own memory.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string CertPEM(const CertPtr& cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return bioText(bio);
}

inline std::string KeyPEM(const KeyPtr& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

inline std::string DER(const CertPtr& cert) {
  // With a null buffer i2d_X509 allocates one itself, which the caller has to release with
  // OPENSSL_free.
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert.get(), &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

inline std::string SHA256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // High four bits first: the byte 0xaf gives "af". The digits are lower case, which matters
    // where the result becomes part of a file name.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

using TempDir = ::brm::testing::TempDir;

}  // namespace brm::testpki
