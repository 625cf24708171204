/*
 * Maps each session id to one ticket and the connection id it was stored with. Get returns a
 * ticket only for that same connection and while it is valid; ResetSession empties the map and
 * makes writes with an older generation fail.
 */
#include "brokerstepup/ticketstore.h"

#include <mutex>

#include "brokerstepup/store.h"

namespace brm::brokerstepup {

bool TicketStore::SetIfGeneration(const std::string& session_id, std::string ticket, WallTime expires_at,
                                  uint64_t generation, std::string wss_conn_id) {
  if (session_id.empty() || ticket.empty() || wss_conn_id.empty()) return false;
  std::unique_lock lock(mu_);
  if (generation != generation_) return false;
  // Overwrites an earlier ticket of the same session, even one for another connection.
  bySessionID_[session_id] = TicketEntry{std::move(ticket), expires_at, std::move(wss_conn_id)};
  return true;
}

void TicketStore::Set(const std::string& session_id, std::string ticket, WallTime expires_at,
                      std::string wss_conn_id) {
  // Generation() releases its lock before the write takes it, so a reset in between drops the
  // ticket.
  SetIfGeneration(session_id, std::move(ticket), expires_at, Generation(), std::move(wss_conn_id));
}

TicketLookup TicketStore::Get(const std::string& session_id, const std::string& wss_conn_id) const {
  if (wss_conn_id.empty()) return {};
  std::shared_lock lock(mu_);
  auto it = bySessionID_.find(session_id);
  if (it == bySessionID_.end()) return {};
  const TicketEntry& e = it->second;
  if (e.Ticket.empty() || e.WSSConnID != wss_conn_id) return {};
  // An expired entry stays in the map until it is overwritten or cleared; a shared lock does not
  // allow erasing it here.
  if (!validThroughSkew(e.ExpiresAt, WallClock::now())) return {};
  return TicketLookup{e.Ticket, true};
}

void TicketStore::Clear(const std::string& session_id) {
  std::unique_lock lock(mu_);
  bySessionID_.erase(session_id);
}

void TicketStore::ClearAll() {
  std::unique_lock lock(mu_);
  bySessionID_.clear();
}

uint64_t TicketStore::ResetSession() {
  std::unique_lock lock(mu_);
  ++generation_;
  bySessionID_.clear();
  return generation_;
}

uint64_t TicketStore::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

}  // namespace brm::brokerstepup
