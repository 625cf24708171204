// A request handle for one connection, captured for one UI action: every
// request made through it runs on that connection only, and its answer is
// thrown away ("session_changed_during_request") if the connection changed
// while it ran.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "brokerauth/client.h"
#include "connectcore/stepup.h"
#include "credentialgrade/client.h"

namespace brm::connectcore {

class Engine;

class ConnectionRequests {
 public:
  ConnectionRequests(std::shared_ptr<Engine> engine, Snapshot snap,
                     std::shared_ptr<credentialgrade::Client> credential)
      : engine_(std::move(engine)), snap_(std::move(snap)), credential_(std::move(credential)) {}

  Result<brokerauth::TOTPStatus> RequestTOTPStatus();
  Result<brokerauth::BrokerStepUpResultPublic> MintStepUp(const std::string& code);
  Result<brokerauth::SessionTicketResultPublic> MintSessionTicket(const std::string& sessionID);
  Result<credentialgrade::TOTPSetupResult> RequestTOTPSetup();
  Result<credentialgrade::TOTPVerifyResult> VerifyTOTPCode(const std::string& code);
  Result<credentialgrade::ChangePasswordResult> RequestPasswordChange(const std::string& current,
                                                                      const std::string& next);

  uint64_t Generation() const { return snap_.Generation; }

 private:
  // The captured context is live and the engine still runs the captured
  // connection.
  bool fresh() const;
  template <class T, class F>
  Result<T> credentialRequest(F&& run);

  std::shared_ptr<Engine> engine_;
  Snapshot snap_;
  std::shared_ptr<credentialgrade::Client> credential_;
};

}  // namespace brm::connectcore
