/*
 * Implements the plain, not bounded, path of a stream: its states, flow control both ways, timers,
 * and blocking reads and writes. Incoming frames enter through readData and incrSendWindow, which
 * apply the header's flags and then store payload or add send credit. Read and Write loop over the
 * state and the buffer or window, and sleep until a wake-up or their deadline. A wake-up is only a
 * hint, so waiters look at the shared state again after it. Where stateLock_ and recvLock_ are
 * both needed, stateLock_ is taken first. Once bounded() is set, reads, writes, closes and frames
 * go to the bounded variants.
 */
#include "mux/stream_core.h"

#include <climits>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "mux/session.h"

namespace brm::mux {

namespace {

// Stands for "no deadline", so that an optional time fits in one atomic integer that waiters can
// read without a lock.
constexpr int64_t kNoDeadline = INT64_MIN;

int64_t encodeDeadline(Deadline t) {
  return t ? std::chrono::duration_cast<Duration>(t->time_since_epoch()).count() : kNoDeadline;
}

Deadline decodeDeadline(int64_t v) {
  if (v == kNoDeadline) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<SteadyClock::duration>(Duration(v)));
}

}  // namespace

namespace detail {

// Returns room for n bytes behind the content without counting them as content yet. With capacity
// 100 and content at 60 to 90, a request for 30 finds only 10 free at the end, but 30 + 30 fits,
// so the content moves to the front. With 80 bytes held and 150 wanted, the new capacity is
// max(200, 230) = 230. Either way the content may move, so pointers obtained earlier are no longer
// valid.
uint8_t* byteBuffer::grow(size_t n) {
  if (cap_ - end_ >= n) return data_.get() + end_;
  size_t len = Len();
  if (len + n <= cap_) {
    std::memmove(data_.get(), data_.get() + off_, len);
  } else {
    size_t cap = std::max(cap_ * 2, len + n);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
    if (len > 0) std::memcpy(bigger.get(), data_.get() + off_, len);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  off_ = 0;
  end_ = len;
  return data_.get() + end_;
}

}  // namespace detail

// Both windows start at the initial size whatever the config says; a larger MaxStreamWindowSize
// reaches the peer only as the credit of a later sendWindowUpdate.
streamCore::streamCore(std::shared_ptr<mux::Session> session, uint32_t id, streamState state)
    : incoming_(state == streamSYNReceived),
      recvWindow_(kInitialStreamWindow),
      sendWindow_(kInitialStreamWindow),
      id_(id),
      session_(std::move(session)),
      state_(state),
      readDeadline_(kNoDeadline),
      writeDeadline_(kNoDeadline) {}

// The stream owns its bounded part, whose timers are stopped before it is deleted.
streamCore::~streamCore() {
  closeTimer_.Stop();
  openTimer_.Stop();
  if (boundedStream* b = bounded()) {
    b->takeOpenTimer().Stop();
    b->takeCloseTimer().Stop();
    delete b;
  }
}

net::Addr streamCore::LocalAddr() const { return session_->LocalAddr(); }
net::Addr streamCore::RemoteAddr() const { return session_->RemoteAddr(); }

streamState streamCore::stateForTest() {
  std::lock_guard<std::mutex> lk(stateLock_);
  return state_;
}

// Taking the flags changes the state, so SYN or ACK is handed out once: a caller must put the
// result on a frame it is about to send.
uint16_t streamCore::sendFlags() {
  std::lock_guard<std::mutex> lk(stateLock_);
  switch (state_) {
    case streamInit:
      state_ = streamSYNSent;
      return kFlagSYN;
    case streamSYNReceived:
      state_ = streamEstablished;
      return kFlagACK;
    default:
      return 0;
  }
}

// Grants the peer whatever brings its credit back to the maximum, less the bytes still held here.
// With a maximum of 256K, 50K unread and a window of 100K, delta is 106K, under half, so nothing
// is sent; once those 50K are read it is 156K and goes out. A pending SYN or ACK forces the frame
// even for a small delta. controlHdrLock_ is held until the frame is queued, which keeps the
// stream's control frames in order.
Error streamCore::sendWindowUpdate(bool fromReader) {
  std::lock_guard<std::mutex> control(controlHdrLock_);
  const uint32_t max = session_->config().MaxStreamWindowSize;
  uint16_t flags = sendFlags();
  uint32_t delta;
  {
    std::lock_guard<std::mutex> lk(recvLock_);
    uint32_t buffered = static_cast<uint32_t>(unreadLocked());
    delta = (max - buffered - recvPending_) - recvWindow_;
    if (delta < max / 2 && flags == 0) return {};
    // Raised before the frame is queued, so that data the peer sends on the new credit is never
    // measured against the old window.
    recvWindow_ += delta;
  }
  Session::queueOptions opts;
  opts.mayFlush = !fromReader;
  return session_->queueFrame(Header::Make(kTypeWindowUpdate, flags, id_, delta), {}, opts);
}

// The FIN rides on a window update of length 0, which adds no credit at the peer. The call returns
// once the frame is written or the session has failed.
Error streamCore::sendClose() {
  std::lock_guard<std::mutex> control(controlHdrLock_);
  uint16_t flags = sendFlags() | kFlagFIN;
  Session::queueOptions opts;
  opts.mayFlush = true;
  opts.waitWritten = true;
  return session_->queueFrame(Header::Make(kTypeWindowUpdate, flags, id_, 0), {}, opts);
}

// False means only that the deadline passed. True covers a token as well as the session's
// shutdown, so the caller must check its condition again. The deadline is read once per call; a
// changed one takes effect because its setter also posts a token.
bool streamCore::waitNotify(const Chan<char>& ch, const std::atomic<int64_t>& deadline) {
  Deadline until = decodeDeadline(deadline.load());
  if (until && Now() >= *until) return false;
  std::optional<char> token;
  // Once the session is shut down its signal stays closed; from then on only
  // the wake-up of the forced close is worth waiting for.
  int which;
  if (session_->IsClosed())
    which = Select({SelectCase::Recv(ch, &token)}, until);
  else
    which = Select({SelectCase::Recv(ch, &token), SelectCase::On(session_->shutdownCh())}, until);
  return which >= 0;
}

// Each round checks the state, lends buf to the receiver if nothing is buffered, waits, and then
// collects what came. End of stream is reported only once the buffer is empty, whereas a reset is
// reported even if bytes are left.
net::IOResult streamCore::Read(std::span<uint8_t> buf) {
  if (bounded()) return ReadContext(Context::Background(), buf);
  net::IOResult res;
  // Names this call's loan of buf.
  const char owner = 0;
  bool mayReceive = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(stateLock_);
      if (state_ == streamRemoteClose || state_ == streamClosed) {
        // This nesting matches processFlags, which calls notifyReader with stateLock_ held; the
        // opposite order could deadlock.
        std::lock_guard<std::mutex> rlk(recvLock_);
        if (unreadLocked() == 0) {
          res = {0, ErrEOF};
          break;
        }
      } else if (state_ == streamReset) {
        res = {0, ErrConnectionReset};
        break;
      }
    }
    size_t n = 0;
    bool readable = true;
    {
      std::unique_lock<std::mutex> rlk(recvLock_);
      if (unreadLocked() == 0 && !buf.empty()) {
        // There is one loan per stream. A second concurrent reader finds it taken and gets its
        // bytes from recvBuf_ alone.
        if (loan_.owner == nullptr) loan_ = readerLoan{&owner, buf.data(), buf.size(), 0, false};
        rlk.unlock();
        readable = waitReadable(mayReceive);
        rlk.lock();
        // The loan must end before buf goes back to the caller, even after a timeout, because the
        // receiver may still be copying into it.
        n = endLoanLocked(rlk, &owner);
      }
      // What the loan missed of the payload follows in recvBuf_.
      if (n < buf.size() && unreadLocked() > 0) {
        // For example, a payload of 1500 bytes with 600 already in the session's reader and a buf
        // of 1000: the loan delivers 600, the other 900 go to recvBuf_, 400 of them are copied
        // here and 500 stay for the next call.
        size_t more = std::min(buf.size() - n, unreadLocked());
        std::memcpy(buf.data() + n, recvBuf_.Data(), more);
        recvBuf_.Consume(more);
        n += more;
      }
    }
    // Checked before the timeout, so bytes that arrived just as the deadline passed are returned
    // rather than lost.
    if (n > 0 || buf.empty()) {
      Error err = n > 0 ? sendWindowUpdate(true) : Error();
      if (!err.ok()) {
        std::lock_guard<std::mutex> lk(stateLock_);
        // Buffered bytes must stay readable after the peer is done.
        if (remoteFIN_ || err.Is(ErrSessionShutdown)) err = Error();
      }
      res = {n, err};
      break;
    }
    if (!readable) {
      res = {0, ErrTimeout};
      break;
    }
  }
  session_->leaveReceive(*this);
  // Another reader may have waited behind this one.
  {
    std::lock_guard<std::mutex> rlk(recvLock_);
    if (recvWaiters_ == 0) return res;
    // The token is a single flag, so several notifications can merge into one and wake one reader.
    // Passing it on lets the next reader see leftover bytes, the end of stream or a reset.
    recvToken_ = true;
  }
  recvCond_.notify_one();
  return res;
}

