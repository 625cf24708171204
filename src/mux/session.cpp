#include "mux/session.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "base/task.h"
#include "base/timer.h"
#include "mux/spin.h"
#include "mux/stream_core.h"

namespace brm::mux {

namespace detail {

net::IOResult recvReader::fill(std::span<uint8_t> into) {
  if (onBlock_) onBlock_();
  net::IOResult r = conn_.Read(into);
  total_ += r.n;
  return r;
}

net::IOResult recvReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (r_ == w_) {
    if (out.size() >= kDirect) return fill(out);
    r_ = w_ = 0;
    net::IOResult got = fill(std::span<uint8_t>(buf_.data(), buf_.size()));
    w_ = got.n;
    if (got.n == 0) return {0, !got.err.ok() ? got.err : ErrEOF};
    // A read error that came with bytes shows up on the next call.
  }
  size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

net::IOResult recvReader::Fill() {
  r_ = w_ = 0;
  net::IOResult got = fill(std::span<uint8_t>(buf_.data(), buf_.size()));
  w_ = got.n;
  return got;
}
size_t recvReader::TakeBuffered(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), w_ - r_);
  if (n > 0) std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return n;
}

net::IOResult recvReader::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    net::IOResult r = Read(out.subspan(got));
    got += r.n;
    if (!r.err.ok()) {
      if (got == out.size()) break;
      if (r.err.Is(ErrEOF) && got > 0) return {got, ErrUnexpectedEOF};
      return {got, r.err};
    }
  }
  return {got, {}};
}

net::IOResult recvReader::Discard(size_t n) {
  uint8_t scratch[4096];
  size_t done = 0;
  while (done < n) {
    size_t want = std::min(n - done, sizeof scratch);
    net::IOResult r = Read(std::span<uint8_t>(scratch, want));
    done += r.n;
    if (!r.err.ok()) {
      if (r.err.Is(ErrEOF)) return {done, ErrUnexpectedEOF};
      return {done, r.err};
    }
  }
  return {done, {}};
}

void queueBuffer::Grow(size_t n) {
  size_t cap = std::max({cap_ * 2, len_ + n, size_t(64 * 1024)});
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
  if (len_ > 0) std::memcpy(bigger.get(), data_.get(), len_);
  data_ = std::move(bigger);
  cap_ = cap;
}

}  // namespace detail

Result<SessionPtr> newSession(net::ConnPtr conn, std::shared_ptr<Config> config, bool client) {
  if (!config) config = DefaultConfig();
  if (Error err = VerifyConfig(*config); !err.ok()) return err;
  SessionPtr s(new Session(std::move(conn), std::move(config), client));
  s->start();
  return s;
}

Result<SessionPtr> Client(net::ConnPtr conn, std::shared_ptr<Config> config) {
  return newSession(std::move(conn), std::move(config), true);
}

Result<SessionPtr> Server(net::ConnPtr conn, std::shared_ptr<Config> config) {
  return newSession(std::move(conn), std::move(config), false);
}

Session::Session(net::ConnPtr conn, std::shared_ptr<Config> config, bool client)
    : nextStreamID_(client ? 1 : 2),
      config_(std::move(config)),
      logger_(MakeLogger(*config_)),
      conn_(std::move(conn)),
      bufRead_(*conn_),
      shareReceive_(config_->ReceiveOnReaderThreads && conn_->ReadsSurviveTimeouts()),
      synCh_(static_cast<size_t>(config_->AcceptBacklog)),
      acceptCh_(static_cast<size_t>(config_->AcceptBacklog)),
      sendCh_(64) {
  bufRead_.OnBlock([this] { wakeReaders(); });
  auto c = WithCancel(Context::Background());
  shutdownCtx_ = std::move(c.ctx);
  cancelShutdownCtx_ = std::move(c.cancel);
}

Session::~Session() = default;

void Session::start() {
  SessionPtr self = shared_from_this();
  Go("yamux-recv", [self] { self->recvLoop(); });
  Go("yamux-send", [self] { self->sendLoop(); });
  if (config_->EnableKeepAlive) Go("yamux-keepalive", [self] { self->keepalive(); });
}

// ---- Opening and accepting ----

Result<StreamPtr> Session::OpenStream() {
  if (IsClosed()) return ErrSessionShutdown;
  if (remoteGoAway_.load() == 1) return ErrRemoteGoAway;

  char token = 0;
  bool sent = false;
  if (Select({SelectCase::Send(synCh_, &token, &sent), SelectCase::On(shutdownCh_)}) != 0 || !sent)
    return ErrSessionShutdown;

  uint32_t id;
  streamCorePtr stream;
  for (;;) {
    id = nextStreamID_.load();
    if (id >= 4294967294u) {
      synCh_.TryRecv();
      return ErrStreamsExhausted;
    }
    if (!nextStreamID_.compare_exchange_weak(id, id + 2)) continue;
    // A peer that opened a stream under one of our IDs keeps it (replacing
    // its entry would leave that stream's readers unreachable at close);
    // ours takes the next ID.
    std::lock_guard<streamMapMutex> lk(streamLock_);
    if (streams_.count(id) > 0) continue;
    stream = std::make_shared<streamCore>(shared_from_this(), id, streamInit);
    streams_[id] = stream;
    inflight_.insert(id);
    break;
  }
  if (config_->StreamOpenTimeout > Duration::zero()) stream->startOpenTimer(config_->StreamOpenTimeout);

  if (Error err = stream->sendWindowUpdate(); !err.ok()) {
    // The SYN never went out: nothing will acknowledge or close this stream,
    // so it leaves the table together with its in-flight slot.
    stream->stopOpenTimer();
    bool tracked;
    {
      std::lock_guard<streamMapMutex> lk(streamLock_);
      tracked = inflight_.erase(id) > 0;
      streams_.erase(id);
    }
    if (tracked && !synCh_.TryRecv())
      logger_->Printf("[ERR] yamux: aborted stream open without inflight syn semaphore");
    return err;
  }
  return StreamPtr(std::move(stream));
}

Result<net::ConnPtr> Session::Open() {
  auto s = OpenStream();
  if (!s.ok()) return s.err();
  return net::ConnPtr(std::move(s).value());
}

Result<StreamPtr> Session::AcceptStream() { return AcceptStreamWithContext(Context::Background()); }

Result<net::ConnPtr> Session::Accept() {
  auto s = AcceptStream();
  if (!s.ok()) return s.err();
  return net::ConnPtr(std::move(s).value());
}

