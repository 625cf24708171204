// The step-up token store: the current step-up token with its binding nonce
// and absolute expiry, in memory only.
//
// Two races are guarded against without holding a lock across a network
// call. A credential obtained for an earlier connection must not be stored
// after a reconnect: callers read the generation before the call and every
// write is conditional on it (ResetSession raises it). Two writers must not
// replace each other's token: the revision moves with every change, and
// RotateIfCurrent / ClearIfCurrent apply only to the version they were read
// from.
//
// A token counts as valid only while now < expiry - 30 s (wall clock).
// Every operation is one critical section; nothing is called out under the
// lock.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "base/time.h"

namespace brm::brokerstepup {

// The margin before an expiry after which a token or ticket is not used.
inline constexpr Duration kValiditySkew = 30s;

// now < expires_at - kValiditySkew.
bool validThroughSkew(WallTime expires_at, WallTime now);

struct StepUpToken {
  std::string Token;
  std::string BNonce;
  bool ok = false;
};

// One consistent view of the store; all zero when !ok.
struct StepUpSnapshot {
  std::string Token;
  std::string BNonce;
  WallTime ExpiresAt{};
  uint64_t Generation = 0;
  uint64_t Revision = 0;
  bool ok = false;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces token, expiry and bnonce if generation is the store's; does
  // nothing otherwise. No validity check.
  void Set(std::string token, WallTime expires_at, std::string bnonce, uint64_t generation);
  // The token and its bnonce while both are set and the token is valid.
  StepUpToken Get() const;
  StepUpSnapshot Snapshot() const;
  // Like Snapshot without the expiry test, so that a token close to or past
  // its expiry can still be presented for refresh.
  StepUpSnapshot SnapshotForRefresh() const;
  // Replaces the token and expiry (the bnonce stays) only if the store
  // still holds old_token at exactly (generation, revision), a bnonce is
  // set, and the new expiry is valid.
  bool RotateIfCurrent(const std::string& old_token, std::string new_token, WallTime new_expires_at,
                       uint64_t generation, uint64_t revision);
  // Clears token, expiry and bnonce only if the store still holds token at
  // exactly (generation, revision).
  bool ClearIfCurrent(const std::string& token, uint64_t generation, uint64_t revision);
  // Clears token, expiry and bnonce; the generation stays.
  void ClearToken();
  // Starts a new connection epoch: raises the generation and clears the
  // token. Returns the new generation.
  uint64_t ResetSession();
  uint64_t Generation() const;

 private:
  void clearLocked();

  mutable std::shared_mutex mu_;
  std::string token_;
  WallTime expires_at_{};
  std::string bnonce_;
  uint64_t generation_ = 0;
  uint64_t revision_ = 0;
};

}  // namespace brm::brokerstepup
