/*
 * Reads, writes, closes and resets a multiplexed stream under a context, so that a wait for a
 * lock, window credit or a frame's result ends with the caller's context, a deadline, the stream
 * or the session. The public calls install the stream's boundedStream record, then pass an
 * operation holding those bounds to readOperation, writeOperation or closeOperation. Outgoing
 * frames go through sendBounded, which writes on the caller's thread if the connection is free and
 * otherwise queues for the send loop. Incoming flags and data come in through processBoundedFlags
 * and readDataBounded, which wake the waiters. Locks nest in the order sendLock_, controlHdrLock_,
 * then stateLock_ or recvLock_.
 */
#include "mux/bounded_stream.h"

#include <cstring>
#include <thread>

#include "mux/session.h"
#include "mux/spin.h"
#include "mux/stream_core.h"

namespace brm::mux {

namespace {

// Longest sleep between two tries for a busy lock or a full send queue; a signal the operation
// listens to ends it sooner.
constexpr Duration kPause = std::chrono::milliseconds(1);

}  // namespace

// ---- The operation record ----

// Asked on every step of every bounded call, so it copies no Error: `why`
// points at the error the earliest bound stands for (a process-wide
// constant, or what a constraint's own bound points at).
Deadline operation::earliest(const Error** why) const {
  Deadline at;
  const Error* e = &ErrTimeout;
  // A committed operation has no deadline at all; the caller was already told that its bytes were
  // accepted.
  if (committed) {
    if (why != nullptr) *why = e;
    return at;
  }
  // The comparison is strict, so on equal times the bound taken first names the error: a stream
  // deadline and a context deadline at the same instant give ErrTimeout.
  auto take = [&](Deadline t, const Error& err) {
    if (t && (!at || *t < *at)) {
      at = t;
      e = &err;
    }
  };
  // While the bounded record is still being installed the operation has no stream, so the stream's
  // own deadline is reached through deadlineStream instead.
  if (stream == nullptr && deadlineStream != nullptr && deadlineSource != source::none)
    at = deadlineSource == source::read ? deadlineStream->readDeadline() : deadlineStream->writeDeadline();
  if (stream != nullptr) {
    at = read ? stream->readDeadline() : stream->writeDeadline();
    if (both) take(stream->readDeadline(), ErrTimeout);
  }
  take(internalDeadline, ErrTimeout);
  take(limit, ErrConnectionWriteTimeout);
  take(ctx.GetDeadline(), context::DeadlineExceeded);
  if (parent) take(parent->GetDeadline(), context::DeadlineExceeded);
  // A constraint may finish while its bound is being worked out, so the flag is read again before
  // its time is adopted.
  for (const tlsScopePtr& c : constraints) {
    if (c->finished.load()) continue;
    const Error* sub = nullptr;
    Deadline t = c->op->earliest(&sub);
    if (t && (!at || *t < *at) && !c->finished.load()) {
      at = t;
      e = sub;
    }
  }
  if (why != nullptr) *why = e;
  return at;
}

operation::deadlineResult operation::deadline() const {
  const Error* why = nullptr;
  Deadline at = earliest(&why);
  return {at, *why};
}

// Gives the reason to stop, or ok. Constraints come first, then the context and its parent, the
// deadlines, the session and last the retired stream, so an expired context is reported ahead of a
// closed session.
Error operation::err() const {
  if (committed) {
    if (session != nullptr && session->IsClosed()) return ErrSessionShutdown;
    if (boundedStream* b = stream != nullptr ? stream->bounded() : nullptr;
        b != nullptr && b->done.IsClosed())
      return ErrConnectionReset;
    return {};
  }
  for (const tlsScopePtr& c : constraints) {
    if (c->finished.load()) continue;
    Error e = c->op->err();
    if (!e.ok() && !c->finished.load()) return e;
  }
  if (Error e = ctx.Err(); !e.ok()) return e;
  if (parent) {
    if (Error e = parent->Err(); !e.ok()) return e;
  }
  TimePoint now = Now();
  // Compared with the clock ahead of the other bounds: if the stream deadline passed 10 ms ago and
  // the context deadline 5 ms ago, the answer is still DeadlineExceeded.
  if (Deadline cd = ctx.GetDeadline(); cd && *cd <= now) return context::DeadlineExceeded;
  const Error* why = nullptr;
  if (Deadline at = earliest(&why); at && *at <= now) return *why;
  if (session != nullptr && session->IsClosed()) return ErrSessionShutdown;
  if (stream != nullptr && !ignoreDone) {
    if (boundedStream* b = stream->bounded(); b != nullptr && b->done.IsClosed()) return ErrConnectionReset;
  }
  return {};
}

// Sleeps until a signal, the earliest bound or the cap. An ok result only means that the operation
// may go on, not that `sig` fired, so callers loop and look at their condition again.
Error operation::waitFor(const Signal* sig, std::optional<Duration> cap) const {
  boundedStream* b = stream != nullptr ? stream->bounded() : nullptr;
  std::optional<Signal> changed;
  // Taken before err() is checked: a change that falls between the check and Select then still
  // ends the wait instead of being missed.
  if (b != nullptr) changed = b->watch();
  if (Error e = err(); !e.ok()) return e;

  std::vector<SelectCase> cases;
  cases.reserve(8 + constraints.size());
  cases.push_back(SelectCase::On(ctx.Done()));
  if (parent) cases.push_back(SelectCase::On(parent->Done()));
  if (session != nullptr) cases.push_back(SelectCase::On(session->shutdownCh()));
  if (b != nullptr) {
    if (!ignoreDone) cases.push_back(SelectCase::On(b->done));
    cases.push_back(SelectCase::On(*changed));
  }
  if (sig != nullptr) cases.push_back(SelectCase::On(*sig));
  for (const tlsScopePtr& c : constraints) {
    if (!c->finished.load()) cases.push_back(SelectCase::On(c->op->ctx.Done()));
  }
  Deadline until = earliest(nullptr);
  if (cap) {
    TimePoint capped = Now() + *cap;
    if (!until || capped < *until) until = capped;
  }
  Select(cases, until);
  return err();
}

Error operation::wait(const Signal* sig) const { return waitFor(sig, std::nullopt); }

Error operation::pause() const {
  // A lock held by another thread is usually let go within microseconds;
  // yielding a few times first keeps the common case fast.
  for (int i = 0; i < 16; ++i) std::this_thread::yield();
  return waitFor(nullptr, kPause);
}

// ---- Entering bounded mode ----

Deadline streamCore::readDeadline() const {
  // INT64_MIN stands for no deadline; other values are a duration since the epoch of the steady
  // clock.
  int64_t v = readDeadline_.load();
  if (v == INT64_MIN) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<SteadyClock::duration>(Duration(v)));
}

