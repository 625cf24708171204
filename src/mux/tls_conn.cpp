#include "mux/tls_conn.h"

#include "base/timer.h"
#include "mux/stream_core.h"

namespace brm::mux {

namespace {
streamCore& coreOf(const StreamPtr& s) { return static_cast<streamCore&>(*s); }
}  // namespace

namespace {

int64_t encode(Deadline t) {
  return t ? std::chrono::duration_cast<Duration>(t->time_since_epoch()).count() : INT64_MIN;
}

Deadline decode(int64_t v) {
  if (v == INT64_MIN) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<SteadyClock::duration>(Duration(v)));
}

}  // namespace

// ---- Transport ----

operation tlsTransport::op(bool read) {
  operation o = coreOf(stream_).newOperation(ctx_, read);
  o.internalDeadline = decode(read ? readDeadline_.load() : writeDeadline_.load());
  std::lock_guard<std::mutex> lk(activeMu_);
  for (const tlsScopePtr& s : active_) {
    if (s) o.constraints.push_back(s);
  }
  return o;
}

net::IOResult tlsTransport::Read(std::span<uint8_t> buf) {
  Error e;
  if (!coreOf(stream_).enableBoundedContext(ctx_, true, nullptr, &e)) return {0, e};
  return coreOf(stream_).readOperation(op(true), buf);
}

net::IOResult tlsTransport::Write(std::span<const uint8_t> buf) {
  Error e;
  if (!coreOf(stream_).enableBoundedContext(ctx_, false, nullptr, &e)) return {0, e};
  // Records only join the send queue: the engine encrypts the next ones
  // while the send loop writes these. Every engine call runs under a guard
  // that resets the stream when the call is interrupted, which keeps the
  // queued records of an interrupted call from the peer.
  operation o = op(false);
  o.pipeline = &pipeline_;
  return coreOf(stream_).writeOperation(o, buf);
}

Error tlsTransport::Close() {
  Error e;
  if (!coreOf(stream_).enableBoundedContext(ctx_, false, nullptr, &e)) {
    coreOf(stream_).abortBounded();
    return e;
  }
  return coreOf(stream_).closeOperation(op(false));
}

Error tlsTransport::SetReadDeadline(Deadline t) {
  readDeadline_.store(encode(t));
  coreOf(stream_).wakeBounded();
  return {};
}

Error tlsTransport::SetWriteDeadline(Deadline t) {
  writeDeadline_.store(encode(t));
  coreOf(stream_).wakeBounded();
  return {};
}

// ---- TLSConn ----

// The watcher of one guarded call. Nothing waits on the call's behalf: the
// call's context, the connection's context and the session's shutdown
// context run fire() through AfterFunc, and a timer runs it at the call's
// deadline (re-armed whenever a stream deadline changes). A watcher resets
// under `mu` and the call ends under it, so no watcher that started outlives
// its call and none resets the stream once the call has ended.
struct TLSConn::guardState final : deadlineWatch, std::enable_shared_from_this<guardState> {
  tlsScopePtr scope;
  StreamPtr stream;
  std::mutex mu;
  bool ended = false;  // mu
  Timer timer;         // mu
  Deadline armedAt;    // mu
  AfterFuncHandle onCtx, onParent, onShutdown;

  void fire(bool timerFired = false) {
    std::lock_guard<std::mutex> lk(mu);
    if (ended) return;
    if (timerFired) armedAt.reset();
    // The TLS engine only sees a failing transport once the stream is reset;
    // resetting is what interrupts an engine call blocked in the transport.
    if (!scope->op->err().ok()) {
      coreOf(stream).resetBounded();
      return;
    }
    armLocked();
  }
  // A deadline may have moved earlier, later or away.
  void deadlinesChanged() override { fire(); }

  void armLocked() {
    Deadline at = scope->op->earliest(nullptr);
    if (at == armedAt) return;
    timer.Stop();
    timer = Timer();
    armedAt = at;
    if (!at) return;
    std::weak_ptr<guardState> weak = weak_from_this();
    timer = AfterFuncAt(*at, [weak] {
      if (auto g = weak.lock()) g->fire(true);
    });
  }
};

TLSConn::TLSConn(StreamPtr stream, Context parent, const net::TLSConfig& settings, bool client)
    : stream_(std::move(stream)), parent_(std::move(parent)) {
  transport_ = std::make_shared<tlsTransport>(stream_, parent_);
  conn_ = client ? net::TLSConn::Client(transport_, settings) : net::TLSConn::Server(transport_, settings);
}

TLSConn::~TLSConn() = default;

std::shared_ptr<TLSConn> streamCore::TLSClient(const Context& ctx, const net::TLSConfig& settings) {
  return std::make_shared<TLSConn>(shared_from_this(), ctx, settings, true);
}

std::shared_ptr<TLSConn> streamCore::TLSServer(const Context& ctx, const net::TLSConfig& settings) {
  return std::make_shared<TLSConn>(shared_from_this(), ctx, settings, false);
}

