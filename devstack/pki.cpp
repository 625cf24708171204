/*
 * Creates and loads certificate authorities, issues server and client certificates from them, and
 * checks the certificate requests of devices. Every certificate made here goes through Sign, which
 * takes its contents from a Template; the CA methods differ in how they fill that and in whose key
 * they certify. A CA carries in chain_ the CA certificates a server must send after its own,
 * nearest issuer first and without a self-signed root. ParseDeviceCSR yields the public key that
 * IssueClient then certifies.
 */
#include "devstack/pki.h"
#include "base/file.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/strings.h"

namespace brm::devstack {
namespace {

// Reports the oldest queued OpenSSL error and empties the queue, so leftovers are not blamed on a
// later failure. With nothing queued, the text is just what.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

Result<net::PKeyPtr> NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Error::New(OpenSSLError("generate P-256 key"));
  return net::AdoptPKey(k);
}

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates: "hash" is computed from the subject's key, and
  // "keyid" is copied from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

WallTime AsWallTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  // Certificate times are UTC; mktime would shift them by the local time zone.
  return WallClock::from_time_t(timegm(&tm));
}

// For a CA, Sign reads only cn and validity; client, dns and ips take effect when is_ca is false.
struct Template {
  std::string cn;
  bool is_ca = false;
  bool client = false;
  std::vector<std::string> dns, ips;
  std::chrono::seconds validity{0};
};

// Signs a new certificate for pub with issuer (nullptr: self-signed with key).
Result<IssuedCertificate> Sign(const Template& t, EVP_PKEY* pub, X509* issuer, EVP_PKEY* issuer_key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return Error::New(OpenSSLError("X509_new"));
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  // 127 random bits: positive, unique enough for a development CA.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error::New(OpenSSLError("random serial"));
  // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
  // byte from being zero, so a serial always fills 16 bytes: a first byte of 0x80 becomes 0x01,
  // and 0xfe becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  char* dec = BN_bn2dec(bn);
  std::string serial_dec = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  // A little slack before now keeps freshly issued certificates valid on a
  // peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -300);
  // Counted from now, not from the backdated start: a validity of 3600 s gives a certificate that
  // spans 3900 s.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(t.validity.count()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(t.cn.c_str()),
                             -1, -1, 0);
  // The subject must be complete by now, because the name is copied; a self-signed certificate
  // takes its own subject as issuer.
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Needed before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), pub);
  X509* issuer_cert = issuer ? issuer : x.get();
  // The order matters for a self-signed certificate: it is its own issuer, so the authority
  // identifier is read from the subject identifier added just before.
  bool ok = AddExt(x.get(), issuer_cert, NID_subject_key_identifier, "hash") &&
            AddExt(x.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (t.is_ca) {
    ok = ok && AddExt(x.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(x.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    ok = ok && AddExt(x.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(x.get(), issuer_cert, NID_key_usage, "critical,digitalSignature") &&
         AddExt(x.get(), issuer_cert, NID_ext_key_usage, t.client ? "clientAuth" : "serverAuth");
    std::string san;
    for (const auto& d : t.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : t.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (ok && !san.empty()) ok = AddExt(x.get(), issuer_cert, NID_subject_alt_name, san);
  }
  if (!ok) return Error::New(OpenSSLError("certificate extension"));
  // Signing comes last, because the signature covers all fields and extensions set above.
  if (X509_sign(x.get(), issuer_key, EVP_sha256()) == 0) return Error::New(OpenSSLError("sign certificate"));
  IssuedCertificate out;
  out.NotAfter = AsWallTime(X509_get0_notAfter(x.get()));
  out.SerialDec = serial_dec;
  // Gives up ownership, so the expiry has to be read from x before this.
  out.Cert = net::AdoptX509(x.release());
  return out;
}

// Compares names and key identifiers; it does not verify the signature.
bool SelfSigned(X509* x) { return X509_check_issued(x, x) == X509_V_OK; }

}  // namespace

// Accepts a single shape of request and returns a separate reason for most deviations. The checks
// build on each other: the key type is known before its curve is read, and the key is accepted
// before it verifies the signature.
Result<CertificateRequest> ParseDeviceCSR(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error::New("no PEM block");
  }
  // Type and data are copied so that the three OpenSSL buffers can be freed before any later
  // return.
  std::string type = name;
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (type != "CERTIFICATE REQUEST")
    return Error::New(fmt::format("PEM block type {} is not CERTIFICATE REQUEST", Quote(type)));

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), X509_REQ_free);
  // d2i moves p past what it parsed, so a p short of the end means extra bytes after the request.
  if (!req || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return Error::New("malformed certificate request");
  }
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) return Error::New("key is not ECDSA");
  char group[64] = {0};
  size_t glen = 0;
  // prime256v1 is OpenSSL's name for P-256.
  if (EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1") {
    ERR_clear_error();
    return Error::New("key is not on the P-256 curve");
  }
  if (X509_REQ_get_signature_nid(req.get()) != NID_ecdsa_with_SHA256) {
    return Error::New("signature algorithm is not ECDSA with SHA-256");
  }
  // The request is signed with the key it names, so this shows that the requester holds the
  // private key.
  if (X509_REQ_verify(req.get(), pub) != 1) {
    ERR_clear_error();
    return Error::New("signature does not verify");
  }
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_entry_count(subject) != 1) return Error::New("subject must hold only the common name");
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) {
    return Error::New("subject must hold only the common name");
  }
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  // Built with the explicit length, so a zero byte inside the name takes part in the comparison.
  std::string common(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                     static_cast<size_t>(ASN1_STRING_length(cn)));
  if (common != "device-enroll")
    return Error::New(fmt::format("common name {} is not \"device-enroll\"", Quote(common)));
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  // The count is taken before the list is freed; a request without extensions may give null, which
  // the free accepts.
  int next = exts ? sk_X509_EXTENSION_num(exts) : 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (next != 0 || X509_REQ_get_attr_count(req.get()) != 0)
    return Error::New("request carries extensions or attributes");

  // The request owns pub and is freed on return; the extra reference is the one handed to the
  // result.
  EVP_PKEY_up_ref(pub);
  return CertificateRequest{net::AdoptPKey(pub), common};
}

