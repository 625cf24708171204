#include "tunnelsession/pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/task.h"
#include "tunnelsession/tls.h"

namespace brm::tunnelsession {

namespace {

// Shared by all pools in the process. Adding 1 to the fetched value makes the first pool 1, so the
// default pool_id_ of 0 in an unstamped entry matches no pool.
std::atomic<uint64_t> next_pool_id{0};

class SystemPoolClock final : public PoolClock {
 public:
  TimePoint Now() const override { return brm::Now(); }
};

class FuncOpener final : public EntryOpener {
 public:
  explicit FuncOpener(std::function<Result<net::ConnPtr>(const Context&)> fn) : fn_(std::move(fn)) {}
  Result<net::ConnPtr> OpenPoolEntry(const Context& ctx) override { return fn_(ctx); }

 private:
  std::function<Result<net::ConnPtr>(const Context&)> fn_;
};

class FuncWSS final : public WSSConnIDProvider {
 public:
  explicit FuncWSS(std::function<std::string()> fn) : fn_(std::move(fn)) {}
  std::string WSSConnID() const override { return fn_(); }

 private:
  std::function<std::string()> fn_;
};

class FuncEmitter final : public PoolEventEmitter {
 public:
  explicit FuncEmitter(std::function<void(const std::string&, const JSON&)> fn) : fn_(std::move(fn)) {}
  void Emit(const std::string& name, const JSON& args) override { fn_(name, args); }