// Ends the caller's loan and returns how many bytes were put into it, or 0 if the loan belongs to
// another reader. The lock is let go while a copy runs, so whatever the caller read under it
// before may have changed.
size_t streamCore::endLoanLocked(std::unique_lock<std::mutex>& lk, const void* owner) {
  if (loan_.owner != owner) return 0;
  // A copy into the loan is a memcpy of bytes already in memory: yielding
  // beats sleeping and being woken.
  while (loan_.busy) {
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  size_t n = loan_.got;
  loan_ = readerLoan{};
  return n;
}

// The token is set even when nobody sleeps: a reader between its state check and its wait then
// finds it and does not miss the event.
void streamCore::notifyReader() {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(recvLock_);
    recvToken_ = true;
    wake = recvWaiters_ > 0;
  }
  if (wake) recvCond_.notify_one();
}

// True tells the caller to look at its stream again before sleeping. An idle result also returns
// true, but clears mayReceive, so the next round sleeps instead of trying to receive again. Call
// it without recvLock_, which delivering a payload to this same stream takes.
bool streamCore::receiveFirst(bool& mayReceive, Deadline until) {
  Session::received r = session_->receiveOnCaller(*this, until);
  if (r == Session::received::idle) mayReceive = false;
  return r != Session::received::notHolder;
}

