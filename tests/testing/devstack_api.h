// The installation API of a running brm-devstack as the client reaches it:
// an enrolled device, a broker session, the "session" and
// "credential_grade" pools over it with the installation's pinned TLS, and
// what the client and the devstack logged, so a test can check that no
// secret ever reached a log line or an error text.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/testing/http_peer.h"
#include "tests/tunnelsession/devstack_device.h"
#include "tunnelsession/credentialgrade_opener.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session.h"
#include "tunnelsession/session_opener.h"

namespace brm::testing {

// RFC 6238 (SHA-1, 30 s, 6 digits), written here rather than shared with
// the devstack so that each side checks the other.
inline std::string TestTOTP(const std::string& base32_secret, std::chrono::system_clock::time_point at) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string key;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : base32_secret) {
    buf = (buf << 5) | static_cast<uint32_t>(alphabet.find(c));
    bits += 5;
    if (bits >= 8) {
      key += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  uint64_t counter = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() / 30);
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  int off = mac[len - 1] & 0x0f;
  uint32_t v = ((mac[off] & 0x7fu) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  std::string code = std::to_string(v % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

class DevstackAPI {
 public:
  DevstackAPI() = default;
  DevstackAPI(const DevstackAPI&) = delete;
  DevstackAPI& operator=(const DevstackAPI&) = delete;
  ~DevstackAPI() { Stop(); }

  // Starts the devstack with extra flags, enrolls, dials and builds both
  // pools. An error text, or "" on success.
  std::string Start(std::vector<std::string> flags = {}) {
    tmp_ = std::make_unique<TempDir>("brm-api");
    ds_.SetStderrFile(tmp_->path() + "/devstack.stderr");
    auto lines = lines_;
    SetLogSink([lines](std::string_view line) {
      std::lock_guard lock(lines->mu);
      lines->lines.emplace_back(line);
    });
    if (!ds_.Start(std::move(flags))) return "devstack: " + ds_.StartError();
    if (Error err = dev_.Enroll(ds_, "api-test"); !err.ok()) return "enroll: " + err.Text();
    session_ = tunnelsession::NewSession(dev_.Config());
    tunnelsession::PoolConfig cfg = tunnelsession::DefaultPoolConfig();
    cfg.SessionSize = 2;
    cfg.CredentialGradeSize = 1;
    cfg.AcquireTimeout = 10s;
    auto s = session_;
    auto wss = tunnelsession::WSSConnIDFunc([s] { return s->WSSConnID(); });
    std::vector<tunnelsession::PoolOption> opts = {tunnelsession::WithPoolEventEmitter(evicts_.Emitter())};
    session_pool_ =
        tunnelsession::NewSessionPool(tunnelsession::NewSessionOpener(s), wss, cfg,
                                      tunnelsession::ClonePoolTLSConfig(dev_.tls().installation), opts);
    credential_pool_ = tunnelsession::NewCredentialGradePool(
        tunnelsession::NewCredentialGradeOpener(s), wss, cfg,
        tunnelsession::ClonePoolTLSConfig(dev_.tls().installation), opts);
    return "";
  }

  void Stop() {
    if (credential_pool_) credential_pool_->Close();
    if (session_pool_) session_pool_->Close();
    if (session_) session_->Close();
    credential_pool_.reset();
    session_pool_.reset();
    session_.reset();
    SetLogSink({});
  }

  DevstackProcess& ds() { return ds_; }
  const tunnelsession::Device& device() const { return dev_.device(); }
  std::string ServerName() const { return dev_.device().E2EServerName; }
  const std::shared_ptr<tunnelsession::Pool>& SessionPool() const { return session_pool_; }
  const std::shared_ptr<tunnelsession::Pool>& CredentialPool() const { return credential_pool_; }
  const tunnelsession::SessionPtr& Session() const { return session_; }
  std::optional<net::TLSConfig> InstallationTLS() const {
    return tunnelsession::ClonePoolTLSConfig(dev_.tls().installation);
  }
  std::vector<std::string> Evictions() const { return evicts_.Reasons(); }

  // The current code of the demo user's TOTP secret (from the ready event,
  // or the one a setup returned).
  std::string Code(const std::string& secret = "") const {
    return TestTOTP(secret.empty() ? ds_.Ready()["totp_secret"].get<std::string>() : secret,
                    std::chrono::system_clock::now());
  }
  std::string Password() const { return ds_.Ready()["user_password"].get<std::string>(); }

  // A value that must never be logged or shown in an error text.
  void Secret(const std::string& s) {
    if (!s.empty()) secrets_.push_back(s);
  }
  // An error text the client produced, to be searched for secrets too.
  void Shown(const std::string& text) { shown_.push_back(text); }

  // Every place a secret could leak to, except the ready event (which
  // carries the demo login on purpose): client log lines, the devstack's
  // standard error and its other events, and the error texts noted.
  std::vector<std::string> Leaks() const {
    std::vector<std::string> places;
    {
      std::lock_guard lock(lines_->mu);
      for (const auto& l : lines_->lines) places.push_back("client log: " + l);
    }
    std::ifstream err(tmp_->path() + "/devstack.stderr");
    std::stringstream ss;
    ss << err.rdbuf();
    places.push_back("devstack stderr: " + ss.str());
    for (const auto& l : ds_.OutputLines()) {
      if (l.rfind("{\"event\":\"ready\"", 0) != 0) places.push_back("devstack event: " + l);
    }
    for (const auto& t : shown_) places.push_back("error text: " + t);
    std::vector<std::string> leaks;
    for (const auto& p : places) {
      for (const auto& s : secrets_) {
        if (p.find(s) != std::string::npos) leaks.push_back(p + "  (holds a secret)");
      }
    }
    return leaks;
  }
  size_t SecretCount() const { return secrets_.size(); }

 private:
  struct logLines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::unique_ptr<TempDir> tmp_;
  DevstackProcess ds_;
  DevstackDevice dev_;
  tunnelsession::SessionPtr session_;
  std::shared_ptr<tunnelsession::Pool> session_pool_, credential_pool_;
  EvictRecorder evicts_;
  std::shared_ptr<logLines> lines_ = std::make_shared<logLines>();
  std::vector<std::string> secrets_, shown_;
};

}  // namespace brm::testing