 private:
  std::function<void(const std::string&, const JSON&)> fn_;
};

// duration_cast truncates toward zero, so 1.9 ms is reported as 1.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Waits on the context's done signal rather than sleeping outright, so a cancelled caller leaves
// the pause at once with the context's error.
Error DefaultSleep(const Context& ctx, Duration pause) {
  if (ctx.Done().WaitFor(pause)) return ctx.Err();
  return {};
}

// Only a connection the broker cut short is worth another attempt; an
// expired or cancelled context, or a time-out, means the caller gave up.
bool retryableOpenError(const Error& err) {
  return err.Is(ErrEOF) && !err.Is(context::Canceled) && !err.Is(context::DeadlineExceeded) && !err.Timeout();
}

// A default TimePoint stands for "never recorded". Without this test, subtracting it from the
// present would look like an enormous age and expire the entry.
bool isSet(TimePoint t) { return t != TimePoint{}; }

}  // namespace

// fn must hold a callable: it is not checked here, and calling an empty std::function throws
// std::bad_function_call.
std::shared_ptr<EntryOpener> EntryOpenerFunc(std::function<Result<net::ConnPtr>(const Context&)> fn) {
  return std::make_shared<FuncOpener>(std::move(fn));
}

std::shared_ptr<WSSConnIDProvider> WSSConnIDFunc(std::function<std::string()> fn) {
  return std::make_shared<FuncWSS>(std::move(fn));
}

std::shared_ptr<PoolEventEmitter> PoolEventEmitterFunc(
    std::function<void(const std::string& name, const JSON& args)> fn) {
  return std::make_shared<FuncEmitter>(std::move(fn));
}

// raw is moved into the TLS client, so after a failed handshake closing tls is the only handle
// left on the substream. openEntryConn relies on this and closes nothing itself.
Result<net::ConnPtr> DefaultPoolHandshake(const Context& ctx, net::ConnPtr raw,
                                          const net::TLSConfig& config) {
  auto tls = net::TLSConn::Client(std::move(raw), config);
  if (Error err = tls->Handshake(ctx); !err.ok()) {
    tls->Close();
    return err;
  }
  return net::ConnPtr(tls);
}

// ---- options ----

PoolOption WithPoolTLSConfig(const std::optional<net::TLSConfig>& settings) {
  // The copy is made when the option is created, not when it is applied, so later changes to the
  // caller's settings do not reach the pool.
  auto copy = ClonePoolTLSConfig(settings);
  return [copy](Pool& p) { p.e2e_tls_ = copy; };
}

// A null emitter is accepted: it silences the events, and startStats then starts no task.
PoolOption WithPoolEventEmitter(std::shared_ptr<PoolEventEmitter> emitter) {
  return [emitter = std::move(emitter)](Pool& p) { p.emit_ = emitter; };
}

PoolOption WithPoolClock(std::shared_ptr<PoolClock> clock) {
  return [clock = std::move(clock)](Pool& p) {
    // A null clock leaves the default in place, since the pool calls clock_ without checking it.
    // The sleep and handshake options do the same.
    if (clock) p.clock_ = clock;
  };
}

PoolOption WithPoolStatsTicks(Chan<TimePoint> ticks) {
  return [ticks = std::move(ticks)](Pool& p) { p.ticks_ = ticks; };
}

PoolOption WithPoolRetryDelays(std::vector<Duration> pauses) {
  return [pauses = std::move(pauses)](Pool& p) { p.retry_delays_ = pauses; };
}

PoolOption WithPoolSleep(PoolSleep sleep) {
  return [sleep = std::move(sleep)](Pool& p) {
    if (sleep) p.sleep_ = sleep;
  };
}

PoolOption WithPoolHandshake(PoolHandshake handshake) {
  return [handshake = std::move(handshake)](Pool& p) {
    if (handshake) p.handshake_ = handshake;
  };
}

// ---- lease ----

std::shared_ptr<PoolEntry> LeaseToken::Entry() const { return s_ ? s_->entry : nullptr; }

net::ConnPtr LeaseToken::Conn() const { return s_ && s_->entry ? s_->entry->Conn() : nullptr; }

void LeaseToken::Release(bool reusable, std::string_view reason) const {
  // The atomic exchange lets one caller through even when copies of the token are released at once
  // on several threads.
  if (!s_ || s_->released.exchange(true)) return;
  if (s_->pool) s_->pool->release(s_->entry, reusable, reason);
}

// ---- construction ----

std::shared_ptr<Pool> newPool(PoolPurpose purpose, std::shared_ptr<EntryOpener> opener,
                              std::shared_ptr<WSSConnIDProvider> wss, const PoolConfig& config,
                              std::vector<PoolOption> options) {
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // startStats, which takes a weak reference from it.
  std::shared_ptr<Pool> p(new Pool());
  // The defaults replace the config only as a whole: if even one field differs from PoolConfig{},
  // its other fields are used as given, not filled in from the defaults.
  p->cfg_ = config == PoolConfig{} ? DefaultPoolConfig() : config;
  p->purpose_ = std::move(purpose);
  p->size_ = p->purpose_ == kPoolPurposeCredentialGrade ? p->cfg_.CredentialGradeSize : p->cfg_.SessionSize;
  p->id_ = next_pool_id.fetch_add(1) + 1;
  p->opener_ = std::move(opener);
  p->wss_ = std::move(wss);
  p->retry_delays_ = kPoolRetryDelays;
  p->clock_ = std::make_shared<SystemPoolClock>();
  p->handshake_ = DefaultPoolHandshake;
  p->sleep_ = DefaultSleep;
  for (auto& opt : options) {
    if (opt) opt(*p);
  }
  // Must follow the options, because it reads the emitter and the tick source once to decide
  // whether and how the task runs.
  p->startStats();
  return p;
}

namespace {
// Options run in order and later ones overwrite, so a TLS option among the caller's own replaces
// the tls argument.
std::vector<PoolOption> withTLSFirst(const std::optional<net::TLSConfig>& tls,
                                     std::vector<PoolOption> options) {
  std::vector<PoolOption> all;
  all.reserve(options.size() + 1);
  all.push_back(WithPoolTLSConfig(tls));
  for (auto& o : options) all.push_back(std::move(o));
  return all;
}
}  // namespace

std::shared_ptr<Pool> NewSessionPool(std::shared_ptr<EntryOpener> opener,
                                     std::shared_ptr<WSSConnIDProvider> wss, const PoolConfig& config,
                                     const std::optional<net::TLSConfig>& tls,
                                     std::vector<PoolOption> options) {
  return newPool(kPoolPurposeSession, std::move(opener), std::move(wss), config,
                 withTLSFirst(tls, std::move(options)));
}

std::shared_ptr<Pool> NewCredentialGradePool(std::shared_ptr<EntryOpener> opener,
                                             std::shared_ptr<WSSConnIDProvider> wss, const PoolConfig& config,
                                             const std::optional<net::TLSConfig>& tls,
                                             std::vector<PoolOption> options) {
  return newPool(kPoolPurposeCredentialGrade, std::move(opener), std::move(wss), config,
                 withTLSFirst(tls, std::move(options)));
}

Pool::~Pool() {
  // A pool dropped without Close still ends its statistics task; the task
  // holds only a weak reference, so it cannot be what keeps the pool alive.
  stats_cancel_.Close();
}

// ---- events and statistics ----

void Pool::emit(const std::string& name, JSON payload) {
  if (!emit_) return;
  JSON args = JSON::array();
  args.push_back(std::move(payload));
  emit_->Emit(name, args);
}

JSON Pool::statsPayloadLocked() const {
  // Built member by member: this runs on every lend and return, and the
  // initializer-list form builds and converts a two-element array per member.
  JSON payload(JSON::value_t::object);
  auto& members = payload.get_ref<JSON::object_t&>();
  members.reserve(8);
  members.emplace_back("purpose", purpose_);
  members.emplace_back("configured", size_);
  members.emplace_back("open", open_);
  members.emplace_back("idle", static_cast<int64_t>(idle_.size()));
  members.emplace_back("busy", static_cast<int64_t>(busy_.size()));
  members.emplace_back("opening", opening_);
  members.emplace_back("evictions_total", evictions_total_);
  members.emplace_back("open_errors_total", open_errors_total_);
  return payload;
}

std::optional<JSON> Pool::statsForEmitLocked() const {
  if (!emit_ || closed_) return std::nullopt;
  return statsPayloadLocked();
}

void Pool::emitStats(std::optional<JSON> payload) {
  if (payload) emit("tunnel:pool_stats", std::move(*payload));
}

void Pool::emitStats() {
  if (!emit_) return;
  std::optional<JSON> payload;
  {
    std::lock_guard<std::mutex> lk(mu_);
    payload = statsForEmitLocked();
  }
  emitStats(std::move(payload));
}

// Still answers after Close: Open is then 0, while Opening can stay above 0 until the opens in
// flight return.
PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  PoolStats s;
  s.Purpose = purpose_;
  s.Configured = size_;
  s.Open = open_;
  s.Idle = static_cast<int64_t>(idle_.size());
  s.Busy = static_cast<int64_t>(busy_.size());
  s.Opening = opening_;
  s.Waiting = static_cast<int64_t>(waiters_.size());
  s.EvictionsTotal = evictions_total_;
  s.OpenErrorsTotal = open_errors_total_;
  s.Closed = closed_;
  return s;
}