Deadline streamCore::writeDeadline() const {
  int64_t v = writeDeadline_.load();
  if (v == INT64_MIN) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<SteadyClock::duration>(Duration(v)));
}

operation streamCore::newOperation(const Context& ctx, bool read) const {
  operation op;
  op.ctx = ctx;
  op.stream = const_cast<streamCore*>(this);
  op.session = session_.get();
  op.read = read;
  return op;
}

// Installs a record that still owes the SYN. Whoever loses the exchange deletes its own copy, so a
// stream keeps one record for good.
void streamCore::initBoundedOpen() {
  auto* b = new boundedStream;
  b->synNeeded = true;
  boundedStream* none = nullptr;
  if (!bounded_.compare_exchange_strong(none, b)) delete b;
}

boundedStream* streamCore::enableBoundedContext(const Context& ctx, bool read, const Context* parent,
                                                Error* err) {
  // Fast path without a lock; the pointer is looked at again under stateLock_ below, because
  // another thread may install the record in between.
  if (boundedStream* b = bounded()) return b;
  operation op;
  op.ctx = ctx;
  op.session = session_.get();
  if (parent != nullptr) op.parent = *parent;
  op.deadlineSource = read ? operation::source::read : operation::source::write;
  op.deadlineStream = this;
  if (Error e = op.lock(stateLock_); !e.ok()) {
    *err = e;
    return nullptr;
  }
  if (boundedStream* b = bounded()) {
    stateLock_.unlock();
    return b;
  }
  auto* nb = new boundedStream;
  // Flags not sent yet are carried over from the plain state, so the first bounded frame opens or
  // acknowledges the stream.
  nb->synNeeded = state_ == streamInit;
  nb->ackNeeded = incoming_ && (state_ == streamSYNReceived || state_ == streamRemoteClose);
  if (closeTimer_.Valid()) {
    closeTimer_.Stop();
    closeTimer_ = Timer();
  }
  // Ends the plain open-timeout wait; the bounded open timer takes over.
  openTimer_.Stop();
  asyncNotify(establishCh_);
  boundedStream* installed = nb;
  boundedStream* none = nullptr;
  // stateLock_ does not rule out a rival here, since abortBounded and initBoundedOpen install
  // without it. On failure `none` holds the winner's record, which is returned, and no timer is
  // started for it.
  if (!bounded_.compare_exchange_strong(none, nb)) {
    delete nb;
    installed = none;
  } else if (state_ == streamInit || state_ == streamSYNSent) {
    startBoundedOpenTimerLocked(nb);
  } else if (state_ == streamLocalClose) {
    startBoundedCloseTimerLocked(nb);
  } else if (state_ == streamReset) {
    nb->done.Close();
  }
  stateLock_.unlock();
  return installed;
}

