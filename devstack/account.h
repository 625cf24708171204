// The development installation's demo user and everything the client's
// step-up, ticket, TOTP and password calls reach: the endpoints under
// /api/me, the step-up check in front of the web application's paths, and
// the fault switches for those.
//
// Every request the client sends is read strictly (method, content type,
// stream class, exact JSON keys in sorted compact form, header forms), so
// that a client fault shows up here as a refusal with a "reason".
//
// Tokens, tickets, codes and passwords never appear in an event or a log
// line. The one exception is the ready event, which carries the demo user's
// password and TOTP secret so that tests and people can log in.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "devstack/installation.h"
#include "devstack/state.h"

namespace brm::devstack {

struct AccountOptions {
  std::string UserName = "demo";
  // Empty: a random password made at start.
  std::string Password;
  // False: the user starts without TOTP and must set it up first.
  bool TOTPSetUp = true;
  // The password is temporary: most calls answer 403
  // "force_password_change_required" until it is changed.
  bool TemporaryPassword = false;
  Duration StepUpValidity = std::chrono::minutes(15);
  Duration StepUpIdle = std::chrono::minutes(5);
  Duration TicketValidity = std::chrono::minutes(2);
};

// What of the user survives a restart of a deployment with a state folder.
struct AccountRecord {
  std::string InitialPassword;
  std::string PasswordHash;
  bool TemporaryPassword = false;
  std::string TOTPKey;  // raw bytes; empty: not set up
  std::vector<std::string> RecoveryHashes;
};

class Account : public std::enable_shared_from_this<Account> {
 public:
  // A new user as the options say, or the saved one (the options' user
  // name and credential settings still apply).
  static std::shared_ptr<Account> New(AccountOptions options, std::shared_ptr<State> state,
                                      const std::optional<AccountRecord>& saved = std::nullopt);
  AccountRecord Record() const;

  const std::string& UserName() const { return opts_.UserName; }
  // The password the user started with.
  const std::string& InitialPassword() const { return initial_password_; }
  // The TOTP secret in base32; empty while TOTP is not set up.
  std::string TOTPSecret() const;

  // Adds the endpoints and the step-up check to the installation.
  void Install(Installation& inst, const std::string& server_name);

  // Runs one of this part's control commands; nullopt when the name is not
  // one of them.
  std::optional<JSON> Command(const std::string& name, const JSON& cmd);

 private:
  struct StepUpGrant {
    std::string bnonce;
    WallTime abs_exp{};
    WallTime last_used{};
  };
  struct TicketGrant {
    std::string session_id;
    std::string wss_conn_id;
    WallTime expires_at{};
  };
  struct PathFailure {
    int status = 0;
    std::string reason;  // empty: an HTML body
  };

  Account(AccountOptions options, std::shared_ptr<State> state, const std::optional<AccountRecord>& saved);

  Installation::Gate gate(net::http::Request& req, const Exchange& ex);
  void after(const std::string& original_path, const net::http::Request& req, const Exchange& ex,
             Reply& reply);

  Reply totpStatus(net::http::Request& req, const Exchange& ex);
  Reply stepUp(net::http::Request& req, const Exchange& ex);
  Reply refresh(net::http::Request& req, const Exchange& ex);
  Reply sessionTicket(net::http::Request& req, const Exchange& ex);
  Reply totpSetup(net::http::Request& req, const Exchange& ex);
  Reply totpVerify(net::http::Request& req, const Exchange& ex);
  Reply password(net::http::Request& req, const Exchange& ex);

  // The common checks of an API call; an answer when one fails.
  std::optional<Reply> apiPreamble(net::http::Request& req, const Exchange& ex, const char* method,
                                   const char* stream_class, bool rate_limited);
  // A valid token bound to bnonce; touches it (idle time) when found.
  bool tokenValidLocked(const std::string& token, const std::string& bnonce, WallTime now);
  void emit(JSON event) const;

  AccountOptions opts_;
  std::shared_ptr<State> state_;
  std::string server_name_;
  std::string initial_password_;

  mutable std::mutex mu_;  // guards everything below
  std::string password_hash_;
  bool temporary_password_ = false;
  std::string totp_key_;     // raw bytes; empty: not set up
  std::string pending_key_;  // a setup waiting for its first code
  std::set<std::string> recovery_hashes_;
  std::map<std::string, StepUpGrant> tokens_;   // by token
  std::map<std::string, TicketGrant> tickets_;  // by ticket
  bool rate_limited_ = false;
  int64_t retry_after_ = 0;
  bool refuse_refresh_ = false;
  bool rotate_next_ = false;
  std::map<std::string, PathFailure> failures_;      // by path
  std::map<std::string, std::string> answer_modes_;  // by path
};

}  // namespace brm::devstack