void Pool::startStats() {
  if (!emit_) return;
  std::weak_ptr<Pool> weak = weak_from_this();
  Signal cancel = stats_cancel_;
  std::optional<Chan<TimePoint>> ticks = ticks_;
  Go("tunnelsession pool stats", [weak, cancel, ticks]() {
    for (;;) {
      std::optional<TimePoint> tick;
      int fired;
      if (ticks) {
        fired = Select({SelectCase::On(cancel), SelectCase::Recv(*ticks, &tick)});
        if (fired == 1 && !tick) return;  // the tick source is gone
      } else {
        // The period runs on brm::Now(), not on clock_, so a replaced pool clock does not change
        // it; only a tick source does.
        fired = Select({SelectCase::On(cancel)}, brm::Now() + kPoolStatsInterval);
      }
      if (fired == 0) return;
      // The strong reference lasts for one emission. If it is the last one, the pool is destroyed
      // here, on the statistics task.
      auto p = weak.lock();
      if (!p) return;
      p->emitStats();
    }
  });
}

// ---- expiry and the idle stack ----

std::string Pool::currentWSSConnID() const { return wss_ ? wss_->WSSConnID() : std::string(); }

// Limits are inclusive: with a MaxAge of 60 s, an entry created at second 100 expires at second
// 160. A zero limit turns its check off, and an empty current_id skips the connection comparison.
// idle_check is false for returned entries, because last_idle_at_ predates the lease and a long
// lease would otherwise count as idleness.
bool Pool::entryExpiredLocked(const PoolEntry& e, TimePoint now, const std::string& current_id,
                              bool idle_check) const {
  if (idle_check && cfg_.IdleTimeout > Duration::zero() && isSet(e.last_idle_at_) &&
      now - e.last_idle_at_ >= cfg_.IdleTimeout) {
    return true;
  }
  if (cfg_.MaxAge > Duration::zero() && isSet(e.created_at_) && now - e.created_at_ >= cfg_.MaxAge) {
    return true;
  }
  // Opened over an earlier WebSocket connection: the broker no longer
  // carries it.
  return !current_id.empty() && current_id != e.wss_conn_id_;
}