// ---- Public bounded operations ----

net::IOResult streamCore::ReadContext(const Context& ctx, std::span<uint8_t> buf) {
  Error e;
  if (!enableBoundedContext(ctx, true, nullptr, &e)) return {0, e};
  return readOperation(newOperation(ctx, true), buf);
}

net::IOResult streamCore::WriteContext(const Context& ctx, std::span<const uint8_t> buf) {
  Error e;
  if (!enableBoundedContext(ctx, false, nullptr, &e)) return {0, e};
  return writeOperation(newOperation(ctx, false), buf);
}

Error streamCore::CloseContext(const Context& ctx) {
  Error e;
  // A close that cannot even enter bounded mode in time still ends the stream, by a reset.
  if (!enableBoundedContext(ctx, false, nullptr, &e)) {
    abortBounded();
    return e;
  }
  return closeOperation(newOperation(ctx, false));
}

Error streamCore::ResetContext(const Context& ctx) {
  // Resets at once whatever the context says; the context only decides the error returned. The
  // operation has no stream set, so the reset made here is not reported back as
  // ErrConnectionReset.
  if (!bounded()) abortBounded();
  operation op;
  op.ctx = ctx;
  op.session = session_.get();
  Error noted = op.err();
  resetBounded();
  return !noted.ok() ? noted : op.err();
}

std::shared_ptr<contextConn> streamCore::ContextConn(const Context& ctx) {
  return std::make_shared<contextConn>(shared_from_this(), ctx);
}

// ---- Reading ----

net::IOResult streamCore::readOperation(const operation& op, std::span<uint8_t> buf) {
  net::IOResult r = readOperationWaiting(op, buf);
  // Runs on each way out of the waiting loop, errors included, which is why the loop is a method
  // of its own.
  session_->leaveReceive(*this);
  return r;
}

net::IOResult streamCore::readOperationWaiting(const operation& op, std::span<uint8_t> buf) {
  boundedStream* b = bounded();
  bool mayReceive = true;
  for (;;) {
    // The order matters: watch, then state, then buffer. readDataBounded stores a payload before
    // it applies the FIN, so a state seen as remotely closed with an empty buffer afterwards
    // really is the end. Looking at the buffer first could report ErrEOF with the last bytes still
    // unread.
    Signal changed = b->watch();
    if (Error e = op.lock(stateLock_); !e.ok()) return {0, e};
    streamState state = state_;
    stateLock_.unlock();

    if (Error e = op.lock(recvLock_); !e.ok()) return {0, e};
    // A reset wins over bytes that are still buffered; they are not delivered.
    if (state == streamReset) {
      recvLock_.unlock();
      return {0, ErrConnectionReset};
    }
    if (unreadLocked() > 0 && !buf.empty()) {
      size_t n = std::min(buf.size(), unreadLocked());
      std::memcpy(buf.data(), recvBuf_.Data(), n);
      recvBuf_.Consume(n);
      recvLock_.unlock();
      // The bytes have already left the buffer, so they are returned together with the error. The
      // stream is reset because flags or window credit may have been booked without reaching the
      // peer.
      if (Error e = windowUpdateBounded(op); !e.ok()) {
        resetBounded();
        return {n, e};
      }
      return {n, op.err()};
    }
    recvLock_.unlock();
    if (Error e = op.err(); !e.ok()) return {0, e};
    if (state == streamRemoteClose || state == streamClosed) return {0, ErrEOF};
    // An empty buffer never waits, but it does report an expired operation or the end of the
    // stream first.
    if (buf.empty()) return {0, {}};
    if (mayReceive) {
      Deadline until = op.earliest(nullptr);
      // earliest gives nothing for a committed operation, so the context's deadline is added
      // separately.
      if (Deadline cd = op.ctx.GetDeadline(); cd && (!until || *cd < *until)) until = cd;
      if (receiveFirst(mayReceive, until)) continue;
    }
    // A bulk stream's reader counts on the loop to go on receiving.
    Session::frameWait waiting(*session_, bulkRecently());
    if (Error e = op.wait(&changed); !e.ok()) return {0, e};
  }
}

