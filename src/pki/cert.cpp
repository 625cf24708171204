/*
 * Converts certificates and keys between PEM text, DER bytes and reference-counted OpenSSL
 * objects. DecodePEM splits the text into blocks, ParseDER turns a block into a certificate, and
 * AdoptX509 fills its derived data before giving it shared ownership. X509KeyPair builds on these
 * to join a chain with its key, and CertPool collects certificates from the same parser. Failed
 * parses clear OpenSSL's per-thread error queue, so that a stale entry is not taken for the
 * failure of a later call.
 */
#include "pki/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

#include <fmt/format.h>

#include "base/file.h"

namespace brm::net {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads data in place, so the text must outlive it. The cast to int needs a size of at
// most INT_MAX, which DecodePEM checks beforehand.
BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// d2i_X509 moves p past the bytes it consumed, so trailing bytes show as p stopping short of the
// end and make the result null. X509_free accepts null, which lets both failures share one branch.
X509Ptr ParseDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    ERR_clear_error();
    return nullptr;
  }
  return AdoptX509(x);
}

std::string UpRefTypes(const std::vector<std::string>& types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) s += ' ';
    s += types[i];
  }
  return s + "]";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// OpenSSL derives data from a certificate's extensions (key identifiers,
// constraints, usages, its hash) on first use and caches it in the X509
// object; later readers skip the cache's lock through an atomic flag that
// ThreadSanitizer cannot see inside the uninstrumented library. Filling the
// cache while the certificate still has one owner means concurrent
// handshakes sharing it only ever read it.
void FillDerivedData(X509* x) {
  // The mark protects entries that were already in the error queue: only those raised by the check
  // below are dropped. The purpose -1 tests no particular usage and just fills the cache.
  ERR_set_mark();
  X509_check_purpose(x, -1, 0);  // an invalid extension is cached too, and fails verification later
  ERR_pop_to_mark();
}

}  // namespace

X509Ptr AdoptX509(X509* x) {
  if (x == nullptr) return nullptr;
  FillDerivedData(x);
  return X509Ptr(x, X509_free);
}

PKeyPtr AdoptPKey(EVP_PKEY* k) {
  if (k == nullptr) return nullptr;
  return PKeyPtr(k, EVP_PKEY_free);
}

std::vector<PEMBlock> DecodePEM(std::string_view text, size_t max_blocks) {
  std::vector<PEMBlock> out;
  // Text too long for the BIO's int length gives an empty list, not a partly read one.
  if (text.size() > static_cast<size_t>(INT_MAX)) return out;
  BioPtr bio = MemBio(text);
  while (out.size() < max_blocks) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PEMBlock b;
    b.type = name;
    b.has_headers = header != nullptr && header[0] != '\0';
    // The decoded bytes may contain zeros, so the length is passed explicitly. They are copied
    // before the buffers, which OpenSSL allocated for the caller, are freed.
    b.der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    out.push_back(std::move(b));
  }
  ERR_clear_error();  // the end of the input is reported as an error
  return out;
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  auto blocks = DecodePEM(text, 1);
  if (blocks.empty()) return std::nullopt;
  return std::move(blocks.front());
}

std::vector<X509Ptr> ParseCertificatesPEM(std::string_view pem) {
  std::vector<X509Ptr> out;
  for (const auto& b : DecodePEM(pem)) {
    // Other block types, blocks with headers and certificates that do not parse are passed over
    // silently; X509KeyPair, in contrast, fails on a malformed certificate.
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    if (X509Ptr x = ParseDER(b.der)) out.push_back(std::move(x));
  }
  return out;
}

std::string CertificateDER(const X509Ptr& cert) {
  if (!cert) return {};
  unsigned char* der = nullptr;
  // Because der is null, i2d_X509 allocates the buffer itself, and the caller has to release it
  // with OPENSSL_free.
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string CertificatePEM(const X509Ptr& cert) {
  if (!cert) return {};
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into memory owned by the BIO, so the bytes are copied out before bio is destroyed
  // on return.
  return std::string(data, static_cast<size_t>(n));
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParseCertificatesPEM(pem);
  for (auto& c : certs) AddCert(std::move(c));
  // The loop moved the pointers out but left the vector's size unchanged, so empty() still tells
  // whether anything was parsed.
  return !certs.empty();
}

void CertPool::AddCert(X509Ptr cert) {
  if (!cert) return;
  FillDerivedData(cert.get());  // for pointers that did not come through AdoptX509
  certs_.push_back(std::move(cert));
}

Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate cert;
  std::vector<std::string> skipped;
  // Separates input without a single PEM block from input holding only other types; the two get
  // different errors.
  bool any = false;
  for (const auto& b : DecodePEM(cert_pem)) {
    any = true;
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    X509Ptr x = ParseDER(b.der);
    // One bad certificate fails the whole pair, so the chain cannot silently miss a link.
    if (!x) return Error::New("x509: malformed certificate");
    cert.chain.push_back(std::move(x));
  }
  if (cert.chain.empty()) {
    if (!any) return Error::New("tls: failed to find any PEM data in certificate input");
    return Error::New(fmt::format(
        "tls: failed to find certificate PEM data in certificate input, after skipping PEM blocks of the "
        "following types: {}",
        UpRefTypes(skipped)));
  }

  skipped.clear();
  any = false;
  // Points into key_blocks, which must stay alive and unchanged until the key is parsed.
  const PEMBlock* key_block = nullptr;
  auto key_blocks = DecodePEM(key_pem);
  for (const auto& b : key_blocks) {
    any = true;
    // The space in the suffix admits names such as "RSA PRIVATE KEY" and "EC PRIVATE KEY"; the
    // bare name has no space before it and needs its own comparison.
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (!any) return Error::New("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE")
      return Error::New("tls: found a certificate rather than a key in the PEM for the private key");
    return Error::New(fmt::format(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks of the following types: {}",
        UpRefTypes(skipped)));
  }

  // Like Go: PKCS #1, PKCS #8 and SEC 1 forms, whatever the block is called.
  const std::string& der = key_block->der;
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_NONE stands for automatic detection here, with RSA and EC tried if that fails. p is
  // set anew in each round because a decoder may advance it.
  for (int type : {EVP_PKEY_NONE, EVP_PKEY_RSA, EVP_PKEY_EC}) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    key = type == EVP_PKEY_NONE ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))
                                : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
    if (key != nullptr) break;
  }
  ERR_clear_error();
  if (key == nullptr) return Error::New("tls: failed to parse private key");
  // Adopted before the comparison, so that the mismatch return frees the key too.
  cert.key = AdoptPKey(key);
  // The result can be negative as well as 0 when keys differ, hence the test against 1. Only the
  // leaf is compared with the key.
  if (EVP_PKEY_eq(X509_get0_pubkey(cert.chain.front().get()), cert.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return cert;
}

Result<Certificate> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path) {
  // The certificate is read first, so its error is the one returned when neither file can be read.
  auto cert_pem = brm::ReadFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.err();
  auto key_pem = brm::ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.err();
  return X509KeyPair(*cert_pem, *key_pem);
}

}  // namespace brm::net