Result<operation> TLSConn::prepare(const Context& ctx, bool read) {
  Error e;
  if (!coreOf(stream_).enableBoundedContext(ctx, read, &parent_, &e)) return e;
  operation op = coreOf(stream_).newOperation(ctx, read);
  op.parent = parent_;
  if (Error oe = op.err(); !oe.ok()) return oe;
  return op;
}

std::shared_ptr<TLSConn::guardState> TLSConn::guard(const operation& op, int slot) {
  auto g = std::make_shared<guardState>();
  g->scope = std::make_shared<tlsOperationScope>();
  g->scope->op = std::make_shared<const operation>(op);
  g->stream = stream_;
  transport_->setActive(slot, g->scope);
  coreOf(stream_).bounded()->addWatch(g.get());
  {
    std::lock_guard<std::mutex> lk(g->mu);
    g->armLocked();
  }
  std::weak_ptr<guardState> weak = g;
  auto fire = [weak] {
    if (auto s = weak.lock()) s->fire();
  };
  g->onCtx = AfterFunc(op.ctx, fire);
  if (op.parent) g->onParent = AfterFunc(*op.parent, fire);
  g->onShutdown = AfterFunc(coreOf(stream_).Session()->shutdownContext(), fire);
  return g;
}

void TLSConn::endGuard(std::shared_ptr<guardState> g, int slot, bool failed) {
  g->onCtx.Stop();
  g->onParent.Stop();
  g->onShutdown.Stop();
  coreOf(stream_).bounded()->removeWatch(g.get());
  {
    std::lock_guard<std::mutex> lk(g->mu);
    g->ended = true;
    g->timer.Stop();
    g->timer = Timer();
  }
  // The engine may give up on its own (its context watcher) just before a
  // watcher fires; an interrupted call must leave the stream reset all the
  // same.
  if (failed && !g->scope->op->err().ok()) coreOf(stream_).resetBounded();
  g->scope->finished.store(true);
  transport_->setActive(slot, nullptr);
  coreOf(stream_).wakeBounded();
}

net::IOResult TLSConn::ReadContext(const Context& ctx, std::span<uint8_t> buf) {
  auto op = prepare(ctx, true);
  if (!op.ok()) return {0, op.err()};
  if (Error e = op->lock(readLock_); !e.ok()) return {0, e};
  std::lock_guard<std::mutex> lk(readLock_, std::adopt_lock);
  auto g = guard(*op, 0);
  net::IOResult r = conn_->Read(buf);
  endGuard(std::move(g), 0, !r.err.ok());
  if (Error e = op->err(); !e.ok()) return {r.n, e};
  return r;
}

net::IOResult TLSConn::WriteContext(const Context& ctx, std::span<const uint8_t> buf) {
  auto op = prepare(ctx, false);
  if (!op.ok()) return {0, op.err()};
  if (Error e = op->lock(writeLock_); !e.ok()) return {0, e};
  std::lock_guard<std::mutex> lk(writeLock_, std::adopt_lock);
  auto g = guard(*op, 1);
  net::IOResult r = conn_->Write(buf);
  endGuard(std::move(g), 1, !r.err.ok());
  if (Error e = op->err(); !e.ok()) return {r.n, e};
  return r;
}

Error TLSConn::HandshakeContext(const Context& ctx) {
  auto op = prepare(ctx, false);
  if (!op.ok()) return op.err();
  op->both = true;
  if (Error e = op->lock(readLock_); !e.ok()) return e;
  std::lock_guard<std::mutex> rl(readLock_, std::adopt_lock);
  if (Error e = op->lock(writeLock_); !e.ok()) return e;
  std::lock_guard<std::mutex> wl(writeLock_, std::adopt_lock);
  auto g = guard(*op, 1);
  Error err = conn_->Handshake(ctx);
  endGuard(std::move(g), 1, !err.ok());
  if (Error e = op->err(); !e.ok()) return e;
  if (!err.ok()) {
    coreOf(stream_).resetBounded();
    return err;
  }
  return {};
}

Error TLSConn::CloseWriteContext(const Context& ctx) {
  auto op = prepare(ctx, false);
  if (!op.ok()) return op.err();
  if (Error e = op->lock(writeLock_); !e.ok()) return e;
  std::lock_guard<std::mutex> lk(writeLock_, std::adopt_lock);
  auto g = guard(*op, 1);
  // Before the handshake the engine refuses with its own error and sends
  // nothing, so the stream stays usable.
  Error err = conn_->CloseWrite();
  endGuard(std::move(g), 1, !err.ok());
  if (Error e = op->err(); !e.ok()) return e;
  return err;
}

Error TLSConn::CloseContext(const Context& ctx) {
  auto op = prepare(ctx, false);
  if (!op.ok()) {
    coreOf(stream_).abortBounded();
    return op.err();
  }
  if (Error e = op->lock(closeLock_); !e.ok()) {
    coreOf(stream_).resetBounded();
    return e;
  }
  std::lock_guard<std::mutex> lk(closeLock_, std::adopt_lock);
  auto g = guard(*op, 2);
  Error err = conn_->Close();
  endGuard(std::move(g), 2, !err.ok());
  if (Error e = op->err(); !e.ok()) return e;
  return err;
}

}  // namespace brm::mux
