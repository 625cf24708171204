// Where the proxy gets the proof that requests needing step-up carry: the
// step-up token with its binding nonce, one-shot tickets per installation
// session, and the id of the broker WebSocket connection tickets are bound
// to. Every provider synchronises itself; the proxy calls them from many
// connection tasks at once and never under a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "brokerstepup/store.h"
#include "brokerstepup/ticketstore.h"
#include "tunnelsession/pool.h"

namespace brm::tunnelproxy {

class StepUpProvider {
 public:
  virtual ~StepUpProvider() = default;
  // The current token and its bnonce while the token is valid.
  virtual brokerstepup::StepUpToken Get() = 0;
  // The token with its version, so that a later write applies only if
  // nothing changed meanwhile.
  virtual brokerstepup::StepUpSnapshot Snapshot() = 0;
  virtual bool RotateIfCurrent(const std::string& old_token, std::string new_token, WallTime expires_at,
                               uint64_t generation, uint64_t revision) = 0;
  virtual bool ClearIfCurrent(const std::string& token, uint64_t generation, uint64_t revision) = 0;
};
using StepUpProviderPtr = std::shared_ptr<StepUpProvider>;
// The step-up token store as a provider.
StepUpProviderPtr StepUpStoreProvider(std::shared_ptr<brokerstepup::Store> store);

struct Ticket {
  std::string ticket;
  bool ok = false;
};

class TicketProvider {
 public:
  virtual ~TicketProvider() = default;
  // A cached ticket minted for the session over that broker connection.
  virtual Ticket Get(const std::string& session_id, const std::string& wss_conn_id) = 0;
  // The cached ticket, or a new one asked for at the broker under ctx.
  virtual Ticket EnsureFresh(const Context& ctx, const std::string& session_id,
                             const std::string& wss_conn_id) = 0;
  virtual void Clear(const std::string& session_id) = 0;
};
using TicketProviderPtr = std::shared_ptr<TicketProvider>;

using WSSConnIDProvider = tunnelsession::WSSConnIDProvider;
using WSSConnIDProviderPtr = std::shared_ptr<WSSConnIDProvider>;

}  // namespace brm::tunnelproxy
