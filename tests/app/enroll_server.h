// A broker enrollment endpoint for tests: HTTPS on 127.0.0.<n>:18444 with a
// certificate for that address chained to the build's development broker
// root (the program trusts only its built-in root), which checks each
// request's JSON and certificate request and answers as told.
//
//   EnrollServer srv;                      // srv.ok() false: no development root
//   std::string link = srv.Link(installationCA);
//   ... run EnrollDevice(link, "name") ...
//   srv.Problems()                         // what was wrong with the requests
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/task.h"
#include "http/http.h"
#include "net/bufio.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tls/tls.h"
#include "url/url.h"

namespace brm::testing {

// Plays the enrollment broker over real TLS so that a test can inspect what a client sends. The
// constructor loads the development root, binds a listener, makes the certificates and starts one
// task, which takes connections one after another. Each connection carries one request, which is
// checked, answered and closed. Findings do not stop the server: they collect as text behind a
// mutex, and the test's thread reads them while the task may still be running.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lowercase hex SHA-256 of the certificate's DER bytes.
inline std::string Fingerprint(const net::X509Ptr& cert) {
  // Hashing the DER form makes the result independent of how the PEM text is wrapped. The 32
  // digest bytes become 64 hex digits.
  std::string der = net::CertificateDER(cert);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

inline constexpr const char* kEnrollToken = "tok-9f2c1e7a55d04b8e";
inline constexpr const char* kEnrollTenant = "acme";

// An enrollment link for broker host `host` that pins `ca`.
inline std::string EnrollLink(const std::string& host, const testcerts::KeyPair& ca) {
  net::Values q;
  // The link names port 18443, while EnrollServer listens on 18444 of the same host, so the
  // enrollment port does not appear in the link.
  q.Add("broker", "wss://" + host + ":18443/client");
  q.Add("tenant", kEnrollTenant);
  q.Add("token", kEnrollToken);
  q.Add("user_id", "4711");
  q.Add("expires_at", FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(
                          WallClock::now() + std::chrono::hours(2))));
  q.Add("e2e_server_name", "installation.acme.test");
  // The certificate travels in the link next to its own fingerprint, so both must come from the
  // same `ca`.
  q.Add("e2e_ca_sha256", Fingerprint(ca.cert));
  q.Add("e2e_ca_pem_b64url", Base64URLEncode(ca.cert_pem));
  return "brindlemark-connect://enroll?" + q.Encode();
}

class EnrollServer {
 public:
  // kOK replies 200 with a body that has no certificate; kCreatedWithoutExpiry replies 201 with
  // the full body except expires_at.
  enum class Answer { kCreated, kOK, kCreatedWithoutExpiry };