// Returns true when it consumes a token, which does not promise data, and false once the deadline
// has passed. The token is tested first, so a wake-up that has already come wins over an expired
// deadline.
bool streamCore::waitReadable(bool& mayReceive) {
  // Forced closes at the session's end wake every reader, so unlike the
  // writer's wait this one needs no watch on the session itself.
  std::unique_lock<std::mutex> lk(recvLock_);
  for (;;) {
    if (recvToken_) {
      recvToken_ = false;
      return true;
    }
    Deadline until = decodeDeadline(readDeadline_.load());
    if (until && Now() >= *until) return false;
    if (mayReceive) {
      lk.unlock();
      const bool again = receiveFirst(mayReceive, until);
      lk.lock();
      // Data or the receive side may also have come while the lock was let go.
      if (again || recvToken_) continue;
    }
    // A bulk stream's reader counts on the loop to go on receiving.
    Session::frameWait waiting(*session_, bulkRecently());
    ++recvWaiters_;
    if (until)
      recvCond_.wait_until(lk, *until);
    else
      recvCond_.wait(lk);
    --recvWaiters_;
  }
}

// sendLock_ is held for the whole buffer, so the frames of concurrent writes do not mix. With a
// window of 256K, a write of 300K sends 256K, waits for credit and sends the remaining 44K if the
// new window allows. On an error, res.n still tells how much was queued. An empty buffer sends
// nothing and checks no state.
net::IOResult streamCore::Write(std::span<const uint8_t> buf) {
  if (bounded()) return WriteContext(Context::Background(), buf);
  net::IOResult res;
  {
    std::lock_guard<std::mutex> lk(sendLock_);
    while (res.n < buf.size()) {
      net::IOResult r = write(buf.subspan(res.n));
      res.n += r.n;
      if (!r.err.ok()) {
        res.err = r.err;
        break;
      }
    }
  }
  session_->leaveReceive(*this);
  return res;
}