// Hands out the owed SYN and ACK once and moves the state along. The caller holds controlHdrLock_
// and must put the flags into its next frame; if that fails they are lost, and the stream has to
// be reset.
Result<uint16_t> streamCore::boundedFlags(const operation& op) {
  boundedStream* b = bounded();
  if (Error e = op.lock(stateLock_); !e.ok()) return e;
  uint16_t flags = 0;
  if (b->synNeeded) {
    b->synNeeded = false;
    if (state_ == streamInit) state_ = streamSYNSent;
    flags |= kFlagSYN;
  }
  if (b->ackNeeded) {
    b->ackNeeded = false;
    if (state_ == streamSYNReceived) state_ = streamEstablished;
    flags |= kFlagACK;
  }
  stateLock_.unlock();
  return flags;
}

Error streamCore::windowUpdateBounded(const operation& op) {
  if (Error e = op.lock(controlHdrLock_); !e.ok()) return e;
  std::lock_guard<std::mutex> control(controlHdrLock_, std::adopt_lock);
  auto flags = boundedFlags(op);
  if (!flags.ok()) return flags.err();
  if (Error e = op.lock(recvLock_); !e.ok()) return e;
  const uint32_t max = session_->config().MaxStreamWindowSize;
  uint32_t buffered = static_cast<uint32_t>(unreadLocked());
  // Credit that brings the peer back to a full window. With a maximum of 256 KiB, nothing buffered
  // or pending and 100 KiB of window left, delta is 156 KiB and is sent; with 200 KiB left it is
  // 56 KiB, under half, and waits unless flags are due. The three subtracted amounts must not
  // exceed the maximum together, or the unsigned result wraps.
  uint32_t delta = max - buffered - recvPending_ - recvWindow_;
  if (delta < max / 2 && *flags == 0) {
    recvLock_.unlock();
    return op.err();
  }
  // Raised before the frame goes out, because the peer may use the credit as soon as it sees the
  // update.
  recvWindow_ += delta;
  recvLock_.unlock();
  return sendBounded(op, Header::Make(kTypeWindowUpdate, *flags, id_, delta), {});
}

// ---- Writing ----

