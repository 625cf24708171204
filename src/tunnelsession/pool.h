// Pools of pre-opened substreams, each carrying a finished inner TLS
// handshake with the installation, lent out one at a time.
//
// Opening a substream costs a multiplexer open, a class preface and a full
// TLS handshake, so a Pool keeps a few ready connections per purpose
// ("session", "credential_grade"). Callers take a lease with Acquire, use its
// connection, and give it back exactly once with Release(reusable, reason).
// Callers queue in arrival order when every connection is lent; a connection
// given back goes to the oldest waiter before it can become idle.
//
// Connections are evicted when idle too long, too old, or opened over an
// earlier WebSocket connection of the broker session (a redial makes every
// older connection useless, so none is lent again).
//
// Lock order: the pool's lock is held while asking the WSSConnIDProvider for
// the current connection ID; the provider must never call into a pool while
// holding its own lock. Opens, handshakes, closes and events happen outside
// the pool's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "net/conn.h"
#include "tls/tls.h"
#include "tunnelsession/pool_config.h"

namespace brm::tunnelsession {

// "session" or "credential_grade".
using PoolPurpose = std::string;
inline constexpr const char* kPoolPurposeSession = "session";
inline constexpr const char* kPoolPurposeCredentialGrade = "credential_grade";

// Recognised by identity (err.Is) also when wrapped; the proxy and the broker
// client tell the time-out apart from other failures.
inline const Error ErrPoolClosed = Error::New("tunnel: substream pool closed");
inline const Error ErrPoolAcquireTimeout = Error::New("tunnel: substream pool acquire timeout");

// Opens one substream with the purpose's class preface already written.
class EntryOpener {
 public:
  virtual ~EntryOpener() = default;
  virtual Result<net::ConnPtr> OpenPoolEntry(const Context& ctx) = 0;
};

// The ID of the broker session's current WebSocket connection ("wss_conn_id"
// of the latest accepted hello_ack); empty before the first.
class WSSConnIDProvider {
 public:
  virtual ~WSSConnIDProvider() = default;
  virtual std::string WSSConnID() const = 0;
};

// Receives the pool's events; args is the JSON array of positional
// arguments (one object for every pool event). Called from many threads.
class PoolEventEmitter {
 public:
  virtual ~PoolEventEmitter() = default;
  virtual void Emit(const std::string& name, const JSON& args) = 0;
};

// Time as the pool sees it (entry ages, idle times, waits).
class PoolClock {
 public:
  virtual ~PoolClock() = default;
  virtual TimePoint Now() const = 0;
};

// Adapters for callers that hold plain functions.
std::shared_ptr<EntryOpener> EntryOpenerFunc(std::function<Result<net::ConnPtr>(const Context&)> fn);
std::shared_ptr<WSSConnIDProvider> WSSConnIDFunc(std::function<std::string()> fn);
std::shared_ptr<PoolEventEmitter> PoolEventEmitterFunc(
    std::function<void(const std::string& name, const JSON& args)> fn);

// The inner TLS client handshake over a freshly opened substream, run with a
// context limited to 5 s. Returns the connection to lend (the TLS
// connection). On failure the function has closed what it was given.
using PoolHandshake =
    std::function<Result<net::ConnPtr>(const Context& ctx, net::ConnPtr raw, const net::TLSConfig& config)>;
// The real handshake: a TLS client over raw, closed again when it fails.
Result<net::ConnPtr> DefaultPoolHandshake(const Context& ctx, net::ConnPtr raw, const net::TLSConfig& config);

// A pause between open attempts; returns the context's error when ctx ends
// first, else no error.
using PoolSleep = std::function<Error(const Context& ctx, Duration pause)>;

class Pool;

// One pooled connection. The immutable fields are readable without a lock;
// busy, closed and lastIdleAt belong to the pool's lock.
class PoolEntry {
 public:
  uint64_t ID() const { return id_; }
  const PoolPurpose& Purpose() const { return purpose_; }
  const net::ConnPtr& Conn() const { return conn_; }
  const std::string& WSSConnID() const { return wss_conn_id_; }