// Queues at most one frame, no longer than the current window, and returns its length.
net::IOResult streamCore::write(std::span<const uint8_t> b) {
  bool mayReceive = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(stateLock_);
      if (state_ == streamLocalClose || state_ == streamClosed) return {0, ErrStreamClosed};
      if (state_ == streamReset) return {0, ErrConnectionReset};
    }
    uint32_t window = sendWindow_.load();
    if (window == 0) {
      // The window update it waits for may be received on this thread too.
      if (mayReceive) {
        Deadline until = decodeDeadline(writeDeadline_.load());
        if (until && Now() >= *until) return {0, ErrTimeout};
        if (receiveFirst(mayReceive, until)) continue;
      }
      Session::frameWait waiting(*session_);
      if (!waitNotify(sendNotifyCh_, writeDeadline_)) return {0, ErrTimeout};
      continue;
    }
    // Taken only after the waits above, because taking the flags changes the state: a write that
    // times out waiting for credit leaves the SYN or ACK for a later frame.
    uint16_t flags = sendFlags();
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(window, b.size()));
    const Header hdr = Header::Make(kTypeData, flags, id_, n);
    Session::queueOptions opts;
    opts.data = true;
    opts.mayFlush = true;
    opts.deadline = decodeDeadline(writeDeadline_.load());
    if (Error err = session_->queueFrame(hdr, b.first(n), opts); !err.ok()) return {0, err};
    // Cannot go below zero on this path: sendLock_ keeps other plain writers out, and
    // incrSendWindow only adds to the value loaded above. A frame that failed to queue uses up no
    // credit.
    sendWindow_.fetch_sub(n);
    return {n, {}};
  }
}

// Closes the sending half. If the peer has not finished, the stream stays in streamLocalClose
// until its FIN, a reset or the close timeout; if it has, the stream is done and leaves the
// session here. Closing again returns no error and sends no second FIN.
Error streamCore::Close() {
  if (bounded()) return CloseContext(Context::Background());
  streamState prev;
  {
    std::lock_guard<std::mutex> lk(stateLock_);
    prev = state_;
    switch (state_) {
      case streamSYNSent:
      case streamSYNReceived:
      case streamEstablished:
        state_ = streamLocalClose;
        break;
      case streamRemoteClose:
        state_ = streamClosed;
        break;
      default:
        return {};
    }
    if (closeTimer_.Valid()) {
      closeTimer_.Stop();
      closeTimer_ = Timer();
    }
    Duration timeout = session_->config().StreamCloseTimeout;
    if (prev != streamRemoteClose && timeout > Duration::zero()) {
      // The stream owns the timer, so a strong pointer in the callback would keep the stream alive
      // until the timer fired or was stopped.
      std::weak_ptr<streamCore> weak = self();
      // Timer callbacks must not block; the reset waits for the send queue.
      closeTimer_ = AfterFunc(timeout, [weak] {
        if (auto s = weak.lock()) Go("yamux-close-timeout", [s] { s->closeTimeout(); });
      });
    }
  }
  // Runs after stateLock_ is released, since sendFlags takes that lock itself.
  sendClose();
  notifyWaiting();
  if (prev == streamRemoteClose) session_->closeStream(id_);
  return {};
}

void streamCore::closeTimeout() {
  if (bounded()) {
    resetBounded();
    return;
  }
  // Must come before sendLock_ is taken: a writer waiting for credit holds that lock, and the
  // wake-up makes it see the closed state and let go.
  forceClose();
  session_->closeStream(id_);
  std::lock_guard<std::mutex> lk(sendLock_);
  session_->sendNoWait(Header::Make(kTypeWindowUpdate, kFlagRST, id_, 0));
}

// Only ends the stream locally; sending a reset and leaving the session's table are up to the
// caller. Buffered bytes can still be read afterwards, while plain writes fail with
// ErrStreamClosed.
void streamCore::forceClose() {
  if (bounded()) {
    retireBoundedLocal();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(stateLock_);
    state_ = streamClosed;
  }
  notifyWaiting();
}