net::IOResult streamCore::writeOperation(const operation& op, std::span<const uint8_t> buf) {
  // Held for the whole write, so the frames of two writers do not mix.
  if (Error e = op.lock(sendLock_); !e.ok()) return {0, e};
  std::lock_guard<std::mutex> send(sendLock_, std::adopt_lock);
  boundedStream* b = bounded();
  size_t count = 0;
  while (count < buf.size()) {
    Signal changed = b->watch();
    if (Error e = op.lock(stateLock_); !e.ok()) return {count, e};
    streamState state = state_;
    stateLock_.unlock();
    if (state == streamLocalClose || state == streamClosed) return {count, ErrStreamClosed};
    if (state == streamReset) return {count, ErrConnectionReset};

    uint32_t window = sendWindow_.load();
    if (window == 0) {
      // Checked only when the window is empty: a writer with credit carries on, while a stalled
      // one must let go of sendLock_, which the closing thread is waiting for.
      if (b->closing.load()) return {count, ErrStreamClosed};
      Session::frameWait waiting(*session_);
      if (Error e = op.wait(&changed); !e.ok()) return {count, e};
      continue;
    }
    if (Error e = op.lock(controlHdrLock_); !e.ok()) return {count, e};
    std::unique_lock<std::mutex> control(controlHdrLock_, std::adopt_lock);
    // Waiting for the lock may have used up the time; stopping here leaves the flags and the
    // window untouched.
    if (Error e = op.err(); !e.ok()) return {count, e};
    auto flags = boundedFlags(op);
    if (!flags.ok()) return {count, flags.err()};
    // One frame takes as much as the window allows: 250 bytes against a window of 100 go out as
    // 100, then the loop waits for credit before it sends the other 150.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(window, buf.size() - count));
    // Subtracted atomically rather than stored, so credit added since the load above is kept.
    sendWindow_.fetch_sub(n);
    Error e = sendBounded(op, Header::Make(kTypeData, *flags, id_, n), buf.subspan(count, n));
    control.unlock();
    // `count` leaves out the failed frame, although part of it may have reached the connection.
    if (!e.ok()) {
      resetBounded();
      return {count, e};
    }
    count += n;
  }
  return {count, op.err()};
}

// ---- Closing ----

Error streamCore::closeOperation(const operation& op) {
  boundedStream* b = bounded();
  // Set and announced before sendLock_ is requested, so that a writer waiting for window credit
  // gives up the lock.
  b->closing.store(true);
  b->wake();
  if (Error e = op.lock(sendLock_); !e.ok()) {
    resetBounded();
    return e;
  }
  std::unique_lock<std::mutex> send(sendLock_, std::adopt_lock);
  if (Error e = op.lock(controlHdrLock_); !e.ok()) {
    send.unlock();
    resetBounded();
    return e;
  }
  std::unique_lock<std::mutex> control(controlHdrLock_, std::adopt_lock);
  if (Error e = op.lock(stateLock_); !e.ok()) {
    control.unlock();
    send.unlock();
    resetBounded();
    return e;
  }
  // Closing again sends no second FIN.
  if (state_ == streamLocalClose || state_ == streamClosed || state_ == streamReset) {
    stateLock_.unlock();
    return op.err();
  }
  // The FIN frame also carries a SYN or ACK still owed, so a stream opened and closed without data
  // needs just one frame, SYN with FIN.
  uint16_t flags = kFlagFIN;
  if (b->synNeeded) {
    b->synNeeded = false;
    flags |= kFlagSYN;
  }
  if (b->ackNeeded) {
    b->ackNeeded = false;
    flags |= kFlagACK;
  }
  bool closed = false;
  if (state_ == streamRemoteClose) {
    state_ = streamClosed;
    stopBoundedTimers();
    closed = true;
  } else {
    state_ = streamLocalClose;
    // The peer's FIN is still outstanding; the timer resets the stream if it does not come.
    startBoundedCloseTimerLocked(b);
  }
  stateLock_.unlock();
  b->wake();

  Error e = sendBounded(op, Header::Make(kTypeWindowUpdate, flags, id_, 0), {});
  control.unlock();
  send.unlock();
  if (!e.ok()) {
    resetBounded();
    return e;
  }
  // Both sides have finished, so the stream is retired, but only once the FIN has been sent.
  if (closed) session_->retireBounded(self());
  return op.err();
}

// ---- The bounded send path ----

using detail::spinFor;

namespace {

// Waits for a queued frame's result, bounded by the operation that waits.
Error awaitResult(const operation& o, const Chan<Error>& result, boundedStream* b, const Signal& shutdown) {
  // Spins up to 50 microseconds first, which spares a sleep and a wake-up when the send loop
  // answers quickly.
  std::optional<Error> got;
  if (!spinFor(std::chrono::microseconds(50), [&] { return (got = result.TryRecv()).has_value(); })) {
    for (;;) {
      std::optional<Signal> changed;
      if (b != nullptr) changed = b->watch();
      if ((got = result.TryRecv())) break;
      std::vector<SelectCase> cases{SelectCase::Recv(result, &got), SelectCase::On(shutdown),
                                    SelectCase::On(o.ctx.Done())};
      if (o.parent) cases.push_back(SelectCase::On(o.parent->Done()));
      if (b != nullptr) {
        cases.push_back(SelectCase::On(b->done));
        cases.push_back(SelectCase::On(*changed));
      }
      int which = Select(cases, o.earliest(nullptr));
      if (which == 0 && got) break;
      if (Error e = o.err(); !e.ok()) return e;
    }
  }
  // The operation's own error goes before the result, so a frame written just after the bound
  // passed still counts as failed.
  if (Error e = o.err(); !e.ok()) return e;
  return *got;
}

}  // namespace