Result<std::shared_ptr<CA>> CA::NewRoot(const std::string& cn, std::chrono::seconds validity) {
  auto key = NewKey();
  if (!key.ok()) return key.err();
  Template t;
  t.cn = cn;
  t.is_ca = true;
  t.validity = validity;
  // A null issuer makes the certificate self-signed. chain_ stays empty, so servers do not send
  // the root, which their peers must already have.
  auto issued = Sign(t, key->get(), nullptr, key->get());
  if (!issued.ok()) return issued.err();
  auto ca = std::make_shared<CA>();
  ca->cert_ = issued->Cert;
  ca->key_ = *key;
  return ca;
}

Result<std::shared_ptr<CA>> CA::FromPEM(std::string_view cert_pem, std::string_view key_pem) {
  auto pair = net::X509KeyPair(cert_pem, key_pem);
  if (!pair.ok()) return pair.err();
  auto ca = std::make_shared<CA>();
  ca->cert_ = pair->Leaf();
  ca->key_ = pair->key;
  if (X509_check_ca(ca->cert_.get()) == 0) return Error::New("certificate is not a CA");
  // An intermediate has to accompany what it issues; a root does not.
  if (!SelfSigned(ca->cert_.get())) ca->chain_.push_back(ca->cert_);
  return ca;
}

Result<std::shared_ptr<CA>> CA::Load(const std::string& cert_path, const std::string& key_path) {
  auto cert = brm::ReadFile(cert_path);
  if (!cert.ok()) return cert.err();
  auto key = brm::ReadFile(key_path);
  if (!key.ok()) return key.err();
  return FromPEM(*cert, *key);
}

Result<std::shared_ptr<CA>> CA::NewIntermediate(const std::string& cn, std::chrono::seconds validity) const {
  auto key = NewKey();
  if (!key.ok()) return key.err();
  Template t;
  t.cn = cn;
  t.is_ca = true;
  t.validity = validity;
  auto issued = Sign(t, key->get(), cert_.get(), key_.get());
  if (!issued.ok()) return issued.err();
  auto ca = std::make_shared<CA>();
  ca->cert_ = issued->Cert;
  ca->key_ = *key;
  // If root R issues A and A issues B, A's chain is [A] and B's is [B, A]; a server certificate
  // from B is then sent as [server, B, A].
  ca->chain_.push_back(ca->cert_);
  ca->chain_.insert(ca->chain_.end(), chain_.begin(), chain_.end());
  return ca;
}

Result<net::Certificate> CA::IssueServer(const std::string& cn, const std::vector<std::string>& dns,
                                         const std::vector<std::string>& ips,
                                         std::chrono::seconds validity) const {
  auto key = NewKey();
  if (!key.ok()) return key.err();
  Template t;
  t.cn = cn;
  t.dns = dns;
  t.ips = ips;
  t.validity = validity;
  auto issued = Sign(t, key->get(), cert_.get(), key_.get());
  if (!issued.ok()) return issued.err();
  net::Certificate out;
  out.key = *key;
  out.chain.push_back(issued->Cert);
  out.chain.insert(out.chain.end(), chain_.begin(), chain_.end());
  return out;
}

// Certifies the requester's own key, so no private key is made here. The subject is cn; the common
// name in the request is not used.
Result<IssuedCertificate> CA::IssueClient(const CertificateRequest& req, const std::string& cn,
                                          std::chrono::seconds validity) const {
  Template t;
  t.cn = cn;
  t.client = true;
  t.validity = validity;
  return Sign(t, req.PublicKey.get(), cert_.get(), key_.get());
}

// The key is written unencrypted; an empty string means failure.
std::string CA::KeyPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

std::string CA::Fingerprint() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert_.get(), EVP_sha256(), md, &n);
  // SHA-256 over the DER form gives 32 bytes, hence 64 lowercase hex digits.
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace brm::devstack