// May be called with stateLock_ held, but not with recvLock_, which notifyReader takes.
void streamCore::notifyWaiting() {
  notifyReader();
  asyncNotify(sendNotifyCh_);
  asyncNotify(establishCh_);
}

// Flags are applied in the order ACK, FIN, RST. An ACK with FIN in streamSYNSent thus passes
// through streamEstablished to streamRemoteClose, and an RST overrides both. A second FIN is an
// error.
Error streamCore::processFlags(uint16_t flags) {
  if (bounded()) {
    processBoundedFlags(flags);
    return {};
  }
  std::unique_lock<std::mutex> lk(stateLock_);
  if (bounded()) {
    // Entered bounded mode while we waited for the lock.
    lk.unlock();
    processBoundedFlags(flags);
    return {};
  }
  bool remove = false;
  if (flags & kFlagACK) {
    // A stream closed locally before its ACK came keeps its state, but the open timer still stops
    // and the session still learns that the open was acknowledged.
    if (state_ == streamSYNSent) state_ = streamEstablished;
    openTimer_.Stop();
    asyncNotify(establishCh_);
    session_->establishStream(id_);
  }
  if (flags & kFlagFIN) {
    switch (state_) {
      case streamSYNSent:
      case streamSYNReceived:
      case streamEstablished:
        state_ = streamRemoteClose;
        notifyReader();
        break;
      case streamLocalClose:
        state_ = streamClosed;
        // Both directions have now finished, so the stream can leave the session.
        remove = true;
        notifyReader();
        break;
      default:
        session_->logger().Printf("[ERR] yamux: unexpected FIN flag in state {}", static_cast<int>(state_));
        return ErrUnexpectedFlag;
    }
    asyncNotify(sendNotifyCh_);
    asyncNotify(establishCh_);
    remoteFIN_ = true;
  }
  if (flags & kFlagRST) {
    state_ = streamReset;
    remove = true;
    notifyWaiting();
  }
  if (remove) {
    if (closeTimer_.Valid()) {
      closeTimer_.Stop();
      closeTimer_ = Timer();
    }
    session_->closeStream(id_);
  }
  return {};
}

Error streamCore::incrSendWindow(const Header& hdr, uint16_t flags) {
  if (Error err = processFlags(flags); !err.ok()) return err;
  // The credit is added before the wake-up, so a woken writer finds it.
  sendWindow_.fetch_add(hdr.Length());
  asyncNotify(sendNotifyCh_);
  wakeBounded();
  return {};
}

// Charges the whole frame to the window first, then copies what it can straight into a waiting
// reader's buffer and the rest into recvBuf_. A frame that exactly uses up the window is accepted.
Error streamCore::receivePayload(uint32_t length, detail::recvReader& reader, bool mayLend) {
  uint8_t* lent = nullptr;
  size_t lentN = 0;
  {
    std::lock_guard<std::mutex> lk(recvLock_);
    if (recvWindow_ < length) {
      session_->logger().Printf("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})",
                                id_, recvWindow_, length);
      return ErrRecvWindowExceeded;
    }
    recvWindow_ -= length;
    // Counts bytes charged but not yet stored, so that a concurrent sendWindowUpdate does not
    // grant them twice. With a maximum of 256K and a first frame of 64K on a full window, delta is
    // 256 - 0 - 64 - 192 = 0; without this it would be 64K.
    recvPending_ += length;
    // Only into an untouched loan and behind nothing buffered: the loan's
    // bytes are the first the reader returns.
    if (mayLend && loan_.buf != nullptr && loan_.got == 0 && recvBuf_.Len() == 0) {
      // Limited to bytes already in memory, so a reader waiting in endLoanLocked never waits for
      // the network.
      lentN = std::min({size_t(length), loan_.cap, reader.Buffered()});
      if (lentN > 0) {
        loan_.busy = true;
        lent = loan_.buf;
      }
    }
  }
  if (lent != nullptr) {
    reader.TakeBuffered(std::span<uint8_t>(lent, lentN));
    std::lock_guard<std::mutex> lk(recvLock_);
    loan_.busy = false;
    loan_.got = lentN;
    // The loan is used up: later bytes must go to recvBuf_, behind those just delivered.
    loan_.buf = nullptr;
    recvPending_ -= static_cast<uint32_t>(lentN);
    length -= static_cast<uint32_t>(lentN);
    if (length == 0) return {};
  }
  uint8_t* at;
  {
    std::lock_guard<std::mutex> lk(recvLock_);
    at = recvBuf_.Reserve(length);
  }
  // May wait for the network, so it runs without recvLock_, and readers can go on taking earlier
  // bytes meanwhile.
  net::IOResult r = reader.ReadFull(std::span<uint8_t>(at, length));
  std::lock_guard<std::mutex> lk(recvLock_);
  recvPending_ -= length;
  if (!r.err.ok()) {
    recvBuf_.Commit(0);
    session_->logger().Printf("[ERR] yamux: Failed to read stream data: {}", r.err.Text());
    return r.err;
  }
  recvBuf_.Commit(length);
  // Retired or reset in bounded mode meanwhile: nobody reads this any more.
  if (boundedStream* b = bounded(); b != nullptr && b->done.IsClosed()) recvBuf_.Drop();
  return {};
}