std::optional<Error> streamCore::writeInline(const operation& o, const Header& hdr,
                                             std::span<const uint8_t> body) {
  mux::Session& s = *session_;
  {
    std::lock_guard<std::mutex> lk(s.queueMu_);
    // Writing directly is allowed only with nothing queued or being written ahead of it, or this
    // frame would overtake earlier ones. nullopt tells sendBounded to queue instead.
    if (s.flusher_ != Session::flusher::none || !s.queue_.Empty() || !s.queueErr_.ok() || s.sendLoopWants_ ||
        s.sendCh_.Len() > 0)
      return std::nullopt;
    s.flusher_ = Session::flusher::caller;
  }
  Error err;
  bool failed = false;
  {
    std::lock_guard<std::mutex> wl(s.connWriteMu_);
    err = o.err();
    if (err.ok()) {
      // Header and body leave in a single write. The buffer has room for kInlineBody bytes, a
      // limit the caller has to check.
      uint8_t frame[kHeaderSize + kInlineBody];
      std::memcpy(frame, hdr.data(), kHeaderSize);
      if (!body.empty()) std::memcpy(frame + kHeaderSize, body.data(), body.size());
      net::IOResult w = s.watchedWrite(std::span<const uint8_t>(frame, kHeaderSize + body.size()));
      if (!w.err.ok()) {
        if (!w.err.Is(ErrConnectionWriteTimeout)) s.logWriteError(w.err, w.n < kHeaderSize);
        s.failQueue(w.err);
        err = w.err;
        failed = true;
      }
    }
    s.releaseClaim(true);
  }
  // Called after connWriteMu_ is released and the claim is given back.
  if (failed) s.exitErr(err);
  return err;
}

Error streamCore::sendBounded(const operation& op, const Header& hdr, std::span<const uint8_t> body) {
  // Works on a copy, so each frame gets its own write timeout while the caller's bounds stay as
  // they are.
  auto o = std::make_shared<operation>(op);
  o->pipeline = nullptr;
  o->limit = Now() + session_->config().ConnectionWriteTimeout;
  if (Error e = o->err(); !e.ok()) return e;
  mux::Session& s = *session_;
  sendPipeline* pipe = op.pipeline;
  if (pipe != nullptr) {
    // Results come in queue order; a failed one means the stream or the
    // session is gone (or going), and so is everything queued after it.
    while (!pipe->pending.empty()) {
      std::optional<Error> done = pipe->pending.front().TryRecv();
      // Below kDepth an unfinished frame is left alone; at kDepth the oldest one is awaited. The
      // list therefore never grows past kDepth entries.
      if (!done && pipe->pending.size() < sendPipeline::kDepth) break;
      Error e = done ? *done : awaitResult(*o, pipe->pending.front(), bounded(), s.shutdownCh());
      if (!e.ok()) return e;
      pipe->pending.pop_front();
    }
  }

  // A window update, too, is written by its reader when the connection is
  // free: handed to the send loop, it would cost the reader two wake-ups
  // for every half window a download moves.
  if ((pipe == nullptr || pipe->pending.empty()) && body.size() <= kInlineBody) {
    if (std::optional<Error> e = writeInline(*o, hdr, body)) return *e;
  }

  auto rec = std::make_shared<detail::sendReady>();
  rec->hdr = hdr;
  // Header and body in one fresh buffer, which the send loop writes as it
  // is; appended rather than sized first, which would zero it in vain.
  rec->ownedBody.reserve(kHeaderSize + body.size());
  rec->ownedBody.insert(rec->ownedBody.end(), hdr.data(), hdr.data() + kHeaderSize);
  rec->ownedBody.insert(rec->ownedBody.end(), body.begin(), body.end());
  rec->framed = true;
  // Room for one result, so it can be delivered even if the waiter has given up.
  rec->result.emplace(1);
  if (pipe != nullptr) {
    auto c = std::make_shared<operation>();
    c->stream = this;
    c->session = session_.get();
    // A pipelined write returns before its frame is sent, so the caller's later cancellation must
    // not drop it; only the end of the stream or session does.
    c->committed = true;
    rec->op = std::move(c);
  } else {
    rec->op = o;
  }
  // The operation holds a bare pointer to the stream; this reference keeps the stream alive while
  // the frame is queued.
  rec->owner = shared_from_this();
  Chan<Error> result = *rec->result;

  for (;;) {
    // The closed flag and the enqueue share one lock, so no frame is added once the queue has been
    // closed. A full queue is retried after a pause until a bound passes.
    if (Error e = o->lock(s.boundedSendMu_); !e.ok()) return e;
    if (s.boundedSendClosed_) {
      s.boundedSendMu_.unlock();
      return ErrSessionShutdown;
    }
    if (Error e = o->err(); !e.ok()) {
      s.boundedSendMu_.unlock();
      return e;
    }
    bool queued = s.sendCh_.TrySend(rec);
    s.boundedSendMu_.unlock();
    if (queued) break;
    if (Error e = o->pause(); !e.ok()) return e;
  }
  if (pipe != nullptr) {
    pipe->pending.push_back(std::move(result));
    return {};
  }
  return awaitResult(*o, result, bounded(), s.shutdownCh());
}