Result<StreamPtr> Session::AcceptStreamWithContext(const Context& ctx) {
  std::optional<streamCorePtr> got;
  wantReceiver();
  int which =
      Select({SelectCase::Recv(acceptCh_, &got), SelectCase::On(shutdownCh_), SelectCase::On(ctx.Done())});
  if (which == 1) return ShutdownErr();
  if (which == 2) return ctx.Err();
  if (!got || !*got) return ShutdownErr();
  streamCorePtr stream = std::move(*got);
  if (Error err = stream->sendWindowUpdate(); !err.ok()) return err;
  return StreamPtr(std::move(stream));
}

Result<StreamPtr> Session::OpenStreamContext(const Context& ctx) {
  if (config_->ConnectionWriteTimeout <= Duration::zero()) return ErrBoundedWriteTimeout;
  operation op;
  op.ctx = ctx;
  op.session = this;
  if (Error e = op.err(); !e.ok()) return e;
  if (remoteGoAway_.load() == 1) return ErrRemoteGoAway;

  char token = 0;
  bool sent = false;
  if (!synCh_.TrySend(token)) {
    std::vector<SelectCase> cases{SelectCase::Send(synCh_, &token, &sent), SelectCase::On(shutdownCh_),
                                  SelectCase::On(ctx.Done())};
    int which = Select(cases, ctx.GetDeadline());
    if (which != 0 || !sent) {
      if (which == 0 || which == 1) return ErrSessionShutdown;
      Error e = op.err();
      return !e.ok() ? e : context::DeadlineExceeded;
    }
  }
  auto giveBack = [&] { synCh_.TryRecv(); };

  uint32_t id;
  for (;;) {
    if (Error e = op.err(); !e.ok()) {
      giveBack();
      return e;
    }
    id = nextStreamID_.load();
    if (id >= 4294967294u) {
      giveBack();
      return ErrStreamsExhausted;
    }
    if (!nextStreamID_.compare_exchange_weak(id, id + 2)) continue;
    if (Error e = op.lock(streamLock_); !e.ok()) {
      giveBack();
      return e;
    }
    // As for plain streams: a peer's stream under our ID keeps its entry.
    if (streams_.count(id) == 0) break;
    streamLock_.Unlock();
  }

  auto stream = std::make_shared<streamCore>(shared_from_this(), id, streamInit);
  stream->initBoundedOpen();
  streams_[id] = stream;
  inflight_.insert(id);
  streamLock_.Unlock();
  // From here the slot belongs to the in-flight entry: the ACK or the
  // pruning of the retired stream gives it back.

  op.stream = stream.get();
  {
    std::lock_guard<std::mutex> lk(stream->stateLock_);
    stream->startBoundedOpenTimerLocked(stream->bounded());
  }
  if (Error e = stream->windowUpdateBounded(op); !e.ok()) {
    stream->resetBounded();
    return e;
  }
  if (Error e = op.err(); !e.ok()) {
    stream->resetBounded();
    return e;
  }
  return StreamPtr(std::move(stream));
}

Result<StreamPtr> Session::AcceptStreamContext(const Context& ctx) {
  if (config_->ConnectionWriteTimeout <= Duration::zero()) return ErrBoundedWriteTimeout;
  operation op;
  op.ctx = ctx;
  op.session = this;
  if (Error e = op.err(); !e.ok()) return e;
  std::optional<streamCorePtr> got = acceptCh_.TryRecv();
  if (!got) {
    wantReceiver();
    int which =
        Select({SelectCase::Recv(acceptCh_, &got), SelectCase::On(shutdownCh_), SelectCase::On(ctx.Done())},
               ctx.GetDeadline());
    if (which == 1) return ErrSessionShutdown;
    if (which != 0) {
      Error e = op.err();
      return !e.ok() ? e : context::DeadlineExceeded;
    }
    if (!got || !*got) return ErrSessionShutdown;
  }
  streamCorePtr stream = std::move(*got);
  Error e;
  if (!stream->enableBoundedContext(ctx, false, nullptr, &e)) {
    stream->abortBounded();
    return e;
  }
  op.stream = stream.get();
  if (Error we = stream->windowUpdateBounded(op); !we.ok()) {
    stream->resetBounded();
    return we;
  }
  if (Error oe = op.err(); !oe.ok()) {
    stream->resetBounded();
    return oe;
  }
  return StreamPtr(std::move(stream));
}

void Session::retireBounded(const streamCorePtr& stream) {
  boundedStream* b = stream->bounded();
  if (b == nullptr || b->retired.exchange(true)) return;
  streamLock_.SetOwner(this);
  {
    std::lock_guard<std::mutex> lk(retireMu_);
    retireQueue_.push_back(stream);
  }
  retireRequested_.store(true);
  // Whoever holds the table's lock prunes when it lets go.
  if (streamLock_.TryLock()) streamLock_.Unlock();
}

size_t Session::inflightForTest() {
  std::lock_guard<streamMapMutex> lk(streamLock_);
  return synCh_.Len();
}

// ---- Shutdown ----

Error Session::ShutdownErr() {
  std::lock_guard<std::mutex> lk(shutdownErrLock_);
  return !shutdownErr_.ok() ? shutdownErr_ : ErrSessionShutdown;
}

void Session::exitErr(const Error& err) {
  {
    std::lock_guard<std::mutex> lk(shutdownErrLock_);
    if (shutdownErr_.ok()) shutdownErr_ = err;
  }
  Close();
}

Error Session::Close() {
  std::lock_guard<std::mutex> lk(shutdownLock_);
  if (shutdown_.load()) return {};
  bool orderly;
  {
    std::lock_guard<std::mutex> elk(shutdownErrLock_);
    orderly = shutdownErr_.ok();
  }
  // Writes that returned may still wait in the write queue: an orderly
  // close sends them first, as closing a socket sends what was written.
  if (orderly) drainBeforeClose();
  shutdown_.store(true);
  {
    std::lock_guard<std::mutex> elk(shutdownErrLock_);
    if (shutdownErr_.ok()) shutdownErr_ = ErrSessionShutdown;
  }
  shutdownCh_.Close();
  failQueue(ErrSessionShutdown);
  cancelShutdownCtx_();
  conn_->Close();
  if (shareReceive_) {
    std::lock_guard<std::mutex> llk(leadMu_);
    graceUntil_.reset();
    loopCv_.notify_all();
  }
  recvDoneCh_.Wait();

  std::vector<streamCorePtr> all;
  {
    std::lock_guard<streamMapMutex> slk(streamLock_);
    all.reserve(streams_.size());
    for (auto& [id, s] : streams_) all.push_back(s);
    // Streams hold their session; dropping the table here breaks that cycle.
    streams_.clear();
    inflight_.clear();
  }
  // Streams the application never accepted hold their session too.
  while (auto pending = acceptCh_.TryRecv()) all.push_back(std::move(*pending));
  for (auto& s : all) s->forceClose();
  sendDoneCh_.Wait();
  return {};
}

