// The implementation behind mux::Stream: its state, flow control, the
// frame handling the session's loops call and bounded mode. Only the
// multiplexer's own sources (and tests) include this header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "base/timer.h"
#include "mux/bounded_stream.h"
#include "mux/header.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "net/conn.h"

namespace brm::mux {

enum streamState : int {
  streamInit = 0,
  streamSYNSent = 1,
  streamSYNReceived = 2,
  streamEstablished = 3,
  streamLocalClose = 4,
  streamRemoteClose = 5,
  streamClosed = 6,
  streamReset = 7,
};

namespace detail {
// A growable byte queue that never zero-fills: payloads are read straight
// into its free space. One reservation at a time may be filled without the
// owner's lock while readers consume from the front: it stays in place until
// Commit.
class byteBuffer {
 public:
  bool Held() const { return data_ != nullptr; }
  size_t Len() const { return end_ - off_; }
  const uint8_t* Data() const { return data_.get() + off_; }
  void Consume(size_t n) {
    off_ += n;
    if (off_ == end_ && !reserved_) off_ = end_ = 0;
  }
  // Frees the memory; during a reservation the content is dropped at once
  // and the memory at its Commit.
  void Drop() {
    if (reserved_) {
      off_ = end_;
      dropAtCommit_ = true;
      return;
    }
    data_.reset();
    cap_ = off_ = end_ = 0;
  }
  // Room for n more bytes at the end, to be filled and then committed.
  uint8_t* Reserve(size_t n) {
    uint8_t* at = grow(n);
    reserved_ = true;
    return at;
  }
  // Appends the first n reserved bytes (n may be 0 after a failed fill).
  void Commit(size_t n) {
    reserved_ = false;
    if (dropAtCommit_) {
      dropAtCommit_ = false;
      Drop();
      return;
    }
    end_ += n;
  }

 private:
  uint8_t* grow(size_t n);
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0, off_ = 0, end_ = 0;
  bool reserved_ = false, dropAtCommit_ = false;
};
}  // namespace detail

class streamCore final : public Stream {
 public:
  streamCore(std::shared_ptr<mux::Session> session, uint32_t id, streamState state);
  ~streamCore() override;

  net::IOResult Read(std::span<uint8_t> buf) override;
  net::IOResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error CloseWrite() override { return Close(); }
  Error SetDeadline(Deadline t) override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;

  // mux::Stream (see there).
  net::IOResult ReadContext(const Context& ctx, std::span<uint8_t> buf) override;
  net::IOResult WriteContext(const Context& ctx, std::span<const uint8_t> buf) override;
  Error CloseContext(const Context& ctx) override;
  Error ResetContext(const Context& ctx) override;
  std::shared_ptr<contextConn> ContextConn(const Context& ctx) override;
  std::shared_ptr<TLSConn> TLSClient(const Context& ctx, const net::TLSConfig& settings) override;
  std::shared_ptr<TLSConn> TLSServer(const Context& ctx, const net::TLSConfig& settings) override;

  void Shrink() override;
  uint32_t StreamID() const override { return id_; }
  const std::shared_ptr<mux::Session>& Session() const override { return session_; }

 private:
  // The session's loops, bounded operations and TLS over a stream drive the
  // stream through the operations below.
  friend class mux::Session;
  friend struct operation;
  friend class TLSConn;
  friend class tlsTransport;
  friend struct StreamTestAccess;

  // Used by the session.
  uint16_t sendFlags();
  // A reader's window update only joins the write queue; the opener's and
  // acceptor's (with SYN or ACK) may write it.
  Error sendWindowUpdate(bool fromReader = false);
  Error sendClose();
  void closeTimeout();
  void forceClose();
  Error processFlags(uint16_t flags);
  Error incrSendWindow(const Header& hdr, uint16_t flags);
  Error readData(const Header& hdr, uint16_t flags, detail::recvReader& reader);
  // Arms the wait for the peer's ACK of an outgoing open.
  void startOpenTimer(Duration timeout);
  void stopOpenTimer() { openTimer_.Stop(); }
  streamState stateForTest();
  std::shared_ptr<streamCore> self() { return std::static_pointer_cast<streamCore>(shared_from_this()); }