// ---- Timers ----

void streamCore::startBoundedOpenTimerLocked(boundedStream* b) {
  b->pendingOpen.store(true);
  const Config& c = session_->config();
  // With StreamOpenTimeout at 0 and ConnectionWriteTimeout at 10 s the timer runs 10 s; if neither
  // is positive there is none.
  Duration timeout = c.StreamOpenTimeout > Duration::zero() ? c.StreamOpenTimeout : c.ConnectionWriteTimeout;
  if (timeout <= Duration::zero()) return;
  // A weak reference, so a running timer does not keep the stream alive.
  std::weak_ptr<streamCore> weak = self();
  Timer t = AfterFunc(timeout, [weak] {
    auto s = weak.lock();
    if (!s) return;
    bool expected = true;
    // The ACK and the timer both clear pendingOpen. If the ACK was first the exchange fails and
    // the stream lives on.
    if (s->bounded()->pendingOpen.compare_exchange_strong(expected, false)) s->resetBounded();
  });
  Timer old;
  {
    std::lock_guard<std::mutex> lk(b->timerMu);
    old = b->openTimer;
    b->openTimer = t;
  }
  old.Stop();
  // A retirement may have stopped the timers just before this one was stored, so it is looked for
  // again and stopped here.
  if (b->done.IsClosed()) b->takeOpenTimer().Stop();
}

void streamCore::startBoundedCloseTimerLocked(boundedStream* b) {
  const Config& c = session_->config();
  Duration timeout =
      c.StreamCloseTimeout > Duration::zero() ? c.StreamCloseTimeout : c.ConnectionWriteTimeout;
  if (timeout <= Duration::zero()) return;
  std::weak_ptr<streamCore> weak = self();
  Timer t = AfterFunc(timeout, [weak] {
    auto s = weak.lock();
    if (s && !s->bounded()->retired.load()) s->resetBounded();
  });
  Timer old;
  {
    std::lock_guard<std::mutex> lk(b->timerMu);
    old = b->closeTimer;
    b->closeTimer = t;
  }
  old.Stop();
  // The same late check as for the open timer, with retirement counted too.
  if (b->done.IsClosed() || b->retired.load()) b->takeCloseTimer().Stop();
}

void streamCore::stopBoundedTimers() {
  boundedStream* b = bounded();
  b->pendingOpen.store(false);
  b->takeOpenTimer().Stop();
  b->takeCloseTimer().Stop();
}

// ---- The receive side ----

