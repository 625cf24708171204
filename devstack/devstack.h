// The development deployment: broker (enrollment and session endpoints) and
// installation in one process, with fault switches for tests.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "devstack/account.h"
#include "devstack/broker.h"
#include "devstack/enroll.h"
#include "devstack/installation.h"
#include "devstack/state.h"
#include "net/socket.h"

namespace brm::devstack {

struct Options {
  // A loopback IP literal; the broker's certificate names it.
  std::string Address = "127.0.0.2";
  // 0 picks a free port (tests); the client itself always dials the fixed
  // ports 18444 and 18443.
  int EnrollPort = 18444;
  int SessionPort = 18443;
  // A TLS listener that serves the installation directly, as a "session"
  // stream from no device would be served (for benchmarks that compare the
  // tunnel with a straight road); -1: none, 0: a free port.
  int InstallationPort = -1;
  // Holds broker-root.crt and broker-root.key.
  std::string BrokerRootDir;
  // Where the CAs, the devices, the enrollment links and the user are kept
  // (state.json, owner-only), so that they survive a restart; empty: kept
  // in memory for this run only. A folder without state.json starts fresh.
  std::string StateDir;
  std::string SSHTarget;  // host:port; empty: built-in echo
  std::string Tenant = "dev-tenant";
  int64_t UserID = 1;
  std::string E2EServerName = kDefaultE2EServerName;
  std::chrono::seconds LinkValidity = std::chrono::hours(24);
  std::chrono::seconds DeviceCertValidity = std::chrono::hours(24 * 90);
  // The demo user and its step-up, ticket, TOTP and password settings.
  AccountOptions Account;
  State::Sink Emit;
};

class Devstack : public std::enable_shared_from_this<Devstack> {
 public:
  static Result<std::shared_ptr<Devstack>> Start(Options options);
  ~Devstack();

  // {"event":"ready",...} with a first enrollment link.
  JSON ReadyEvent();
  // A new one-time enrollment link.
  std::string IssueLink(const std::string& tenant, int64_t user_id, std::chrono::seconds validity);
  // Runs one control command; returns the event that answers it.
  JSON Command(const JSON& command);

  std::string EnrollAddress() const { return enroll_ln_->Address().String(); }
  std::string SessionAddress() const { return session_ln_->Address().String(); }
  // "" without the direct listener.
  std::string InstallationAddress() const { return direct_ln_ ? direct_ln_->Address().String() : ""; }
  std::string BrokerURL() const;
  const std::shared_ptr<Installation>& installation() const { return installation_; }
  const std::shared_ptr<Account>& account() const { return account_; }

  // Stops accepting and closes every broker session; idempotent.
  void Shutdown();

 private:
  explicit Devstack(Options options) : opts_(std::move(options)) {}
  // Reads state.json of the state folder into the state, the CAs and
  // `account`; false (no error) when the folder holds none yet.
  Result<bool> Load(std::optional<AccountRecord>& account);
  // Writes state.json anew from what is there now.
  Error Save();
  void AcceptLoop(const net::ListenerPtr& ln, bool session);
  void DirectAcceptLoop(const net::ListenerPtr& ln);

  Options opts_;
  std::shared_ptr<State> state_;
  std::shared_ptr<CA> broker_ca_;
  std::shared_ptr<Installation> installation_;
  std::shared_ptr<Account> account_;
  std::shared_ptr<EnrollmentEndpoint> enroll_;
  std::shared_ptr<Broker> broker_;
  net::TLSConfig enroll_tls_;
  net::ListenerPtr enroll_ln_, session_ln_, direct_ln_;
  Signal enroll_done_, session_done_, direct_done_;
  std::shared_ptr<CA> installation_ca_;  // from the state folder
  std::mutex save_mu_;                   // one writer of state.json at a time
};

}  // namespace brm::devstack
