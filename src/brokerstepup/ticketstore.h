// The session ticket store: one short-lived ticket per installation session
// id, each bound to the broker WebSocket connection it was minted on.
//
// Writes after a network call are conditional on the generation read before
// it (ResetSession raises it), so a ticket minted for an earlier connection
// is never stored after a reconnect. Tickets are valid while
// now < expiry - 30 s and only for the connection they were minted on.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "base/time.h"

namespace brm::brokerstepup {

struct TicketEntry {
  std::string Ticket;
  WallTime ExpiresAt{};
  std::string WSSConnID;
};

struct TicketLookup {
  std::string Ticket;
  bool ok = false;
};

class TicketStore {
 public:
  TicketStore() = default;
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // Stores (or replaces) the entry if no text is empty and generation is
  // the store's. No validity check on expires_at.
  bool SetIfGeneration(const std::string& session_id, std::string ticket, WallTime expires_at,
                       uint64_t generation, std::string wss_conn_id);
  // SetIfGeneration with the current generation.
  void Set(const std::string& session_id, std::string ticket, WallTime expires_at, std::string wss_conn_id);
  // The ticket for session_id if it was minted on wss_conn_id (an empty id
  // never matches) and is still valid. Stale entries are kept, not returned.
  TicketLookup Get(const std::string& session_id, const std::string& wss_conn_id) const;
  void Clear(const std::string& session_id);
  // Empties the table; the generation stays.
  void ClearAll();
  // Raises the generation and empties the table; returns the new generation.
  uint64_t ResetSession();
  uint64_t Generation() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TicketEntry> bySessionID_;
  uint64_t generation_ = 0;
};

}  // namespace brm::brokerstepup