Error streamCore::readData(const Header& hdr, uint16_t flags, detail::recvReader& reader) {
  if (bounded()) return readDataBounded(hdr, flags, reader);
  uint32_t length = hdr.Length();
  // A FIN that rides on data takes effect only once the data is buffered:
  // a reader woken by the state change in between would report end of
  // stream and lose the frame's bytes.
  const uint16_t early = length > 0 ? static_cast<uint16_t>(flags & ~kFlagFIN) : flags;
  // A frame with ACK, FIN and 100 bytes applies the ACK here and the FIN after the bytes are
  // stored; without payload both apply here.
  if (Error err = processFlags(early); !err.ok()) return err;
  if (length == 0) return {};
  if (Error err = receivePayload(length, reader, true); !err.ok()) return err;
  if (flags & kFlagFIN) {
    if (Error err = processFlags(kFlagFIN); !err.ok()) return err;
  }
  wakeBounded();
  // The session wakes a plain reader (Session::wakeReaderLater).
  return {};
}

// An open that is not acknowledged in time resets only the stream in bounded mode, but closes the
// whole session for a plain stream.
void streamCore::startOpenTimer(Duration timeout) {
  std::weak_ptr<streamCore> weak = self();
  openTimer_ = AfterFunc(timeout, [weak] {
    auto s = weak.lock();
    if (!s || s->establishCh_.TryRecv()) return;
    if (s->bounded()) {
      s->resetBounded();
      return;
    }
    auto session = s->session_;
    if (session->IsClosed()) return;
    // Closing the session can wait for queued writes, so it runs in a task of its own and not in
    // the timer callback.
    Go("yamux-open-timeout", [session] {
      session->logger().Printf("[ERR] yamux: aborted stream open (destination={}): {}",
                               session->RemoteAddr().String(), ErrTimeout.Text());
      session->Close();
    });
  });
}

Error streamCore::SetDeadline(Deadline t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
  return {};
}

// The new value is stored before the wake-ups, so a woken reader computes its wait from it. This
// also lets a deadline in the past end a read that is already asleep.
Error streamCore::SetReadDeadline(Deadline t) {
  readDeadline_.store(encodeDeadline(t));
  if (boundedStream* b = bounded()) b->deadlinesChanged();
  wakeBounded();
  notifyReader();
  return {};
}

Error streamCore::SetWriteDeadline(Deadline t) {
  writeDeadline_.store(encodeDeadline(t));
  if (boundedStream* b = bounded()) b->deadlinesChanged();
  wakeBounded();
  asyncNotify(sendNotifyCh_);
  return {};
}

// Frees the receive buffer's memory only when it holds nothing unread; otherwise the call does
// nothing.
void streamCore::Shrink() {
  std::lock_guard<std::mutex> lk(recvLock_);
  // Not while the receive loop fills a reservation: its bytes would go.
  if (recvBuf_.Held() && unreadLocked() == 0 && recvPending_ == 0) recvBuf_.Drop();
}

}  // namespace brm::mux