std::vector<Pool::EntryPtr> Pool::sweepIdleLocked() {
  std::vector<EntryPtr> swept;
  if (idle_.empty()) return swept;
  const std::string current = currentWSSConnID();
  const TimePoint now = clock_->Now();
  // Compacted in place, in order: a sweep that finds nothing (nearly every
  // one) allocates nothing.
  auto kept = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (entryExpiredLocked(**it, now, current, true)) {
      evictEntryLocked(**it);
      swept.push_back(std::move(*it));
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  idle_.erase(kept, idle_.end());
  return swept;
}

// Precondition: idle_ is not empty. Taking the newest entry lets the older ones reach the idle
// limit when demand is low.
Pool::EntryPtr Pool::popIdleLocked() {
  EntryPtr e = std::move(idle_.back());
  idle_.pop_back();
  return e;
}

Pool::WaiterPtr Pool::shiftWaiterLocked() {
  if (waiters_.empty()) return nullptr;
  WaiterPtr w = std::move(waiters_.front());
  waiters_.pop_front();
  return w;
}

// The result tells Acquire who owns the outcome: true means nobody has taken the waiter and no
// result will come, false means a sender has.
bool Pool::removeWaiterLocked(const WaiterPtr& w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

// The entry enters busy_ before the lease is sent, so a Close that follows finds it. The send fits
// the one-place queue because a waiter taken from the line has a single sender.
void Pool::deliverEntryToWaiterLocked(const EntryPtr& e, const WaiterPtr& w) {
  e->busy_ = true;
  busy_.insert(e);
  w->result.TrySend(poolAcquireResult{newLease(e), {}});
}

// Only does the accounting; the caller takes the entry out of its container and closes the
// connection. The closed_ guard keeps one entry from giving back its slot twice.
bool Pool::evictEntryLocked(PoolEntry& e) {
  if (e.closed_) return false;
  e.closed_ = true;
  decOpenLocked();
  ++evictions_total_;
  return true;
}

// Both counters rise under the lock, before the open starts, so other callers see the slot as
// taken. A non-null result must go to startOpenForWaiter after unlocking, or the slot stays
// counted and the waiter gets no result.
Pool::WaiterPtr Pool::reserveOpenForWaiterLocked() {
  if (closed_ || waiters_.empty() || open_ + opening_ >= size_) return nullptr;
  WaiterPtr w = shiftWaiterLocked();
  ++open_;
  ++opening_;
  return w;
}

void Pool::closeConns(const std::vector<EntryPtr>& entries) {
  for (const auto& e : entries) {
    if (e->conn_) e->conn_->Close();
  }
}

// The lease holds a strong reference to the pool, so the pool outlives each lease whose token is
// still held.
LeaseToken Pool::newLease(const EntryPtr& e) {
  auto s = std::make_shared<LeaseToken::State>();
  s->pool = shared_from_this();
  s->entry = e;
  return LeaseToken(std::move(s));
}

// ---- opening ----

Result<net::ConnPtr> Pool::openEntryConn(const Context& ctx) {
  if (!opener_) return Error::New("tunnel: substream pool has no opener");
  auto raw = opener_->OpenPoolEntry(ctx);
  if (!raw.ok()) return raw.err();
  if (!e2e_tls_) return std::move(raw).value();
  // Works on a fresh clone, since several opens may read e2e_tls_ at once. Clearing the session
  // cache and the protocol list means the inner handshake resumes no session and offers no
  // application protocol.
  net::TLSConfig config = e2e_tls_->Clone();
  config.client_session_cache = nullptr;
  config.next_protos.clear();
  // The limit covers the handshake of this attempt alone, not the time spent in the opener.
  auto limit = WithTimeout(ctx, kPoolHandshakeTimeout);
  auto conn = handshake_(limit.ctx, std::move(raw).value(), config);
  // Runs on success too, so a handshake must not return a connection that depends on limit.ctx
  // staying alive.
  limit.cancel();
  return conn;
}

// Expects the caller to have reserved the slot and not to hold mu_; it changes neither counter.
// The entry number is atomic because opens run in parallel.
Result<Pool::EntryPtr> Pool::openEntry(const Context& ctx) {
  const size_t attempts = retry_delays_.size() + 1;
  for (size_t attempt = 1;; ++attempt) {
    auto conn = openEntryConn(ctx);
    if (conn.ok()) {
      auto e = std::make_shared<PoolEntry>();
      e->id_ = next_entry_id_.fetch_add(1) + 1;
      e->purpose_ = purpose_;
      e->conn_ = std::move(conn).value();
      e->created_at_ = clock_->Now();
      // Counts as the start of idleness, so an entry discarded after its first lease reports the
      // same idle_ms as age_ms.
      e->last_idle_at_ = e->created_at_;
      e->wss_conn_id_ = currentWSSConnID();
      e->pool_id_ = id_;
      return e;
    }
    const Error& err = conn.err();
    // Attempt n is followed by pause n-1. The five default pauses allow six attempts and 2.6 s of
    // pauses in total; a sixth failure returns here, before the index could run past the end.
    if (attempt >= attempts || ctx.IsDone() || !retryableOpenError(err)) return err;
    emit("tunnel:pool_open_retry",
         JSON{{"purpose", purpose_}, {"attempt", static_cast<int64_t>(attempt)}, {"error", err.Text()}});
    if (Error serr = sleep_(ctx, retry_delays_[attempt - 1]); !serr.ok()) return serr;
    // A replaced sleep may report no error although the context has ended, so this is checked
    // again before another open.
    if (ctx.IsDone()) return ctx.Err();
  }
}

// Accepts null, so callers can pass on the result of reserveOpenForWaiterLocked unchecked. The
// captured self keeps the pool alive until the open is settled.
void Pool::startOpenForWaiter(WaiterPtr w) {
  if (!w) return;
  auto self = shared_from_this();
  Go("tunnelsession pool open for waiter", [self, w = std::move(w)]() { self->openForWaiter(w); });
}

void Pool::openForWaiter(const WaiterPtr& w) {
  auto opened = openEntry(w->ctx);
  std::unique_lock<std::mutex> lk(mu_);
  decOpeningLocked();
  if (!opened.ok()) {
    decOpenLocked();
    ++open_errors_total_;
    // The slot is free again: the next waiter in line gets its own open
    // rather than waiting out its time-out beside unused capacity.
    WaiterPtr next = reserveOpenForWaiterLocked();
    lk.unlock();
    w->result.TrySend(poolAcquireResult{{}, opened.err()});
    startOpenForWaiter(std::move(next));
    return;
  }
  EntryPtr e = std::move(opened).value();
  if (closed_) {
    decOpenLocked();
    e->closed_ = true;
    lk.unlock();
    closeConns({e});
    w->result.TrySend(poolAcquireResult{{}, ErrPoolClosed});
    return;
  }
  e->busy_ = true;
  busy_.insert(e);
  JSON open_payload{{"purpose", purpose_},
                    {"open", open_},
                    {"idle", static_cast<int64_t>(idle_.size())},
                    {"busy", static_cast<int64_t>(busy_.size())}};
  auto stats = statsForEmitLocked();
  lk.unlock();
  emit("tunnel:pool_open", std::move(open_payload));
  emitStats(std::move(stats));
  w->result.TrySend(poolAcquireResult{newLease(e), {}});
}

// ---- acquire ----

Result<LeaseToken> Pool::Acquire(const Context& caller) {
  const TimePoint start = clock_->Now();
  // The acquire context (and its timer) is made only when this caller has to
  // wait or open: a lend from the idle stack never blocks, and it is the
  // common case. Its deadline still counts from here.
  const bool limited = cfg_.AcquireTimeout > Duration::zero();
  const TimePoint deadline = limited ? brm::Now() + cfg_.AcquireTimeout : TimePoint{};
  Context actx = caller;
  CancelFunc cancel;
  auto limitLocked = [&] {
    if (!limited) return;
    auto derived = WithDeadline(caller, deadline);
    actx = derived.ctx;
    cancel = std::move(derived.cancel);
  };
  struct CancelOnReturn {
    CancelFunc& fn;
    ~CancelOnReturn() {
      if (fn) fn();
    }
  } cancel_on_return{cancel};

  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closed_) return ErrPoolClosed;
    auto swept = sweepIdleLocked();
    if (swept.empty()) break;
    lk.unlock();
    closeConns(swept);
    lk.lock();
  }

  if (!idle_.empty() && waiters_.empty()) {
    EntryPtr e = popIdleLocked();
    e->busy_ = true;
    busy_.insert(e);
    auto stats = statsForEmitLocked();
    lk.unlock();
    emitStats(std::move(stats));
    return newLease(e);
  }

  // Made under the lock: deriving a context never calls into a pool.
  limitLocked();
  if (open_ >= size_ || !waiters_.empty()) {
    auto w = std::make_shared<poolWaiter>(actx);
    waiters_.push_back(w);
    lk.unlock();
    std::optional<poolAcquireResult> got;
    int fired = Select({SelectCase::Recv(w->result, &got), SelectCase::On(actx.Done())});
    if (fired == 0 && got) {
      if (!got->err.ok()) return got->err;
      return got->lease;
    }
    lk.lock();
    const bool queued = removeWaiterLocked(w);
    const int64_t busy = static_cast<int64_t>(busy_.size());
    const int64_t open = open_;
    lk.unlock();
    if (queued) {
      if (Error own = caller.Err(); !own.ok()) return own;
      emit("tunnel:pool_acquire_timeout", JSON{{"purpose", purpose_},
                                               {"busy", busy},
                                               {"open", open},
                                               {"wait_ms", Millis(clock_->Now() - start)}});
      return ErrPoolAcquireTimeout;
    }
    // Already taken from the queue: its result is on the way.
    got = w->result.Recv();
    if (!got) return ErrPoolClosed;
    if (!got->err.ok()) return got->err;
    return got->lease;
  }

  ++open_;
  ++opening_;
  lk.unlock();
  auto opened = openEntry(actx);
  lk.lock();
  decOpeningLocked();
  if (!opened.ok()) {
    decOpenLocked();
    ++open_errors_total_;
    WaiterPtr next = reserveOpenForWaiterLocked();
    lk.unlock();
    startOpenForWaiter(std::move(next));
    return opened.err();
  }
  EntryPtr e = std::move(opened).value();
  if (closed_) {
    decOpenLocked();
    e->closed_ = true;
    lk.unlock();
    closeConns({e});
    return ErrPoolClosed;
  }
  e->busy_ = true;
  busy_.insert(e);
  JSON open_payload{{"purpose", purpose_},
                    {"open", open_},
                    {"idle", static_cast<int64_t>(idle_.size())},
                    {"busy", static_cast<int64_t>(busy_.size())}};
  auto stats = statsForEmitLocked();
  lk.unlock();
  emit("tunnel:pool_open", std::move(open_payload));
  emitStats(std::move(stats));
  return newLease(e);
}