  // Each early return leaves listener_ null, which is what ok() reports, and no task has been
  // started by then.
  EnrollServer() {
    std::string dir = BRM_BINARY_DIR "/dev-broker-root/";
    std::string rootPEM = ReadText(dir + "broker-root.crt"), keyPEM = ReadText(dir + "broker-root.key");
    if (rootPEM.empty() || keyPEM.empty()) return;
    testcerts::KeyPair root;
    auto certs = net::ParseCertificatesPEM(rootPEM);
    if (certs.empty()) return;
    root.cert = certs.front();
    // The BIO reads keyPEM in place without copying it, so the string must outlive the BIO.
    BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    root.key = net::AdoptPKey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!root.key) return;
    root.certificate.chain.push_back(root.cert);
    root.certificate.key = root.key;

    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 20 && !listener_; ++attempt) {
      host_ = "127.0.0." + std::to_string(std::uniform_int_distribution<int>(2, 250)(rng));
      auto l = net::ListenTCP(host_ + ":18444");
      if (l.ok()) listener_ = *l;
    }
    if (!listener_) return;
    // The leaf must name the address clients connect to, so it can only be made once the loop has
    // settled host_.
    auto leaf = testcerts::MakeLeaf(root, testcerts::LeafOptions().CN("broker").IPs({host_}));
    tls_.certificates.push_back(leaf.certificate);
    deviceCA_ = testcerts::MakeCA("test device CA");
    // Whole seconds: the certificate and the answer carry the same instant.
    notAfter_ =
        std::chrono::time_point_cast<std::chrono::seconds>(WallClock::now() + std::chrono::hours(24 * 90));
    deviceID_ = FormatUUID(NewRandomUUID());
    // Started last, because the task reads tls_, deviceCA_, notAfter_ and deviceID_ without a
    // lock; they must be complete before it runs and stay unchanged afterwards.
    done_ = Go("test-enroll-server", [this] { serve(); });
  }
  ~EnrollServer() {
    if (listener_) {
      // Closing the listener makes Accept fail, which ends serve(). Waiting for the task then
      // keeps the members alive until it has stopped using them.
      listener_->Close();
      done_.Wait();
    }
  }
  bool ok() const { return listener_ != nullptr; }
  const std::string& host() const { return host_; }
  const std::string& deviceID() const { return deviceID_; }
  WallTime notAfter() const { return notAfter_; }
  // Call this before the client sends its request: handle() and check() each read the value for
  // themselves.
  void SetAnswer(Answer a) { answer_ = a; }

  // An enrollment link naming this server as broker, pinning `ca`.
  std::string Link(const testcerts::KeyPair& ca) const { return EnrollLink(host_, ca); }

  // Counts requests that could be read, right or wrong. A failed handshake is not counted but does
  // show up in Problems().
  int Requests() const { return requests_; }
  std::vector<std::string> Problems() const {
    std::lock_guard<std::mutex> lk(mu_);
    return problems_;
  }
  // The device certificate handed out last (PEM).
  std::string IssuedCertPEM() const {
    // Empty until check() has issued a certificate. It is filled under kOK too, although that
    // reply leaves the certificate out.
    std::lock_guard<std::mutex> lk(mu_);
    return issued_;
  }

 private:
  // Takes mu_ itself, and the mutex is not recursive, so it must not be called with mu_ held.
  void problem(std::string p) {
    std::lock_guard<std::mutex> lk(mu_);
    problems_.push_back(std::move(p));
  }

  void serve() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      handle(*c);
    }
  }

  void handle(const net::ConnPtr& raw) {
    // The limit sits on the raw connection and so covers the handshake as well. Without it a
    // silent client would block the only task, and the destructor with it.
    raw->SetDeadline(Now() + std::chrono::seconds(5));
    auto tls = net::TLSConn::Server(raw, tls_);
    if (Error e = tls->Handshake(); !e.ok()) {
      // A client that refuses the server's certificate ends up here, so the test sees it as a
      // problem and not as a missing request.
      problem("handshake: " + e.Text());
      raw->Close();
      return;
    }
    net::BufReader br(*tls);
    auto req = net::http::ReadRequest(br);
    if (!req.ok()) {
      problem("read request: " + req.err().Text());
      tls->Close();
      return;
    }
    ++requests_;
    // At most 1 << 20 = 1048576 bytes are accepted. A body that cannot be read is passed on as
    // empty text, which check() reports as wrong request keys.
    auto body = net::http::ReadBody(req->body, 1 << 20);
    net::http::Response resp;
    resp.close = true;
    resp.header.Set("Content-Type", "application/json");
    // Runs before the answer is chosen, so requests are checked the same way under kOK, where the
    // reply is dropped.
    std::string reply = check(*req, body.ok() ? *body : "");
    switch (answer_.load()) {
      case Answer::kOK:
        resp.status_code = 200;
        resp.SetBody("{\"ok\":true}");
        break;
      case Answer::kCreated:
      case Answer::kCreatedWithoutExpiry:
        resp.status_code = 201;
        resp.SetBody(reply);
        break;
    }
    net::http::WriteResponse(*tls, resp);
    tls->Close();
  }

  // Checks the request and returns the 201 body for it.
  std::string check(const net::http::Request& req, const std::string& body) {
    // A mismatch is only recorded and checking goes on, so one request can yield several problems.
    if (req.method != "POST") problem("method " + req.method);
    if (req.url.path != "/api/enrollment/device") problem("path " + req.url.path);
    if (req.header.Get("Content-Type") != "application/json") problem("content type");
    // The last argument turns exceptions off: malformed text gives a value that is not an object,
    // and `keys` stays empty. ordered_json keeps the sender's key order, which the comparison
    // below depends on.
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    std::vector<std::string> keys;
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    }
    // The keys must match in number, name and order. Past this point the three lookups cannot
    // miss.
    if (keys != std::vector<std::string>{"enrollment_token", "device_csr_pem", "device_name"}) {
      problem("request keys: " + body);
      return "{}";
    }
    if (j["enrollment_token"] != kEnrollToken) problem("token");
    deviceName_ = j["device_name"].get<std::string>();
    std::string csrPEM = j["device_csr_pem"].get<std::string>();
    BIO* bio = BIO_new_mem_buf(csrPEM.data(), static_cast<int>(csrPEM.size()));
    X509_REQ* csr = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (csr == nullptr) {
      problem("CSR does not parse");
      return "{}";
    }
    // This returns a reference of its own, released after issue() has used the key.
    EVP_PKEY* pub = X509_REQ_get_pubkey(csr);
    char group[64] = {};
    size_t glen = 0;
    // prime256v1 is OpenSSL's name for the P-256 curve.
    if (pub == nullptr || EVP_PKEY_get_group_name(pub, group, sizeof group, &glen) != 1 ||
        std::string(group) != "prime256v1") {
      problem(std::string("CSR key is not P-256: ") + group);
    }
    if (X509_REQ_verify(csr, pub) != 1) problem("CSR signature does not verify");
    if (X509_REQ_get_signature_nid(csr) != NID_ecdsa_with_SHA256) problem("CSR not signed with ECDSA-SHA256");
    X509_NAME* subject = X509_REQ_get_subject_name(csr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
    // Exactly one subject entry is allowed, so a correct common name with an organization beside
    // it is still a problem.
    if (X509_NAME_entry_count(subject) != 1 || std::string(cn) != "device-enroll") problem("CSR subject");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr);
    if ((exts != nullptr && sk_X509_EXTENSION_num(exts) > 0) || X509_REQ_get_attr_count(csr) != 0) {
      problem("CSR carries extensions or attributes");
    }
    // The stack and its elements belong to the caller; a null stack is accepted here.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

    // Reached even when the checks above found problems, so the client can complete its side while
    // the test reads the findings.
    std::string certPEM = issue(pub);
    EVP_PKEY_free(pub);
    X509_REQ_free(csr);
    {
      std::lock_guard<std::mutex> lk(mu_);
      issued_ = certPEM;
    }
    // user_id goes out as a number, though the link carries it as text. serial_dec must stay equal
    // to the serial number set in issue().
    nlohmann::ordered_json out = {{"device_id", deviceID_},
                                  {"device_cert_pem", certPEM},
                                  {"intermediate_chain_pem", ""},
                                  {"tenant_id", kEnrollTenant},
                                  {"user_id", 4711},
                                  {"device_name", deviceName_},
                                  {"serial_dec", "12345"}};
    if (answer_ != Answer::kCreatedWithoutExpiry) out["expires_at"] = FormatRFC3339(notAfter_);
    return out.dump();
  }

  // Signs the client's public key with the device CA, which is made fresh for each server and is
  // not chained to the broker root.
  std::string issue(EVP_PKEY* pub) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 12345);
    // Starting an hour in the past keeps the certificate valid at once, even if clocks differ
    // slightly.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    ASN1_TIME_set(X509_getm_notAfter(x), WallClock::to_time_t(notAfter_));
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(deviceID_.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(deviceCA_.cert.get()));
    X509_set_pubkey(x, pub);
    // The signature covers the fields set above, so it has to come last.
    X509_sign(x, deviceCA_.key.get(), EVP_sha256());
    std::string pem = net::CertificatePEM(net::AdoptX509(x));
    return pem;
  }

  std::string host_;
  net::ListenerPtr listener_;
  net::TLSConfig tls_;
  testcerts::KeyPair deviceCA_;
  WallTime notAfter_;
  std::string deviceID_;
  std::string deviceName_;
  std::atomic<Answer> answer_{Answer::kCreated};
  std::atomic<int> requests_{0};
  // Guards problems_ and issued_, which the server task writes and the test's thread reads. It is
  // mutable so that const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> problems_;
  std::string issued_;
  Signal done_;
};

}  // namespace brm::testing
