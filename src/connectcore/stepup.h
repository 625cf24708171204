// Step-up tokens and session tickets of a connection: minting them for the
// UI, tickets on demand for the local proxy, and the snapshot every request
// is bound to so that an answer arriving after the connection changed is
// thrown away ("session_changed_during_request") instead of stored or shown.
//
// Writes to the stores after a broker call are conditional on the store
// generation (and the token's revision) read before the call; no lock is
// held across a call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "brokerauth/client.h"
#include "brokerstepup/store.h"
#include "brokerstepup/ticketstore.h"
#include "tunnelproxy/activity_tracker.h"
#include "tunnelsession/pool.h"

namespace brm::connectcore {

// Failure codes the page compares by text.
inline const Error ErrSessionChanged = Error::New("session_changed");
inline const Error ErrSessionChangedDuringRequest = Error::New("session_changed_during_request");
inline const Error ErrNoActiveTunnel = Error::New("no_active_tunnel");

// The reason of the backend error that stands for a missing step-up token.
inline constexpr const char* kReasonNoStepUpToken = "no_step_up_token";
inline constexpr const char* kReasonStepUpRequired = "step_up_required";
inline constexpr const char* kReasonRateLimited = "rate_limited";

// The broker call the refresh loop makes.
class RefreshClient {
 public:
  virtual ~RefreshClient() = default;
  virtual Result<brokerauth::RefreshResult> Refresh(const Context& ctx, const std::string& token,
                                                    const std::string& bnonce) = 0;
};

// The broker-authentication calls of a connection.
class BrokerAuthClient : public RefreshClient {
 public:
  virtual Result<brokerauth::TOTPStatus> Status(const Context& ctx) = 0;
  virtual Result<brokerauth::BrokerStepUpResult> StepUp(const Context& ctx, const std::string& code,
                                                        const std::string& bnonce) = 0;
  virtual Result<brokerauth::SessionTicketResult> SessionTicket(const Context& ctx,
                                                                const std::string& sessionID,
                                                                const std::string& token,
                                                                const std::string& bnonce) = 0;
};
using BrokerAuthClientPtr = std::shared_ptr<BrokerAuthClient>;

// The installation's step-up endpoints over leases of the "session" pool
// (none: every call fails with "broker auth session pool unavailable").
BrokerAuthClientPtr NewBrokerAuthClient(std::shared_ptr<tunnelsession::LeaseProvider> leases,
                                        std::string e2eServerName, std::optional<net::TLSConfig> e2eTLS);

// What a request is bound to. Two snapshots are the same connection when
// their clients are the same object and their generations are equal.
struct Snapshot {
  BrokerAuthClientPtr BrokerAuthClient;
  std::optional<Context> SessionCtx;
  uint64_t Generation = 0;
  tunnelproxy::ActivityTrackerPtr ActivityTracker;
  std::shared_ptr<tunnelsession::WSSConnIDProvider> ActiveSession;

  bool sameConnection(const Snapshot& o) const {
    return BrokerAuthClient == o.BrokerAuthClient && Generation == o.Generation;
  }
};

// Where the request functions below read the current connection and send
// their events.
struct requestEnv {
  std::function<Snapshot()> snapshot;
  std::shared_ptr<brokerstepup::Store> stepUp;
  std::shared_ptr<brokerstepup::TicketStore> tickets;
  // May be empty.
  std::function<void(uint64_t generation, const std::string& name, const JSON& args)> emit;
};

Result<brokerauth::TOTPStatus> requestTOTPStatus(const requestEnv& env, const Snapshot& snap);
Result<brokerauth::BrokerStepUpResultPublic> mintStepUp(const requestEnv& env, const Snapshot& snap,
                                                        const std::string& code);
Result<brokerauth::SessionTicketResultPublic> mintSessionTicket(const requestEnv& env, const Snapshot& snap,
                                                                const std::string& sessionID);

// A ticket lookup's answer.
struct Ticket {
  std::string ticket;
  bool ok = false;
};

// The local proxy's ticket provider for one connection: stored tickets, and
// new ones minted with the current step-up token when the proxy needs one.
class ticketProviderAuto {
 public:
  ticketProviderAuto(std::shared_ptr<brokerstepup::TicketStore> tickets,
                     std::shared_ptr<brokerstepup::Store> stepUp, BrokerAuthClientPtr client,
                     std::function<void(uint64_t, const std::string&, const JSON&)> emitter,
                     uint64_t generation)
      : tickets_(std::move(tickets)),
        stepUp_(std::move(stepUp)),
        client_(std::move(client)),
        emitter_(std::move(emitter)),
        generation_(generation) {}

  Ticket Get(const std::string& sessionID, const std::string& connID);
  void Clear(const std::string& sessionID);
  // A stored ticket, or a newly minted one; nothing without a step-up token
  // (the proxy reports that itself).
  Ticket EnsureFresh(const Context& ctx, const std::string& sessionID, const std::string& connID);

 private:
  std::shared_ptr<brokerstepup::TicketStore> tickets_;
  std::shared_ptr<brokerstepup::Store> stepUp_;
  BrokerAuthClientPtr client_;
  std::function<void(uint64_t, const std::string&, const JSON&)> emitter_;
  uint64_t generation_;
};

// The backend error of a missing step-up token (401 "no_step_up_token").
Error noStepUpTokenError();
// Whether err is a broker backend error with exactly this reason.
bool backendReasonIs(const Error& err, std::string_view reason);

}  // namespace brm::connectcore
