// A local stand-in for the broker's enrollment endpoint: HTTPS on
// 127.0.0.1 with a port of its own, a server certificate chained to a
// throw-away root, strict checks of the request and its certificate
// request, and an answer chosen by the test.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "http/http.h"
#include "net/bufio.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tests/testing/tempdir.h"
#include "tls/tls.h"

namespace brm::testbroker {

// What the endpoint received, after its checks.
struct Seen {
  std::string method;
  std::string path;
  std::string host;
  std::string content_type;
  std::vector<std::string> keys;  // top-level JSON keys in order
  std::string token;
  std::string device_name;
  std::string csr_pem;
  std::string csr_problem;  // empty: the CSR is exactly what the broker expects
  net::PKeyPtr csr_key;     // the public key of the CSR
};

struct Answer {
  int status = 201;
  std::string body;
  bool silent = false;  // read the request, never answer
};

// Empty when pem is a PEM "CERTIFICATE REQUEST" with the subject
// CN=device-enroll only, no extensions or attributes, a P-256 key and a valid
// ECDSA-with-SHA-256 signature; otherwise what is wrong.
inline std::string CheckCSR(const std::string& pem, net::PKeyPtr* key_out) {
  if (pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0) != 0) return "not a CERTIFICATE REQUEST PEM";
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) return "unparsable";
  std::string problem;
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);  // owned
  char group[64] = {};
  size_t glen = 0;
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  char cn[64] = {};
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(pub, group, sizeof group, &glen) != 1 || std::string(group) != "prime256v1") {
    problem = "key is not P-256";
  } else if (X509_REQ_get_signature_nid(req) != NID_ecdsa_with_SHA256) {
    problem = "signature is not ECDSA with SHA-256";
  } else if (X509_REQ_verify(req, pub) != 1) {
    problem = "bad signature";
  } else if (X509_NAME_entry_count(subject) != 1 ||
             X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) < 0 ||
             std::string(cn) != "device-enroll") {
    problem = "subject is not CN=device-enroll only";
  } else if ((exts != nullptr && sk_X509_EXTENSION_num(exts) > 0) || X509_REQ_get_attr_count(req) != 0) {
    problem = "has extensions or attributes";
  }
  if (exts != nullptr) sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (key_out != nullptr && pub != nullptr) {
    EVP_PKEY_up_ref(pub);
    *key_out = net::AdoptPKey(pub);
  }
  EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return problem;
}

// A device certificate for the CSR's key, signed by ca.
inline std::string IssueDeviceCert(const testcerts::KeyPair& ca, const net::PKeyPtr& pub) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400 * 90);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("device"), -1,
                             -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(ca.cert.get()));
  X509_set_pubkey(x, pub.get());
  X509_sign(x, ca.key.get(), EVP_sha256());
  std::string pem = net::CertificatePEM(net::AdoptX509(x));
  return pem;
}

class TestBroker {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  explicit TestBroker(Handler handler)
      : root_(testcerts::MakeCA("test broker root")),
        server_(testcerts::MakeServer(root_, "broker")),
        handler_(std::move(handler)) {
    auto l = net::ListenTCP("127.0.0.1:0");
    if (!l.ok()) abort();
    listener_ = *l;
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestBroker() {
    listener_->Close();
    thread_.join();
  }

  std::string Address() const { return listener_->Address().address; }
  std::string RootPEM() const { return root_.cert_pem; }
  // Requests that reached the handler.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      ServeOne(*c);
    }
  }

  void ServeOne(const net::ConnPtr& raw) {
    raw->SetDeadline(Now() + std::chrono::seconds(5));
    net::TLSConfig cfg;
    cfg.certificates = {server_.certificate};
    cfg.min_version = TLS1_2_VERSION;
    auto tls = net::TLSConn::Server(raw, cfg);
    if (!tls->Handshake().ok()) {
      raw->Close();
      return;
    }
    net::BufReader br(*tls);
    auto req = net::http::ReadRequest(br);
    if (!req.ok()) {
      tls->Close();
      return;
    }
    Seen s;
    s.method = req->method;
    s.path = req->url.path;
    s.host = req->host;
    s.content_type = req->header.Get("Content-Type");
    auto body = net::http::ReadBody(req->body, 1 << 20);
    if (body.ok()) {
      auto j = ParseJSON(*body);
      if (j.ok() && j->is_object()) {
        for (const auto& [k, v] : j->items()) s.keys.push_back(k);
        s.token = j->value("enrollment_token", "");
        s.device_name = j->value("device_name", "");
        s.csr_pem = j->value("device_csr_pem", "");
      }
    }
    s.csr_problem = CheckCSR(s.csr_pem, &s.csr_key);
    Answer a = handler_(s);
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
    }
    if (a.silent) {
      // Hold the connection open until the client gives up.
      std::string sink;
      while (net::ReadSome(*tls, sink, 512).err.ok()) {
      }
      tls->Close();
      return;
    }
    net::http::Response resp;
    resp.status_code = a.status;
    resp.header.Set("Content-Type", "application/json");
    resp.SetBody(a.body);
    resp.close = true;
    net::http::WriteResponse(*tls, resp);
    tls->Close();
  }

  testcerts::KeyPair root_;
  testcerts::KeyPair server_;
  Handler handler_;
  net::ListenerPtr listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A successful answer for the request: a certificate for its key, signed by
// device_ca, and the usual metadata (plus a key the client must ignore).
inline JSON SuccessBody(const testcerts::KeyPair& device_ca, const Seen& s, const std::string& device_id) {
  JSON j = JSON::object();
  j["device_id"] = device_id;
  j["device_cert_pem"] = s.csr_key ? IssueDeviceCert(device_ca, s.csr_key) : "";
  j["intermediate_chain_pem"] = "";
  j["tenant_id"] = "tenant-acme";
  j["user_id"] = 42;
  j["device_name"] = s.device_name;
  j["serial_dec"] = "4242";
  j["expires_at"] = "2027-01-02T03:04:05Z";
  j["issued_by"] = "test broker";
  return j;
}

using TempDir = ::brm::testing::TempDir;

}  // namespace brm::testbroker