int Session::NumStreams() {
  std::lock_guard<streamMapMutex> lk(streamLock_);
  return static_cast<int>(streams_.size());
}

// ---- Go-away and ping ----

Header Session::goAway(uint32_t reason) {
  localGoAway_.store(1);
  return Header::Make(kTypeGoAway, 0, 0, reason);
}

void Session::queueGoAwayProtoErr() {
  auto rec = std::make_shared<detail::sendReady>();
  rec->hdr = goAway(kGoAwayProtoErr);
  rec->result.emplace(1);
  if (Error err = enqueue(rec); !err.ok()) {
    logger_->Printf("[WARN] yamux: failed to send go away: {}", err.Text());
    return;
  }
  finalFrame_ = rec->result;
}

Error Session::GoAway() { return waitForSendErr(goAway(kGoAwayNormal), {}); }

Result<Duration> Session::Ping() {
  Signal reply;
  uint32_t id;
  {
    std::lock_guard<std::mutex> lk(pingLock_);
    id = pingID_++;
    pings_.emplace(id, reply);
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> lk(pingLock_);
    pings_.erase(id);
  };
  TimePoint start = Now();
  if (Error err = waitForSendErr(Header::Make(kTypePing, kFlagSYN, 0, id), {}); !err.ok()) {
    forget();
    return err;
  }
  int which;
  {
    frameWait waiting(*this);
    which =
        Select({SelectCase::On(shutdownCh_), SelectCase::On(reply)}, Now() + config_->ConnectionWriteTimeout);
  }
  if (which == 1) return Now() - start;
  forget();
  if (which == 0) return ErrSessionShutdown;
  return ErrTimeout;
}

void Session::keepalive() {
  for (;;) {
    if (shutdownCh_.WaitFor(config_->KeepAliveInterval)) return;
    auto rtt = Ping();
    if (!rtt.ok()) {
      if (rtt.err().Is(ErrSessionShutdown)) return;
      logger_->Printf("[ERR] yamux: keepalive failed: {}", rtt.err().Text());
      exitErr(ErrKeepAliveTimeout);
      return;
    }
  }
}

// ---- Addresses ----

namespace {
net::Addr yamuxAddr(const char* which) { return net::Addr{"yamux", fmt::format("yamux:{}", which)}; }
}  // namespace

net::Addr Session::LocalAddr() const {
  net::Addr a = conn_->LocalAddr();
  if (a.address.empty()) return yamuxAddr("local");
  return a;
}

net::Addr Session::RemoteAddr() const {
  net::Addr a = conn_->RemoteAddr();
  if (a.address.empty()) return yamuxAddr("remote");
  return a;
}

// ---- In-flight bookkeeping ----