  // Bounded mode internals (used by the session and the TLS transport).
  boundedStream* bounded() const { return bounded_.load(std::memory_order_acquire); }
  boundedStream* enableBoundedContext(const Context& ctx, bool read, const Context* parent, Error* err);
  // Bounded mode for a stream created by a bounded open: the SYN goes out
  // with its first frame.
  void initBoundedOpen();
  net::IOResult readOperation(const operation& op, std::span<uint8_t> buf);
  net::IOResult writeOperation(const operation& op, std::span<const uint8_t> buf);
  Error closeOperation(const operation& op);
  Error windowUpdateBounded(const operation& op);
  Result<uint16_t> boundedFlags(const operation& op);
  Error sendBounded(const operation& op, const Header& hdr, std::span<const uint8_t> body);
  // A small frame (a pipelined writer's, a window update, a close), written
  // by the caller itself while nothing else is being or waiting to be
  // written; nullopt when something is.
  static constexpr size_t kInlineBody = 4096;
  std::optional<Error> writeInline(const operation& op, const Header& hdr, std::span<const uint8_t> body);
  operation newOperation(const Context& ctx, bool read) const;
  void startBoundedOpenTimerLocked(boundedStream* b);
  void startBoundedCloseTimerLocked(boundedStream* b);
  void stopBoundedTimers();
  void processBoundedFlags(uint16_t flags);
  Error readDataBounded(const Header& hdr, uint16_t flags, detail::recvReader& reader);
  // Takes one frame's payload off the connection into a reservation at the
  // end of recvBuf_. The network read runs without recvLock_, so a reader
  // never waits behind it; recvPending_ keeps the window exact meanwhile.
  // With mayLend, the part already buffered off the connection goes straight
  // into a waiting reader's lent buffer.
  Error receivePayload(uint32_t length, detail::recvReader& reader, bool mayLend = false);
  void resetBounded();
  bool retireBoundedLocal();
  void queueBoundedRST(const Context& ctx);
  void abortBounded();
  // Wakes every waiter of a bounded stream.
  void wakeBounded() {
    if (boundedStream* b = bounded()) b->wake();
  }
  Deadline readDeadline() const;
  Deadline writeDeadline() const;

