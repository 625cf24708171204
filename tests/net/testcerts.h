// Throw-away ECDSA P-256 certificates for tests: a CA, server certificates
// with DNS and IP subject alternative names, client certificates.
//
//   auto ca = brm::testcerts::MakeCA("test CA");
//   auto srv = brm::testcerts::MakeLeaf(ca, LeafOptions().CN("srv").DNS({"localhost"}).IPs({"127.0.0.1"}));
//   auto cli = brm::testcerts::MakeClient(ca, "device");
//   srv.certificate  -> brm::net::Certificate (leaf + CA chain, key)
//   ca.Pool()        -> std::shared_ptr<brm::net::CertPool> with the CA
//   srv.cert_pem / srv.key_pem -> PEM texts (PKCS #8 key) for file-based code
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tls/tls.h"

namespace brm::testcerts {

// Builds P-256 certificates in memory, each with a fresh key, and hands them back as a KeyPair.
// The public Make functions fill in LeafOptions and call detail::Make, which assembles, signs and
// exports the certificate. A KeyPair can then act as issuer for the next call: its key signs, its
// certificate supplies the issuer name and its chain is appended. So a CA has to be made before
// anything below it.
struct KeyPair {
  net::X509Ptr cert;
  net::PKeyPtr key;
  std::string cert_pem;          // this certificate only
  std::string key_pem;           // "PRIVATE KEY" (PKCS #8)
  net::Certificate certificate;  // chain: this certificate, then its issuers
  // Builds a new pool on each call, holding this one certificate and none of its issuers.
  std::shared_ptr<net::CertPool> Pool() const {
    auto p = std::make_shared<net::CertPool>();
    p->AddCert(cert);
    return p;
  }
};

struct LeafOptions {
  std::string cn = "leaf";
  std::vector<std::string> dns;  // DNS SANs
  std::vector<std::string> ips;  // IP SANs
  // Has no effect when is_ca is set, and neither do dns and ips: a CA gets no extended key usage
  // and no SANs.
  bool client = false;           // client (true) or server (false) extended key usage
  bool is_ca = false;            // an intermediate CA
  // Starting an hour in the past keeps a new certificate valid for a peer whose clock runs
  // slightly behind.
  std::chrono::seconds not_before = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds not_after = std::chrono::hours(24);

  // Chainable setters: LeafOptions().CN("x").DNS({"localhost"}).
  LeafOptions& CN(std::string v) { return cn = std::move(v), *this; }
  // Replaces the whole list, so a second call drops the names of the first.
  LeafOptions& DNS(std::vector<std::string> v) { return dns = std::move(v), *this; }
  LeafOptions& IPs(std::vector<std::string> v) { return ips = std::move(v), *this; }
  LeafOptions& Client(bool v = true) { return client = v, *this; }
  // Both offsets count from the moment of issue and may be negative: from -2h to -1h gives a
  // certificate that has already expired.
  LeafOptions& Validity(std::chrono::seconds from, std::chrono::seconds to) {
    return not_before = from, not_after = to, *this;
  }
};

namespace detail {

[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "testcerts: %s failed\n", what);
  abort();
}

inline net::PKeyPtr NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) Fail("EVP_EC_gen");
  return net::AdoptPKey(k);
}

// The value uses OpenSSL's extension config syntax. X509_add_ext stores a copy, so the extension
// is freed here.
inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline std::string KeyPEM(const net::PKeyPtr& key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// issuer == nullptr: self-signed.
inline KeyPair Make(const KeyPair* issuer, const LeafOptions& o) {
  KeyPair kp;
  kp.key = NewKey();
  X509* x = X509_new();
  // Version numbers are zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes, as DER would otherwise put a zero byte
  // in front to keep it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(o.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(o.not_after.count()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.cn.c_str()),
                             -1, -1, 0);
  // The name is copied, so a self-signed certificate needs its subject filled in before this line.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, kp.key.get());
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  // Hashes the public key, so the key must already be set. It also has to precede the authority
  // identifier, which for a self-signed certificate reads this extension back from x itself.
  AddExt(x, issuer_cert, NID_subject_key_identifier, "hash");
  AddExt(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (o.is_ca) {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExt(x, issuer_cert, NID_ext_key_usage, o.client ? "clientAuth" : "serverAuth");
    std::string san;
    for (const auto& d : o.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : o.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) AddExt(x, issuer_cert, NID_subject_alt_name, san);
  }
  // The signature covers all fields and extensions, so any change to x has to come before it.
  if (X509_sign(x, issuer ? issuer->key.get() : kp.key.get(), EVP_sha256()) == 0) Fail("X509_sign");
  kp.cert = net::AdoptX509(x);
  kp.cert_pem = net::CertificatePEM(kp.cert);
  kp.key_pem = KeyPEM(kp.key);
  kp.certificate.key = kp.key;
  kp.certificate.chain.push_back(kp.cert);
  // A leaf under an intermediate ends up with leaf, intermediate, root, in that order.
  if (issuer) {
    for (const auto& c : issuer->certificate.chain) kp.certificate.chain.push_back(c);
  }
  return kp;
}

}  // namespace detail

inline KeyPair MakeCA(const std::string& cn = "test CA") {
  LeafOptions o;
  o.cn = cn;
  o.is_ca = true;
  // 30 days, so the CA outlasts leaves issued with the default 24 hours.
  o.not_after = std::chrono::hours(24 * 30);
  return detail::Make(nullptr, o);
}

// An intermediate CA signed by parent.
inline KeyPair MakeIntermediate(const KeyPair& parent, const std::string& cn = "test intermediate") {
  LeafOptions o;
  o.cn = cn;
  o.is_ca = true;
  return detail::Make(&parent, o);
}

inline KeyPair MakeLeaf(const KeyPair& ca, const LeafOptions& o) { return detail::Make(&ca, o); }

// A server certificate for "localhost" and 127.0.0.1.
inline KeyPair MakeServer(const KeyPair& ca, const std::string& cn = "server") {
  LeafOptions o;
  o.cn = cn;
  o.dns = {"localhost"};
  o.ips = {"127.0.0.1"};
  return detail::Make(&ca, o);
}

inline KeyPair MakeClient(const KeyPair& ca, const std::string& cn = "client") {
  LeafOptions o;
  o.cn = cn;
  o.client = true;
  return detail::Make(&ca, o);
}

}  // namespace brm::testcerts