void streamCore::processBoundedFlags(uint16_t flags) {
  boundedStream* b = bounded();
  if (b->done.IsClosed()) return;
  bool retire = false;
  {
    std::lock_guard<std::mutex> lk(stateLock_);
    if (state_ == streamClosed || state_ == streamReset || b->retired.load()) return;
    if (flags & kFlagACK) {
      b->pendingOpen.store(false);
      if (state_ == streamSYNSent) state_ = streamEstablished;
      b->takeOpenTimer().Stop();
      std::lock_guard<streamMapMutex> tl(session_->streamLock_);
      // The slot in synCh_ is given back only if the id was still in flight, so a repeated ACK
      // frees nothing twice.
      if (session_->inflight_.erase(id_) > 0) session_->synCh_.TryRecv();
    }
    if (flags & kFlagRST) {
      // The peer's RST is not answered by one of our own, hence retireBoundedLocal and not
      // resetBounded. It runs under stateLock_ and so must not take that lock.
      state_ = streamReset;
      retireBoundedLocal();
      retire = true;
    } else if (flags & kFlagFIN) {
      if (state_ == streamLocalClose) {
        state_ = streamClosed;
        stopBoundedTimers();
        retire = true;
      } else if (state_ != streamRemoteClose) {
        state_ = streamRemoteClose;
      }
      remoteFIN_ = true;
    }
  }
  if (retire) session_->retireBounded(self());
  b->wake();
  notifyWaiting();
}

Error streamCore::readDataBounded(const Header& hdr, uint16_t flags, detail::recvReader& reader) {
  boundedStream* b = bounded();
  // The FIN is held back until the payload is stored, otherwise a reader could see the end of the
  // stream before its last bytes.
  processBoundedFlags(flags & ~kFlagFIN);
  uint32_t length = hdr.Length();
  if (b->done.IsClosed()) {
    if (length == 0) return {};
    // The payload of a retired stream must still be taken off the connection, or its bytes would
    // be read as the next frame header.
    return reader.Discard(length).err;
  }
  if (length > 0) {
    if (Error err = receivePayload(length, reader); !err.ok()) return err;
  }
  if (flags & kFlagFIN) processBoundedFlags(kFlagFIN);
  b->wake();
  notifyReader();
  return {};
}

// ---- Retirement, reset and abort ----

bool streamCore::retireBoundedLocal() {
  boundedStream* b = bounded();
  // True only for the call that closes `done`; resetBounded uses this to queue a single RST
  // however many threads reset at once.
  bool first = b->done.Close();
  stopBoundedTimers();
  session_->retireBounded(self());
  b->wake();
  notifyWaiting();
  return first;
}

void streamCore::resetBounded() {
  if (retireBoundedLocal()) queueBoundedRST(Context::Background());
  // Only tried, so a reset never blocks; if a reader holds the lock the buffer is left as it is.
  // The calling thread must not hold recvLock_ itself.
  if (recvLock_.try_lock()) {
    recvBuf_.Drop();
    recvLock_.unlock();
  }
}

// Queues the RST without waiting: if the lock is taken, the queue is closed or full, or the
// session has ended, no RST is sent. There is no result to wait for.
void streamCore::queueBoundedRST(const Context& ctx) {
  auto op = std::make_shared<operation>();
  op->ctx = ctx;
  op->session = session_.get();
  op->ignoreDone = true;
  op->limit = Now() + session_->config().ConnectionWriteTimeout;
  if (!op->err().ok()) return;
  auto rec = std::make_shared<detail::sendReady>();
  rec->hdr = Header::Make(kTypeWindowUpdate, kFlagRST, id_, 0);
  rec->op = op;
  mux::Session& s = *session_;
  if (!s.boundedSendMu_.try_lock()) return;
  if (!s.boundedSendClosed_ && op->err().ok()) s.sendCh_.TrySend(rec);
  s.boundedSendMu_.unlock();
}

void streamCore::abortBounded() {
  // Needs no stateLock_, so it also works when enableBoundedContext gave up waiting for that lock.
  if (!bounded()) {
    auto* b = new boundedStream;
    boundedStream* none = nullptr;
    if (!bounded_.compare_exchange_strong(none, b)) delete b;
  }
  resetBounded();
  // The plain close timer is stopped only if the lock is free, which keeps the abort from
  // blocking.
  if (stateLock_.try_lock()) {
    if (closeTimer_.Valid()) {
      closeTimer_.Stop();
      closeTimer_ = Timer();
    }
    stateLock_.unlock();
  }
}

}  // namespace brm::mux