  net::IOResult write(std::span<const uint8_t> b);
  void notifyWaiting();
  // Wakes a plain reader waiting for data or a change of state.
  void notifyReader();
  // Waits for notifyReader or the read deadline; false if the deadline passed.
  // While mayReceive holds, it first offers to receive the session's frames
  // itself (Session::receiveOnCaller), and clears it when that is no use for
  // the rest of the call.
  bool waitReadable(bool& mayReceive);
  // Before a wait for a frame: while mayReceive holds, offers to receive the
  // session's frames itself (Session::receiveOnCaller). True if the caller
  // should look at its stream again; mayReceive is cleared when receiving is
  // no use for the rest of the call.
  bool receiveFirst(bool& mayReceive, Deadline until);
  // Wakes the reader, plain or bounded, to take the receive side.
  void wakeForReceive() {
    notifyReader();
    wakeBounded();
    asyncNotify(sendNotifyCh_);
  }
  // Bulk traffic came in while this stream's reader received: for a while it
  // does not take the receive side, and the loop receives, so that receiving
  // and the reader's work overlap.
  void markBulk() { bulkAt_.store(Now().time_since_epoch().count(), std::memory_order_relaxed); }
  bool bulkRecently() const {
    int64_t at = bulkAt_.load(std::memory_order_relaxed);
    return at != 0 && Now().time_since_epoch().count() - at < ticks(kBulkMemory);
  }
  // Counts what this stream's reader received in its receive steps (its own
  // frames and other streams'); true once that comes to bulk within a short
  // window. A connection that hands over a message or a record at a time
  // shows bulk only in the sum of several steps.
  bool noteReceived(size_t got, Duration window) {
    const int64_t now = Now().time_since_epoch().count();
    if (now - receivedSince_.load(std::memory_order_relaxed) > ticks(window)) {
      receivedSince_.store(now, std::memory_order_relaxed);
      received_.store(0, std::memory_order_relaxed);
    }
    return received_.fetch_add(got, std::memory_order_relaxed) + got >= kBulkBytes;
  }
  static constexpr Duration kBulkMemory = std::chrono::milliseconds(100);
  static constexpr size_t kBulkBytes = 256 * 1024;
  static int64_t ticks(Duration d) { return std::chrono::duration_cast<SteadyClock::duration>(d).count(); }
  net::IOResult readOperationWaiting(const operation& op, std::span<uint8_t> buf);
  // recvLock_ held (through lk): ends this call's loan, waiting for a copy
  // into it that is under way; the bytes the loan received (0 if none).
  size_t endLoanLocked(std::unique_lock<std::mutex>& lk, const void* owner);
  size_t unreadLocked() const { return recvBuf_.Len(); }
  static void asyncNotify(const Chan<char>& ch) { ch.TrySend(0); }
  // Waits for a token on ch, session shutdown or the deadline; false if the
  // deadline passed.
  bool waitNotify(const Chan<char>& ch, const std::atomic<int64_t>& deadline);

  const bool incoming_;
  uint32_t recvWindow_;  // recvLock_
  std::atomic<uint32_t> sendWindow_;
  const uint32_t id_;
  const std::shared_ptr<mux::Session> session_;

  streamState state_;  // stateLock_
  std::mutex stateLock_;
  bool remoteFIN_ = false;  // stateLock_

  // Received, unread bytes; holds no memory before the first data frame and
  // after Shrink.
  detail::byteBuffer recvBuf_;
  std::mutex recvLock_;

  // One control frame (window update, FIN) at a time.
  std::mutex controlHdrLock_;
  // One Write at a time, so that concurrent writers never interleave bytes.
  std::mutex sendLock_;

  // recvLock_: a wake-up not yet taken by a reader (like a channel of one
  // slot, so none is lost between a reader's check and its wait).
  bool recvToken_ = false;
  int recvWaiters_ = 0;  // recvLock_
  std::condition_variable recvCond_;
  Chan<char> sendNotifyCh_{1};
  Chan<char> establishCh_{1};
  // Nanoseconds of the steady clock; kNoDeadline for none.
  std::atomic<int64_t> readDeadline_;
  std::atomic<int64_t> writeDeadline_;

  Timer closeTimer_;  // stateLock_
  Timer openTimer_;

  // Installed once (compare-and-swap), never cleared; owned by the stream.
  std::atomic<boundedStream*> bounded_{nullptr};
  // recvLock_: window taken by a payload the receive loop is still reading
  // (outside recvLock_, so a reader never waits behind the network).
  uint32_t recvPending_ = 0;
  // recvLock_: the buffer a plain reader lends while it waits with nothing
  // buffered, so that the receive loop copies a payload once, into the
  // reader's own buffer, instead of into recvBuf_ and out again. Only a copy
  // of bytes the receive loop already holds goes into it (never a network
  // read, which could outlast the reader's deadline); while that copy runs
  // (busy) the reader does not return.
  struct readerLoan {
    const void* owner = nullptr;
    uint8_t* buf = nullptr;
    size_t cap = 0;
    size_t got = 0;
    bool busy = false;
  };
  readerLoan loan_;
  // The session's: this stream's reader waits for the receive side.
  std::atomic<bool> wantsReceive_{false};
  std::atomic<int64_t> bulkAt_{0};
  std::atomic<int64_t> receivedSince_{0};
  std::atomic<size_t> received_{0};
};

}  // namespace brm::mux
