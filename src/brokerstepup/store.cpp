/*
 * Keeps one token record behind a shared mutex; readers copy it out, so nothing they hold changes
 * later. A refresh takes SnapshotForRefresh, makes its network call unlocked, then passes the
 * snapshot's generation and revision to RotateIfCurrent, which refuses if the record changed
 * meanwhile.
 */
#include "brokerstepup/store.h"

#include <mutex>

namespace brm::brokerstepup {

// The bound is exclusive: with an expiry of 12:00:00, 11:59:29 is valid and 11:59:30 is not.
bool validThroughSkew(WallTime expires_at, WallTime now) { return now < expires_at - kValiditySkew; }

void Store::Set(std::string token, WallTime expires_at, std::string bnonce, uint64_t generation) {
  std::unique_lock lock(mu_);
  if (generation != generation_) return;
  token_ = std::move(token);
  expires_at_ = expires_at;
  bnonce_ = std::move(bnonce);
  ++revision_;
}

StepUpToken Store::Get() const {
  std::shared_lock lock(mu_);
  if (token_.empty() || bnonce_.empty() || !validThroughSkew(expires_at_, WallClock::now())) return {};
  return StepUpToken{token_, bnonce_, true};
}

StepUpSnapshot Store::Snapshot() const {
  std::shared_lock lock(mu_);
  if (token_.empty() || bnonce_.empty() || !validThroughSkew(expires_at_, WallClock::now())) return {};
  return StepUpSnapshot{token_, bnonce_, expires_at_, generation_, revision_, true};
}

StepUpSnapshot Store::SnapshotForRefresh() const {
  std::shared_lock lock(mu_);
  if (token_.empty() || bnonce_.empty()) return {};
  return StepUpSnapshot{token_, bnonce_, expires_at_, generation_, revision_, true};
}

bool Store::RotateIfCurrent(const std::string& old_token, std::string new_token, WallTime new_expires_at,
                            uint64_t generation, uint64_t revision) {
  if (old_token.empty() || new_token.empty()) return false;
  // Needs only the argument, so it runs before locking; a refusal leaves the old token in place.
  if (!validThroughSkew(new_expires_at, WallClock::now())) return false;
  std::unique_lock lock(mu_);
  // The revision also catches a record that was replaced by one with the same token text.
  if (generation != generation_ || revision != revision_) return false;
  if (old_token != token_ || bnonce_.empty()) return false;
  token_ = std::move(new_token);
  expires_at_ = new_expires_at;
  ++revision_;
  return true;
}

bool Store::ClearIfCurrent(const std::string& token, uint64_t generation, uint64_t revision) {
  if (token.empty()) return false;
  std::unique_lock lock(mu_);
  if (generation != generation_ || revision != revision_ || token != token_) return false;
  clearLocked();
  return true;
}

void Store::ClearToken() {
  std::unique_lock lock(mu_);
  clearLocked();
}

uint64_t Store::ResetSession() {
  std::unique_lock lock(mu_);
  // Raised under the same lock as the clearing, so no write with the old generation can land in
  // between.
  ++generation_;
  clearLocked();
  return generation_;
}

uint64_t Store::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

// The caller must hold mu_ exclusively; locking it again here would deadlock. The revision rises
// even if the store was already empty.
void Store::clearLocked() {
  token_.clear();
  expires_at_ = WallTime{};
  bnonce_.clear();
  ++revision_;
}

}  // namespace brm::brokerstepup