 private:
  friend class Pool;
  uint64_t id_ = 0;
  PoolPurpose purpose_;
  net::ConnPtr conn_;
  TimePoint created_at_{};
  TimePoint last_idle_at_{};
  std::string wss_conn_id_;
  bool busy_ = false;
  bool closed_ = false;
  uint64_t pool_id_ = 0;
};

// A lent entry. Copies share one run-once guard: only the first Release of
// any copy returns the entry; later calls do nothing. A lease that is never
// released keeps its entry counted as lent.
class LeaseToken {
 public:
  LeaseToken() = default;
  explicit operator bool() const { return s_ != nullptr; }
  // The entry; nullptr for an empty token.
  std::shared_ptr<PoolEntry> Entry() const;
  // The entry's connection; nullptr for an empty token.
  net::ConnPtr Conn() const;
  // Gives the entry back; reusable false (or an expired entry) discards it
  // with reason ("evict" when empty) in the "tunnel:pool_evict" event.
  void Release(bool reusable, std::string_view reason) const;

 private:
  friend class Pool;
  struct State {
    std::shared_ptr<Pool> pool;
    std::shared_ptr<PoolEntry> entry;
    std::atomic<bool> released{false};
  };
  explicit LeaseToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// What a request path needs of a pool.
class LeaseProvider {
 public:
  virtual ~LeaseProvider() = default;
  virtual Result<LeaseToken> Acquire(const Context& ctx) = 0;
  virtual PoolPurpose Purpose() const = 0;
};

struct PoolStats {
  PoolPurpose Purpose;
  int64_t Configured = 0;
  int64_t Open = 0;
  int64_t Idle = 0;
  int64_t Busy = 0;
  int64_t Opening = 0;
  int64_t Waiting = 0;  // callers queued in Acquire
  uint64_t EvictionsTotal = 0;
  uint64_t OpenErrorsTotal = 0;
  bool Closed = false;
};

// Applied to a new pool, in order, before its statistics task starts.
using PoolOption = std::function<void(Pool&)>;

// The inner TLS settings, as a copy made by ClonePoolTLSConfig; none means
// the substream itself is lent.
PoolOption WithPoolTLSConfig(const std::optional<net::TLSConfig>& settings);
PoolOption WithPoolEventEmitter(std::shared_ptr<PoolEventEmitter> emitter);
PoolOption WithPoolClock(std::shared_ptr<PoolClock> clock);
// Statistics on each tick received instead of every 5 s; a closed queue ends
// the statistics task.
PoolOption WithPoolStatsTicks(Chan<TimePoint> ticks);
// The pauses between open attempts (at most pauses.size() + 1 attempts).
PoolOption WithPoolRetryDelays(std::vector<Duration> pauses);
PoolOption WithPoolSleep(PoolSleep sleep);
PoolOption WithPoolHandshake(PoolHandshake handshake);

// Pauses between open attempts after an end-of-stream failure.
inline const std::vector<Duration> kPoolRetryDelays = {100ms, 250ms, 500ms, 750ms, 1s};
// Limit of the inner TLS handshake of one open attempt.
inline constexpr Duration kPoolHandshakeTimeout = 5s;
// Period of the "tunnel:pool_stats" event.
inline constexpr Duration kPoolStatsInterval = 5s;

class Pool : public LeaseProvider, public std::enable_shared_from_this<Pool> {
 public:
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A lease on an idle entry, a newly opened one, or one handed over by a
  // returning holder after waiting in line. Fails with ErrPoolClosed,
  // ErrPoolAcquireTimeout (after AcquireTimeout), the caller's own context
  // error, or the error of the open made for this caller.
  Result<LeaseToken> Acquire(const Context& ctx) override;
  // Closes the pool and every connection in it, lent ones included; waiting
  // callers get context::Canceled. Always no error; ctx is not used.
  Error Close(const Context& ctx = Context::Background());
  PoolStats Stats() const;
  uint64_t ID() const { return id_; }
  PoolPurpose Purpose() const override { return purpose_; }

 private:
  friend std::shared_ptr<Pool> newPool(PoolPurpose purpose, std::shared_ptr<EntryOpener> opener,
                                       std::shared_ptr<WSSConnIDProvider> wss, const PoolConfig& config,
                                       std::vector<PoolOption> options);
  friend class LeaseToken;
  friend PoolOption WithPoolTLSConfig(const std::optional<net::TLSConfig>& settings);
  friend PoolOption WithPoolEventEmitter(std::shared_ptr<PoolEventEmitter> emitter);
  friend PoolOption WithPoolClock(std::shared_ptr<PoolClock> clock);
  friend PoolOption WithPoolStatsTicks(Chan<TimePoint> ticks);
  friend PoolOption WithPoolRetryDelays(std::vector<Duration> pauses);
  friend PoolOption WithPoolSleep(PoolSleep sleep);
  friend PoolOption WithPoolHandshake(PoolHandshake handshake);