// ---- release ----

void Pool::release(const EntryPtr& e, bool reusable, std::string_view reason) {
  if (!e) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (e->pool_id_ != id_ || e->closed_) return;
  if (closed_) {
    busy_.erase(e);
    e->busy_ = false;
    e->closed_ = true;
    decOpenLocked();
    lk.unlock();
    closeConns({e});
    emitStats();
    return;
  }
  if (busy_.erase(e) == 0) return;
  e->busy_ = false;

  const TimePoint now = clock_->Now();
  if (reusable && !entryExpiredForReturnLocked(*e, now, currentWSSConnID())) {
    e->last_idle_at_ = now;
    if (WaiterPtr w = shiftWaiterLocked()) {
      deliverEntryToWaiterLocked(e, w);
    } else {
      idle_.push_back(e);
    }
    auto stats = statsForEmitLocked();
    lk.unlock();
    emitStats(std::move(stats));
    return;
  }

  JSON evict_payload{{"purpose", purpose_},
                     {"reason", reason.empty() ? std::string("evict") : std::string(reason)},
                     {"age_ms", Millis(now - e->created_at_)},
                     {"idle_ms", Millis(now - e->last_idle_at_)}};
  evictEntryLocked(*e);
  WaiterPtr w = reserveOpenForWaiterLocked();
  lk.unlock();
  closeConns({e});
  emit("tunnel:pool_evict", std::move(evict_payload));
  startOpenForWaiter(std::move(w));
  emitStats();
}

// ---- close ----

Error Pool::Close(const Context& /*ctx*/) {
  std::vector<EntryPtr> entries;
  std::deque<WaiterPtr> waiters;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return {};
    closed_ = true;
    // Emptying the queue under the lock means no other path can answer these waiters; an Acquire
    // timing out now finds itself removed and waits for the result sent below.
    waiters.swap(waiters_);
    for (const auto& e : busy_) {
      e->busy_ = false;
      e->closed_ = true;
      entries.push_back(e);
    }
    busy_.clear();
    for (auto& e : idle_) {
      e->closed_ = true;
      entries.push_back(std::move(e));
    }
    idle_.clear();
    // Opens in flight are in neither list. Each sees closed_ when it returns, closes its own
    // connection and lowers opening_, which is therefore left alone here.
    open_ = 0;
  }
  for (const auto& w : waiters) w->result.TrySend(poolAcquireResult{{}, context::Canceled});
  // The statistics task is told to stop but not waited for: it may be
  // inside an emission that waits for a lock our caller holds.
  stats_cancel_.Close();
  closeConns(entries);
  return {};
}

}  // namespace brm::tunnelsession