void Session::establishStream(uint32_t id) {
  std::lock_guard<streamMapMutex> lk(streamLock_);
  if (inflight_.erase(id) == 0)
    logger_->Printf("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
  if (!synCh_.TryRecv())
    logger_->Printf("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
}

void Session::closeStream(uint32_t id) {
  std::lock_guard<streamMapMutex> lk(streamLock_);
  if (inflight_.erase(id) > 0) {
    if (!synCh_.TryRecv()) logger_->Printf("[ERR] yamux: SYN tracking out of sync");
  }
  streams_.erase(id);
}

void Session::pruneRetiredLocked() {
  bool expected = true;
  if (!retireRequested_.compare_exchange_strong(expected, false)) return;
  std::vector<streamCorePtr> queue;
  {
    std::lock_guard<std::mutex> lk(retireMu_);
    queue.swap(retireQueue_);
  }
  for (const streamCorePtr& s : queue) {
    uint32_t id = s->StreamID();
    auto it = streams_.find(id);
    bool registered = it != streams_.end() && it->second == s;
    if (it == streams_.end() || registered) {
      if (it != streams_.end()) streams_.erase(it);
    }
    if (inflight_.erase(id) > 0 && registered) synCh_.TryRecv();
  }
}

// ---- Sending ----

Error Session::queueFrame(const Header& hdr, std::span<const uint8_t> body, const queueOptions& opts) {
  // Without a watchdog nothing would bound a caller's own write: the send
  // loop writes everything then.
  const bool mayFlush = opts.mayFlush && config_->ConnectionWriteTimeout > Duration::zero();
  std::unique_lock<std::mutex> lk(queueMu_);
  if (opts.data) {
    while (queueErr_.ok() && queue_.Len() >= kQueueLimit) {
      ++roomWaiters_;
      bool timedOut = false;
      if (!opts.deadline)
        queueRoom_.wait(lk);
      else
        timedOut =
            queueRoom_.wait_until(lk, *opts.deadline) == std::cv_status::timeout && Now() >= *opts.deadline;
      --roomWaiters_;
      if (timedOut && queueErr_.ok() && queue_.Len() >= kQueueLimit) return ErrTimeout;
    }
    if (roomWaiters_ > 0 && queue_.Len() + kHeaderSize + body.size() < kQueueLimit) queueRoom_.notify_one();
  }
  const size_t n = kHeaderSize + body.size();
  // A large frame that finds the queue idle goes from the caller's buffer
  // straight to the connection, uncopied: nothing queued can come before
  // it, and the caller would write it out itself anyway.
  if (mayFlush && opts.data && body.size() >= kDirectWrite && queueErr_.ok() && flusher_ == flusher::none &&
      queue_.Empty() && copiers_ == 0) {
    flusher_ = flusher::caller;
    queueTaken_ += n;
    lk.unlock();
    Error err;
    {
      std::lock_guard<std::mutex> wl(connWriteMu_);
      err = writeDirect(hdr, body);
      releaseClaim(true);
    }
    if (!err.ok()) exitErr(err);
    return err;
  }
  while (queueErr_.ok() && !queue_.Fits(n)) {
    // Growing moves the bytes, so no copy may be under way.
    waitCopiesLocked(lk);
    if (queueErr_.ok() && !queue_.Fits(n)) queue_.Grow(n);
  }
  // A frame that only joins the queue (a reader's window update) reports a
  // failed queue as the session's end, not as another writer's write error.
  if (!queueErr_.ok()) return opts.mayFlush ? queueErr_ : Error(ErrSessionShutdown);
  uint8_t* at = queue_.Append(n);
  const uint64_t end = queueTaken_ + queue_.Len();
  // The copy runs outside the lock, so writers of other streams and the
  // one writing the queue out never wait for it.
  ++copiers_;
  lk.unlock();
  std::memcpy(at, hdr.data(), kHeaderSize);
  if (!body.empty()) std::memcpy(at + kHeaderSize, body.data(), body.size());
  lk.lock();
  --copiers_;
  if (!queueErr_.ok()) return opts.mayFlush ? queueErr_ : Error(ErrSessionShutdown);
  if (flusher_ == flusher::none) {
    if (mayFlush) {
      flusher_ = flusher::caller;
      lk.unlock();
      Error err;
      {
        std::lock_guard<std::mutex> wl(connWriteMu_);
        err = drainQueue(end);
        releaseClaim(true);
      }
      if (!err.ok()) exitErr(err);
      return err;
    }
    flusher_ = flusher::sendLoop;
    kickCh_.TrySend(0);
  }
  if (!opts.waitWritten) return {};
  Deadline limit;
  if (config_->ConnectionWriteTimeout > Duration::zero()) limit = Now() + config_->ConnectionWriteTimeout;
  while (queueDone_ < end && queueErr_.ok()) {
    ++writtenWaiters_;
    bool timedOut = false;
    if (!limit)
      queueWritten_.wait(lk);
    else
      timedOut = queueWritten_.wait_until(lk, *limit) == std::cv_status::timeout && Now() >= *limit;
    --writtenWaiters_;
    if (timedOut && queueDone_ < end && queueErr_.ok()) return ErrConnectionWriteTimeout;
  }
  return queueDone_ >= end ? Error() : queueErr_;
}

Error Session::drainQueue(uint64_t until) {
  std::unique_lock<std::mutex> lk(queueMu_);
  while (queueErr_.ok() && !queue_.Empty() && queueDone_ < until) {
    waitCopiesLocked(lk);
    if (!queueErr_.ok()) break;
    // Everything waiting goes out in one write; writers fill the other
    // buffer meanwhile.
    queueOut_.Swap(queue_);
    queueTaken_ += queueOut_.Len();
    // One waiter at a time: each passes the wake-up on while room is left,
    // instead of all of them fighting for the lock at once.
    if (roomWaiters_ > 0) queueRoom_.notify_one();
    lk.unlock();
    net::IOResult w = watchedWrite(queueOut_.Bytes());
    lk.lock();
    queueOut_.Clear();
    if (Error err = claimedWriteDone(lk, w); !err.ok()) return err;
  }
  return queueErr_;
}

Error Session::writeDirect(const Header& hdr, std::span<const uint8_t> body) {
  net::IOResult w = watchedWrite(std::span<const uint8_t>(hdr.data(), kHeaderSize), body);
  std::unique_lock<std::mutex> lk(queueMu_);
  if (Error err = claimedWriteDone(lk, w); !err.ok()) return err;
  return queueErr_;
}

Error Session::claimedWriteDone(std::unique_lock<std::mutex>& lk, const net::IOResult& w) {
  if (!w.err.ok()) {
    // The writer hears what stopped its own write (the watchdog's
    // time-out, say), even if the session's end got here first.
    const bool ending = !queueErr_.ok();
    lk.unlock();
    if (!ending && !w.err.Is(ErrConnectionWriteTimeout)) logWriteError(w.err, w.n < kHeaderSize);
    failQueue(w.err);
    return w.err;
  }
  // Nobody else takes from the queue while the claim is held: what was
  // taken is what was written.
  queueDone_ = queueTaken_;
  if (writtenWaiters_ > 0) queueWritten_.notify_all();
  return {};
}

bool Session::releaseClaim(bool caller) {
  std::lock_guard<std::mutex> lk(queueMu_);
  if (!queueErr_.ok() || (queue_.Empty() && !(caller && sendLoopWants_))) {
    flusher_ = flusher::none;
    if (sendLoopWants_) queueClaim_.notify_one();
    return true;
  }
  if (!caller) return false;
  // What joined the queue while the caller wrote goes on with the send loop:
  // a writer never writes for others for longer than its own frame takes.
  flusher_ = flusher::sendLoop;
  if (sendLoopWants_)
    queueClaim_.notify_one();
  else
    kickCh_.TrySend(0);
  return true;
}

bool Session::claimForSendLoop() {
  std::unique_lock<std::mutex> lk(queueMu_);
  for (;;) {
    if (flusher_ != flusher::caller) {
      flusher_ = flusher::sendLoop;
      sendLoopWants_ = false;
      return true;
    }
    if (shutdown_.load()) return false;
    sendLoopWants_ = true;
    queueClaim_.wait(lk);
  }
}

void Session::drainBeforeClose() {
  // Bounded by the write watchdog's limit; without one nothing bounds a
  // write, so nothing is waited for.
  if (config_->ConnectionWriteTimeout <= Duration::zero()) return;
  std::unique_lock<std::mutex> lk(queueMu_);
  const uint64_t target = queueTaken_ + queue_.Len();
  if (!queueErr_.ok() || queueDone_ >= target) return;
  if (flusher_ == flusher::none) {
    flusher_ = flusher::sendLoop;
    kickCh_.TrySend(0);
  }
  const TimePoint limit = Now() + config_->ConnectionWriteTimeout;
  ++writtenWaiters_;
  while (queueErr_.ok() && queueDone_ < target) {
    if (queueWritten_.wait_until(lk, limit) == std::cv_status::timeout && Now() >= limit) break;
  }
  --writtenWaiters_;
}

void Session::waitCopiesLocked(std::unique_lock<std::mutex>& lk) {
  // A copy takes microseconds: yielding beats sleeping and being woken.
  while (copiers_ > 0) {
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
}

void Session::failQueue(const Error& err) {
  {
    std::lock_guard<std::mutex> lk(queueMu_);
    if (queueErr_.ok()) queueErr_ = err;
    // Only emptied: a writer may still be copying into its part.
    queue_.Clear();
  }
  queueRoom_.notify_all();
  queueWritten_.notify_all();
  queueClaim_.notify_all();
}

Error Session::waitForSendErr(const Header& hdr, std::span<const uint8_t> body) {
  auto rec = std::make_shared<detail::sendReady>();
  rec->hdr = hdr;
  rec->body = body.data();
  rec->bodyLen = body.size();
  rec->result.emplace(1);
  Chan<Error> result = *rec->result;
  Deadline limit = Now() + config_->ConnectionWriteTimeout;

  detail::sendReadyPtr queued = rec;
  bool sent = false;
  int which = Select({SelectCase::Send(sendCh_, &queued, &sent), SelectCase::On(shutdownCh_)}, limit);
  if (which != 0 || !sent) return which == 1 ? ErrSessionShutdown : ErrConnectionWriteTimeout;

  std::optional<Error> got;
  which = Select({SelectCase::Recv(result, &got), SelectCase::On(shutdownCh_)}, limit);
  if (which == 0 && got) return *got;

  // The send loop may still write the record after we return: it must not
  // point into the caller's buffer any more.
  {
    std::lock_guard<std::mutex> lk(rec->mu);
    if (rec->body != nullptr && rec->bodyLen > 0) {
      rec->ownedBody.assign(rec->body, rec->body + rec->bodyLen);
      rec->body = rec->ownedBody.data();
    }
  }
  return which == 1 || which == 0 ? ErrSessionShutdown : ErrConnectionWriteTimeout;
}

Error Session::sendNoWait(const Header& hdr) {
  auto rec = std::make_shared<detail::sendReady>();
  rec->hdr = hdr;
  return enqueue(rec);
}

Error Session::enqueue(const detail::sendReadyPtr& rec) {
  if (sendCh_.TrySend(rec)) return {};
  detail::sendReadyPtr queued = rec;
  bool sent = false;
  int which = Select({SelectCase::Send(sendCh_, &queued, &sent), SelectCase::On(shutdownCh_)},
                     Now() + config_->ConnectionWriteTimeout);
  if (which == 0 && sent) return {};
  return which == 1 ? ErrSessionShutdown : ErrConnectionWriteTimeout;
}

Error Session::sendBatch(detail::sendReadyPtr first, std::vector<uint8_t>& buf,
                         detail::sendReadyPtr* bounded) {
  // Records already waiting go out together in one write, in queue order;
  // each record's result reports whether its own bytes were written.
  constexpr size_t kBatchBytes = 1 << 20;
  constexpr size_t kBatchRecords = 64;
  std::vector<batchPart>& parts = batch_;
  const size_t from = parts.size();
  buf.clear();
  for (detail::sendReadyPtr rec = std::move(first); rec;) {
    if (rec->hdr) buf.insert(buf.end(), rec->hdr->data(), rec->hdr->data() + kHeaderSize);
    size_t hdrEnd = buf.size();
    {
      std::lock_guard<std::mutex> lk(rec->mu);
      if (rec->body != nullptr && rec->bodyLen > 0)
        buf.insert(buf.end(), rec->body, rec->body + rec->bodyLen);
      rec->body = nullptr;
      rec->bodyLen = 0;
      rec->ownedBody.clear();
    }
    parts.push_back({std::move(rec), hdrEnd, buf.size(), {}});
    if (buf.size() >= kBatchBytes || parts.size() - from >= kBatchRecords) break;
    auto next = sendCh_.TryRecv();
    if (!next) break;
    // Bounded frames are written on their own.
    if ((*next)->op) {
      *bounded = std::move(*next);
      break;
    }
    rec = std::move(*next);
  }

  net::IOResult w;
  if (!buf.empty()) w = watchedWrite(std::span<const uint8_t>(buf.data(), buf.size()));
  if (!w.err.ok()) {
    // Past the watchdog every writer hears of the time-out, written or not,
    // as one writing its own frame does.
    const bool timedOut = w.err.Is(ErrConnectionWriteTimeout);
    for (size_t i = from; i < parts.size(); ++i) {
      batchPart& p = parts[i];
      if (w.n >= p.end && !timedOut) continue;
      p.result = w.err;
      if (w.n < p.end && (i == from || w.n >= parts[i - 1].end)) logWriteError(w.err, w.n < p.hdrEnd);
    }
  }
  return w.err;
}

Error Session::sendBoundedReady(const detail::sendReadyPtr& rec, std::vector<uint8_t>& buf) {
  // A caller that gave up (cancelled, past its deadline or limit, stream
  // reset) must not have its frame reach the peer.
  if (Error e = rec->op->err(); !e.ok()) {
    rec->hdr.reset();
    rec->ownedBody.clear();
    batch_.push_back({rec, 0, 0, e});
    return {};
  }
  std::span<const uint8_t> frame(rec->ownedBody);
  if (!rec->framed) {
    buf.clear();
    if (rec->hdr) buf.insert(buf.end(), rec->hdr->data(), rec->hdr->data() + kHeaderSize);
    buf.insert(buf.end(), rec->ownedBody.begin(), rec->ownedBody.end());
    frame = std::span<const uint8_t>(buf);
  }
  net::IOResult w = watchedWrite(frame);
  if (!w.err.ok()) logWriteError(w.err, rec->hdr && w.n < kHeaderSize);
  rec->hdr.reset();
  rec->ownedBody.clear();
  batch_.push_back({rec, 0, 0, w.err});
  return w.err;
}

void Session::postResults() {
  for (batchPart& p : batch_) {
    if (p.rec->result) p.rec->result->TrySend(p.result);
  }
  batch_.clear();
}

net::IOResult Session::watchedWrite(std::span<const uint8_t> frame, std::span<const uint8_t> rest) {
  // A connection that does not take the frame in time is closed, which ends
  // the session: a frame is never left half written. Without a limit there
  // is nothing to watch.
  const bool watched = config_->ConnectionWriteTimeout > Duration::zero();
  if (watched) {
    writeStarted_.store(std::max<int64_t>(1, Now().time_since_epoch().count()));
    if (!watchdogArmed_.load()) armWriteWatchdog();
  }
  net::IOResult w;
  if (rest.empty()) {
    w = conn_->Write(frame);
  } else {
    const std::span<const uint8_t> parts[2] = {frame, rest};
    w = conn_->WriteGather(parts);
  }
  if (watched) writeStarted_.store(0);
  if (w.err.ok() && w.n < frame.size() + rest.size()) w.err = ErrShortWrite;
  // Took longer than the limit: the watchdog is closing the connection,
  // whatever the write itself reported.
  if (watched && watchdogFired_.load()) w.err = ErrConnectionWriteTimeout;
  return w;
}

void Session::logWriteError(const Error& err, bool inHeader) {
  if (inHeader)
    logger_->Printf("[ERR] yamux: Failed to write header: {}", err.Text());
  else
    logger_->Printf("[ERR] yamux: Failed to write body: {}", err.Text());
}

void Session::armWriteWatchdog() {
  std::lock_guard<std::mutex> lk(watchdogMu_);
  if (watchdogArmed_.load() || watchdogFired_.load()) return;
  int64_t started = writeStarted_.load();
  if (started == 0) return;
  watchdogArmed_.store(true);
  TimePoint at = TimePoint(SteadyClock::duration(started)) + config_->ConnectionWriteTimeout;
  std::weak_ptr<Session> weak = weak_from_this();
  watchdog_ = AfterFuncAt(at, [weak] {
    if (auto s = weak.lock()) s->writeWatchdogFired();
  });
}

void Session::writeWatchdogFired() {
  {
    std::lock_guard<std::mutex> lk(watchdogMu_);
    // Cleared before looking at the write in progress: a write that starts
    // meanwhile either sees the watchdog unarmed and arms it, or is seen here.
    watchdogArmed_.store(false);
    int64_t started = writeStarted_.load();
    if (started == 0) return;
    TimePoint limit = TimePoint(SteadyClock::duration(started)) + config_->ConnectionWriteTimeout;
    if (Now() < limit) {
      watchdogArmed_.store(true);
      std::weak_ptr<Session> weak = weak_from_this();
      watchdog_ = AfterFuncAt(limit, [weak] {
        if (auto s = weak.lock()) s->writeWatchdogFired();
      });
      return;
    }
    if (watchdogFired_.exchange(true)) return;
  }
  // Closing may wait, for instance for a lock the stuck writer holds; the
  // timer thread, which serves every timer of the process, must not.
  SessionPtr self = shared_from_this();
  Go("yamux-write-watchdog", [self] { self->exitErr(ErrConnectionWriteTimeout); });
}

void Session::sendLoop() {
  std::vector<uint8_t> buf;
  Error err;
  bool boundedLast = false;
  for (;;) {
    std::optional<detail::sendReadyPtr> rec = sendCh_.TryRecv();
    // A bounded writer waits for each frame to be written and queues its
    // next one microseconds later: waiting briefly for it is cheaper than
    // sleeping and being woken.
    if (!rec && boundedLast)
      detail::spinFor(std::chrono::microseconds(50), [&] { return (rec = sendCh_.TryRecv()).has_value(); });
    if (!rec) {
      std::optional<char> kick;
      int which = Select(
          {SelectCase::Recv(sendCh_, &rec), SelectCase::Recv(kickCh_, &kick), SelectCase::On(shutdownCh_)});
      if (which == 2 || (which == 0 && !rec)) break;
    }
    // The write queue first: a record never overtakes a plain frame queued
    // before it.
    if (!claimForSendLoop()) break;
    detail::sendReadyPtr next = rec ? std::move(*rec) : nullptr;
    boundedLast = false;
    {
      std::lock_guard<std::mutex> wl(connWriteMu_);
      err = drainQueue(UINT64_MAX);
      while (err.ok() && next) {
        detail::sendReadyPtr bounded;
        boundedLast = next->op != nullptr;
        if (next->op)
          err = sendBoundedReady(next, buf);
        else
          err = sendBatch(std::move(next), buf, &bounded);
        if (!err.ok()) break;
        next = std::move(bounded);
      }
      while (err.ok() && !releaseClaim(false)) err = drainQueue(UINT64_MAX);
      if (!err.ok()) {
        failQueue(err);
        releaseClaim(false);
      }
    }
    // Only now that the loop is idle again: a writer that learns its frame
    // is out and sends the next one finds the way to the connection free.
    postResults();
    if (!err.ok()) break;
  }
  failQueue(!err.ok() ? err : ErrSessionShutdown);
  {
    std::lock_guard<std::mutex> lk(boundedSendMu_);
    boundedSendClosed_ = true;
    for (size_t i = 0, n = sendCh_.Cap(); i < n; ++i) {
      auto left = sendCh_.TryRecv();
      if (!left) break;
      detail::sendReadyPtr& r = *left;
      if (r->op) {
        r->hdr.reset();
        r->ownedBody.clear();
        if (r->result) r->result->TrySend(ErrSessionShutdown);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lk(watchdogMu_);
    watchdog_.Stop();
    watchdog_ = Timer();
  }
  sendDoneCh_.Close();
  if (!err.ok()) exitErr(err);
}

// ---- Receiving ----

void Session::recvLoop() {
  Header hdr;
  Error err;
  if (shareReceive_) {
    err = recvLoopShared();
  } else {
    for (;;) {
      if (!((err = recvOne(hdr))).ok()) break;
    }
  }
  wakeReaders();
  // The peer should learn why the session ends: give the go-away that
  // reports the violation a chance to be written before the connection closes.
  if (finalFrame_) {
    std::optional<Error> written;
    Select({SelectCase::Recv(*finalFrame_, &written), SelectCase::On(sendDoneCh_)},
           Now() + config_->ConnectionWriteTimeout);
  }
  recvDoneCh_.Close();
  if (!err.ok()) exitErr(err);
}

Error Session::recvLoopShared() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(leadMu_);
      for (;;) {
        if (!receiveErr_.ok()) {
          receiveEnded_ = true;
          return receiveErr_;
        }
        if (!receiving_) {
          if (graceUntil_ && Now() < *graceUntil_) {
            loopCv_.wait_until(lk, *graceUntil_);
            continue;
          }
          break;
        }
        // A reader that lets go quietly does not wake the loop, which looks
        // again now and then (a reader that lets go for good wakes it).
        loopCv_.wait_for(lk, kLoopLooks);
      }
      receiving_ = true;
      loopReceives_ = true;
      graceUntil_.reset();
    }
    stepEnd how;
    size_t got = 0;
    Error err = receiveStep(std::nullopt, &how, &got);
    streamCorePtr next;
    {
      std::lock_guard<std::mutex> lk(leadMu_);
      loopReceives_ = false;
      if (!err.ok()) {
        receiving_ = false;
        receiveEnded_ = true;
        return err;
      }
      next = releaseReceiveLocked(false);
    }
    if (next) next->wakeForReceive();
  }
}

streamCorePtr Session::releaseReceiveLocked(bool grace) {
  receiving_ = false;
  holder_ = nullptr;
  holderActive_ = false;
  if (wantReceive_.size() == 1) {
    streamCorePtr next = std::move(wantReceive_.front());
    wantReceive_.clear();
    // Reserved for that reader, which takes it when it wakes.
    receiving_ = true;
    holder_ = next.get();
    return next;
  }
  // Several readers wait: the loop receives for them all, each woken once
  // its data is there (handing the receive side from one to the next would
  // wake readers that have nothing to read yet).
  if (grace && wantReceive_.empty() && frameWaiters_.load() == 0) {
    graceUntil_ = Now() + kReceiveGrace;
  } else {
    graceUntil_.reset();
    loopCv_.notify_one();
  }
  return nullptr;
}

std::vector<streamCorePtr>::iterator Session::wantedLocked(const streamCore& s) {
  return std::find_if(wantReceive_.begin(), wantReceive_.end(),
                      [&](const streamCorePtr& w) { return w.get() == &s; });
}

Session::received Session::receiveOnCaller(streamCore& s, Deadline until) {
  if (!shareReceive_) return received::notHolder;
  {
    std::lock_guard<std::mutex> lk(leadMu_);
    if (receiveEnded_ || !receiveErr_.ok()) return received::notHolder;
    auto wanted = wantedLocked(s);
    if (holder_ == &s && !holderActive_) {
      // Handed to this reader while it slept.
      holderActive_ = true;
    } else if (s.bulkRecently()) {
      // A stream that just carried bulk traffic leaves receiving to the
      // loop, so that receiving and its reader's work overlap (its wait
      // keeps the loop receiving).
      if (wanted != wantReceive_.end()) wantReceive_.erase(wanted);
      return received::notHolder;
    } else if (!receiving_) {
      receiving_ = true;
      holder_ = &s;
      holderActive_ = true;
      graceUntil_.reset();
    } else {
      if (wanted == wantReceive_.end()) {
        wantReceive_.push_back(s.self());
        s.wantsReceive_.store(true);
      }
      if (loopReceives_ && inFill_ && !interrupted_ && wantReceive_.size() == 1) {
        // The loop waits for the network: cut that wait short, so that it
        // hands the receive side over.
        interrupted_ = true;
        conn_->SetReadDeadline(Now() - std::chrono::seconds(1));
      }
      return received::notHolder;
    }
    if (wanted != wantReceive_.end()) wantReceive_.erase(wanted);
  }
  TimePoint sliceEnd = Now() + kReceiveSlice;
  Deadline bound = until && *until < sliceEnd ? until : Deadline(sliceEnd);
  stepEnd how;
  size_t got = 0;
  Error err = receiveStep(bound, &how, &got);
  readerReceives_.fetch_add(1, std::memory_order_relaxed);
  const bool bulk = s.noteReceived(got, bulkWindow_);
  if (bulk) s.markBulk();
  streamCorePtr next;
  {
    std::lock_guard<std::mutex> lk(leadMu_);
    if (!err.ok()) {
      receiving_ = false;
      holder_ = nullptr;
      holderActive_ = false;
      receiveErr_ = err;
      receiveEnded_ = true;
      loopCv_.notify_one();
      return received::idle;
    }
    next = releaseReceiveLocked(how == stepEnd::frames && !bulk);
  }
  if (next) next->wakeForReceive();
  if (how != stepEnd::frames || bulk) return received::idle;
  return received::frames;
}

void Session::leaveReceive(streamCore& s) {
  if (!s.wantsReceive_.exchange(false)) return;
  streamCorePtr next;
  {
    std::lock_guard<std::mutex> lk(leadMu_);
    if (auto it = wantedLocked(s); it != wantReceive_.end()) wantReceive_.erase(it);
    // Reserved for this reader, which no longer needs it.
    if (holder_ == &s && !holderActive_) next = releaseReceiveLocked(false);
  }
  if (next) next->wakeForReceive();
}

void Session::wantReceiver() {
  if (!shareReceive_) return;
  std::lock_guard<std::mutex> lk(leadMu_);
  if (receiving_ || !graceUntil_) return;
  graceUntil_.reset();
  loopCv_.notify_one();
}

Error Session::receiveStep(Deadline until, stepEnd* how, size_t* got) {
  *how = stepEnd::frames;
  const uint64_t before = bufRead_.Total();
  if (bufRead_.Buffered() == 0) {
    if (connDeadlinePast_ || connDeadline_ != until) {
      conn_->SetReadDeadline(until);
      connDeadline_ = until;
      connDeadlinePast_ = false;
    }
    {
      std::lock_guard<std::mutex> lk(leadMu_);
      if (loopReceives_ && wantReceive_.size() == 1) {
        *how = stepEnd::yielded;
        return {};
      }
      inFill_ = true;
      interrupted_ = false;
    }
    net::IOResult r = bufRead_.Fill();
    {
      std::lock_guard<std::mutex> lk(leadMu_);
      inFill_ = false;
      if (interrupted_) connDeadlinePast_ = true;
      interrupted_ = false;
    }
    if (r.n == 0) {
      if (r.err.Timeout()) {
        *how = loopReceives_ ? stepEnd::yielded : stepEnd::timeout;
        return {};
      }
      return r.err.ok() ? ErrEOF : r.err;
    }
    // The rest of a frame is read without a bound: only a wait at a frame's
    // start may be cut short.
    if (connDeadlinePast_ || connDeadline_) {
      conn_->SetReadDeadline(std::nullopt);
      connDeadline_.reset();
      connDeadlinePast_ = false;
    }
  }
  Header hdr;
  do {
    if (Error err = recvOne(hdr); !err.ok()) return err;
  } while (bufRead_.Buffered() > 0);
  wakeReaders();
  *got = static_cast<size_t>(bufRead_.Total() - before);
  return {};
}

Error Session::recvOne(Header& hdr) {
  net::IOResult r = bufRead_.ReadFull(std::span<uint8_t>(hdr.data(), kHeaderSize));
  if (!r.err.ok()) {
    const std::string& t = r.err.Text();
    if (!r.err.Is(ErrEOF) && t.find("closed") == std::string::npos &&
        t.find("reset by peer") == std::string::npos)
      logger_->Printf("[ERR] yamux: Failed to read header: {}", t);
    return r.err;
  }
  if (hdr.Version() != kProtoVersion) {
    logger_->Printf("[ERR] yamux: Invalid protocol version: {}", hdr.Version());
    return ErrInvalidVersion;
  }
  switch (hdr.MsgType()) {
    case kTypeData:
    case kTypeWindowUpdate:
      return handleStreamMessage(hdr);
    case kTypePing:
      return handlePing(hdr);
    case kTypeGoAway:
      return handleGoAway(hdr);
    default:
      return ErrInvalidMsgType;
  }
}

Error Session::handleStreamMessage(const Header& hdr) {
  uint32_t id = hdr.StreamID();
  uint16_t flags = hdr.Flags();
  if (flags & kFlagSYN) {
    if (Error err = incomingStream(id); !err.ok()) return err;
  }
  streamCorePtr stream;
  {
    std::lock_guard<streamMapMutex> lk(streamLock_);
    auto it = streams_.find(id);
    if (it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    if (hdr.MsgType() == kTypeData && hdr.Length() > 0) {
      logger_->Printf("[WARN] yamux: Discarding data for stream: {}", id);
      net::IOResult d = bufRead_.Discard(hdr.Length());
      if (!d.err.ok()) logger_->Printf("[ERR] yamux: Failed to discard data: {}", d.err.Text());
      return {};
    }
    logger_->Printf("[WARN] yamux: frame for missing stream: {}", hdr.String());
    return {};
  }
  Error err = hdr.MsgType() == kTypeWindowUpdate ? stream->incrSendWindow(hdr, flags)
                                                 : stream->readData(hdr, flags, bufRead_);
  if (!err.ok()) {
    queueGoAwayProtoErr();
    return err;
  }
  if (hdr.MsgType() == kTypeData && hdr.Length() > 0) wakeReaderLater(stream);
  return {};
}

void Session::wakeReaderLater(const streamCorePtr& stream) {
  for (const streamCorePtr& s : readersToWake_)
    if (s == stream) return;
  readersToWake_.push_back(stream);
}

void Session::wakeReaders() {
  for (const streamCorePtr& s : readersToWake_) s->notifyReader();
  readersToWake_.clear();
}

Error Session::incomingStream(uint32_t id) {
  // The refusal may wait for room in the send queue: readers already owed a
  // wake-up get it first.
  auto refuse = [&] {
    wakeReaders();
    return sendNoWait(Header::Make(kTypeWindowUpdate, kFlagRST, id, 0));
  };
  if (localGoAway_.load() == 1) return refuse();

  auto stream = std::make_shared<streamCore>(shared_from_this(), id, streamSYNReceived);
  {
    std::unique_lock<streamMapMutex> lk(streamLock_);
    if (streams_.count(id) > 0) {
      lk.unlock();
      logger_->Printf("[ERR] yamux: duplicate stream declared");
      queueGoAwayProtoErr();
      return ErrDuplicateStream;
    }
    streams_[id] = stream;
    if (acceptCh_.TrySend(stream)) return {};
    logger_->Printf("[WARN] yamux: backlog exceeded, forcing connection reset");
    streams_.erase(id);
  }
  return refuse();
}

Error Session::handlePing(const Header& hdr) {
  uint32_t pingID = hdr.Length();
  if (hdr.Flags() & kFlagSYN) {
    // The receive loop must never wait for the send queue: reply at once when
    // the queue has room, otherwise through the session's reply worker.
    auto rec = std::make_shared<detail::sendReady>();
    rec->hdr = Header::Make(kTypePing, kFlagACK, 0, pingID);
    if (sendCh_.TrySend(rec)) return {};
    queuePingReply(pingID);
    return {};
  }
  std::lock_guard<std::mutex> lk(pingLock_);
  auto it = pings_.find(pingID);
  if (it != pings_.end()) {
    it->second.Close();
    pings_.erase(it);
  }
  return {};
}

namespace {
// Ping replies that wait for room in the send queue. The peer decides how
// many pings it sends; past this many, further requests go unanswered until
// the queue has caught up.
constexpr size_t kMaxWaitingPingReplies = 1024;
const Error errPingRepliesBacklog = Error::New("too many ping replies waiting for the send queue");
}  // namespace

void Session::queuePingReply(uint32_t pingID) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(pingReplyMu_);
    if (pingReplies_.size() >= kMaxWaitingPingReplies) {
      if (!pingRepliesDropped_) {
        pingRepliesDropped_ = true;
        logger_->Printf("[WARN] yamux: failed to send ping reply: {}", errPingRepliesBacklog.Text());
      }
      return;
    }
    pingReplies_.push_back(pingID);
    if (!pingReplyWorker_) pingReplyWorker_ = start = true;
  }
  // One worker per session, however many replies wait.
  if (start) {
    SessionPtr self = shared_from_this();
    Go("yamux-ping-reply", [self] { self->sendPingReplies(); });
  }
}

void Session::sendPingReplies() {
  for (;;) {
    uint32_t pingID;
    {
      std::lock_guard<std::mutex> lk(pingReplyMu_);
      if (pingReplies_.empty()) {
        pingReplyWorker_ = false;
        pingRepliesDropped_ = false;
        return;
      }
      pingID = pingReplies_.front();
      pingReplies_.pop_front();
    }
    Error err = sendNoWait(Header::Make(kTypePing, kFlagACK, 0, pingID));
    if (err.ok()) continue;
    logger_->Printf("[WARN] yamux: failed to send ping reply: {}", err.Text());
    if (err.Is(ErrSessionShutdown)) {
      // The rest would fail the same way.
      std::lock_guard<std::mutex> lk(pingReplyMu_);
      pingReplies_.clear();
    }
  }
}

Error Session::handleGoAway(const Header& hdr) {
  switch (hdr.Length()) {
    case kGoAwayNormal:
      remoteGoAway_.store(1);
      return {};
    case kGoAwayProtoErr:
      logger_->Printf("[ERR] yamux: received protocol error go away");
      return ErrGoAwayProtocol;
    case kGoAwayInternalErr:
      logger_->Printf("[ERR] yamux: received internal error go away");
      return ErrGoAwayInternal;
    default:
      logger_->Printf("[ERR] yamux: received unexpected go away");
      return ErrGoAwayUnexpected;
  }
}

// ---- Stream-table lock ----

void streamMapMutex::Lock() {
  mu_.lock();
  prune();
}

bool streamMapMutex::TryLock() {
  if (!mu_.try_lock()) return false;
  prune();
  return true;
}

void streamMapMutex::Unlock() {
  for (;;) {
    prune();
    mu_.unlock();
    Session* s = owner_.load();
    if (s == nullptr || !s->retireRequested_.load()) return;
    if (!mu_.try_lock()) return;
  }
}

void streamMapMutex::prune() {
  if (Session* s = owner_.load()) s->pruneRetiredLocked();
}

}  // namespace brm::mux