  using EntryPtr = std::shared_ptr<PoolEntry>;

  struct poolAcquireResult {
    LeaseToken lease;
    Error err;
  };
  struct poolWaiter {
    explicit poolWaiter(Context c) : ctx(std::move(c)) {}
    Chan<poolAcquireResult> result{1};  // receives exactly one result
    Context ctx;                        // the waiter's acquire context
  };
  using WaiterPtr = std::shared_ptr<poolWaiter>;

  Pool() = default;

  void startStats();
  void statsLoop();
  void emit(const std::string& name, JSON payload);
  void emitStats();
  // Sends a payload taken under the lock by statsForEmitLocked (none: nothing).
  void emitStats(std::optional<JSON> payload);
  JSON statsPayloadLocked() const;
  // The statistics payload to send once the lock is released; none without
  // an emitter or once the pool is closed.
  std::optional<JSON> statsForEmitLocked() const;

  std::string currentWSSConnID() const;
  bool entryExpiredLocked(const PoolEntry& e, TimePoint now, const std::string& current_id,
                          bool idle_check) const;
  bool entryExpiredForReturnLocked(const PoolEntry& e, TimePoint now, const std::string& current_id) const {
    return entryExpiredLocked(e, now, current_id, false);
  }
  std::vector<EntryPtr> sweepIdleLocked();
  EntryPtr popIdleLocked();
  WaiterPtr shiftWaiterLocked();
  bool removeWaiterLocked(const WaiterPtr& w);
  void deliverEntryToWaiterLocked(const EntryPtr& e, const WaiterPtr& w);
  bool evictEntryLocked(PoolEntry& e);
  // Takes the oldest waiter and reserves an open for it when there is room.
  WaiterPtr reserveOpenForWaiterLocked();
  void startOpenForWaiter(WaiterPtr w);
  void openForWaiter(const WaiterPtr& w);
  void decOpenLocked() {
    if (open_ > 0) --open_;
  }
  void decOpeningLocked() {
    if (opening_ > 0) --opening_;
  }

  Result<EntryPtr> openEntry(const Context& ctx);
  Result<net::ConnPtr> openEntryConn(const Context& ctx);
  LeaseToken newLease(const EntryPtr& e);
  void release(const EntryPtr& e, bool reusable, std::string_view reason);
  static void closeConns(const std::vector<EntryPtr>& entries);

  mutable std::mutex mu_;
  uint64_t id_ = 0;
  PoolPurpose purpose_;
  PoolConfig cfg_;
  int64_t size_ = 0;
  std::shared_ptr<EntryOpener> opener_;
  std::shared_ptr<WSSConnIDProvider> wss_;
  std::shared_ptr<PoolEventEmitter> emit_;
  std::optional<net::TLSConfig> e2e_tls_;
  std::shared_ptr<PoolClock> clock_;
  std::optional<Chan<TimePoint>> ticks_;
  PoolHandshake handshake_;
  PoolSleep sleep_;
  std::atomic<uint64_t> next_entry_id_{0};
  int64_t open_ = 0;
  int64_t opening_ = 0;
  std::vector<EntryPtr> idle_;  // a stack: the back is the most recently idled
  std::unordered_set<EntryPtr> busy_;
  std::deque<WaiterPtr> waiters_;  // oldest first
  bool closed_ = false;
  uint64_t evictions_total_ = 0;
  uint64_t open_errors_total_ = 0;
  std::vector<Duration> retry_delays_;
  Signal stats_cancel_;
};

// A pool of purpose "session" or "credential_grade" sized by config (an
// all-zero config means DefaultPoolConfig()). WithPoolTLSConfig(tls) is
// applied first, then options.
std::shared_ptr<Pool> NewSessionPool(std::shared_ptr<EntryOpener> opener,
                                     std::shared_ptr<WSSConnIDProvider> wss, const PoolConfig& config,
                                     const std::optional<net::TLSConfig>& tls,
                                     std::vector<PoolOption> options = {});
std::shared_ptr<Pool> NewCredentialGradePool(std::shared_ptr<EntryOpener> opener,
                                             std::shared_ptr<WSSConnIDProvider> wss, const PoolConfig& config,
                                             const std::optional<net::TLSConfig>& tls,
                                             std::vector<PoolOption> options = {});

}  // namespace brm::tunnelsession
