// A yamux session: many ordered byte streams over one reliable connection.
//
// The session owns three tasks: the receive loop (the only reader of the
// connection), the send loop and, if enabled, the keep-alive pinger.
// Plain streams' frames are copied into one write queue in call order; a
// writer that finds no write in progress writes the queue itself (its own
// frame and whatever joined it), and hands what arrives meanwhile on to the
// send loop, which goes on writing while frames keep coming. Frames of
// readers and of the receive loop (window updates, replies) only join the
// queue: they never write other streams' data. Bounded streams' frames and
// the session's own control frames go through the send loop's record queue,
// written in order, after the write queue. Every connection write runs
// under the session's write watchdog.
// It runs until Close, a connection or framing error, a protocol-error
// go-away from the peer or a failed keep-alive; it never reopens. Close must
// be called (or the connection must fail) for its tasks to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/timer.h"
#include "mux/bounded_stream.h"
#include "mux/config.h"
#include "mux/errors.h"
#include "mux/header.h"
#include "mux/stream_map_mutex.h"
#include "net/conn.h"

namespace brm::mux {

class Stream;
using StreamPtr = std::shared_ptr<Stream>;
// The implementation of a stream (mux/stream_core.h).
class streamCore;
using streamCorePtr = std::shared_ptr<streamCore>;
class Session;
using SessionPtr = std::shared_ptr<Session>;

// A new session in the client role (odd stream IDs from 1); a null config
// means DefaultConfig(). The error of VerifyConfig if the config is invalid.
Result<SessionPtr> Client(net::ConnPtr conn, std::shared_ptr<Config> config = nullptr);
// The same session in the server role (even stream IDs from 2).
Result<SessionPtr> Server(net::ConnPtr conn, std::shared_ptr<Config> config = nullptr);

namespace detail {
// Buffered reader over the session's connection. The buffer holds several
// small frames, so one network read serves many; a large read that finds it
// empty bypasses it, so big payloads are not copied twice.
class recvReader {
 public:
  static constexpr size_t kSize = 128 * 1024;
  static constexpr size_t kDirect = 32 * 1024;
  explicit recvReader(net::Conn& conn) : conn_(conn), buf_(kSize) {}
  // Called before every read that may wait for the network.
  void OnBlock(std::function<void()> fn) { onBlock_ = std::move(fn); }
  net::IOResult Read(std::span<uint8_t> out);
  // Exactly out.size() bytes, or the error that stopped it.
  net::IOResult ReadFull(std::span<uint8_t> out);
  // Reads and drops exactly n bytes.
  net::IOResult Discard(size_t n);
  // Bytes already read from the connection and not yet taken.
  size_t Buffered() const { return w_ - r_; }
  // Takes up to out.size() of the buffered bytes; never reads the network.
  size_t TakeBuffered(std::span<uint8_t> out);
  // With nothing buffered: one connection read into the whole buffer.
  net::IOResult Fill();
  // Bytes ever read from the connection.
  uint64_t Total() const { return total_; }

 private:
  net::IOResult fill(std::span<uint8_t> into);
  net::Conn& conn_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
  uint64_t total_ = 0;
  std::function<void()> onBlock_;
};

// One queued frame.
struct sendReady {
  std::optional<Header> hdr;
  std::mutex mu;  // guards body/ownedBody against the caller giving up
  const uint8_t* body = nullptr;
  size_t bodyLen = 0;
  std::vector<uint8_t> ownedBody;
  // ownedBody starts with the header (bounded frames).
  bool framed = false;
  std::optional<Chan<Error>> result;
  // The bounded call that queued the frame; such frames are written one at
  // a time, and not at all once their call has given up.
  std::shared_ptr<const operation> op;
  // Keeps the stream the operation points to alive while the frame waits.
  std::shared_ptr<const void> owner;
};
using sendReadyPtr = std::shared_ptr<sendReady>;

// The bytes of the write queue. It grows without zero-filling, and writers
// copy their frames into parts they reserved, outside the queue's lock.
class queueBuffer {
 public:
  size_t Len() const { return len_; }
  bool Empty() const { return len_ == 0; }
  std::span<const uint8_t> Bytes() const { return {data_.get(), len_}; }
  bool Fits(size_t n) const { return cap_ - len_ >= n; }
  // Room for at least n more bytes; moves the content.
  void Grow(size_t n);
  // Reserves the next n bytes; the caller fills them.
  uint8_t* Append(size_t n) {
    uint8_t* at = data_.get() + len_;
    len_ += n;
    return at;
  }
  void Clear() { len_ = 0; }
  void Swap(queueBuffer& o) {
    std::swap(data_, o.data_);
    std::swap(len_, o.len_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t len_ = 0, cap_ = 0;
};
}  // namespace detail

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();

  Result<StreamPtr> OpenStream();
  Result<net::ConnPtr> Open();
  Result<StreamPtr> AcceptStream();
  Result<net::ConnPtr> Accept();
  // Also gives up with the context's error when ctx ends first.
  Result<StreamPtr> AcceptStreamWithContext(const Context& ctx);
  // Bounded open and accept: the stream is in bounded mode from the start.
  // The open does not wait for the peer's ACK; an open the peer never
  // acknowledges resets only that stream.
  Result<StreamPtr> OpenStreamContext(const Context& ctx);
  Result<StreamPtr> AcceptStreamContext(const Context& ctx);

  // Shuts the session down; always returns no error. Frames that returned
  // writes left queued are written first (within ConnectionWriteTimeout).
  Error Close();
  bool IsClosed() const { return shutdownCh_.IsClosed(); }
  Signal CloseChan() const { return shutdownCh_; }
  int NumStreams();
  // Tells the peer to open no more streams; incoming SYNs are refused after it.
  Error GoAway();
  // The round-trip time of one ping.
  Result<Duration> Ping();

  net::Addr Addr() const { return LocalAddr(); }
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;

  // The first error that ended the session (empty while it runs).
  Error ShutdownErr();

 private:
  // The stream, its bounded operations and TLS over a stream send and
  // bookkeep through the session.
  friend class streamCore;
  friend struct operation;
  friend class TLSConn;
  friend class tlsTransport;
  friend Result<SessionPtr> newSession(net::ConnPtr conn, std::shared_ptr<Config> config, bool client);
  friend class streamMapMutex;
  friend struct SessionTestAccess;

  // Queues a frame and waits until it is written; the body is copied if the
  // wait ends before the send loop took it.
  Error waitForSendErr(const Header& hdr, std::span<const uint8_t> body);
  // Puts a plain stream's frame on the write queue. A data frame waits while
  // the queue is full, until `deadline` (ErrTimeout). With mayFlush the
  // caller writes the queue itself when no write is in progress; waitWritten
  // returns only once the frame is out (or the session failed).
  struct queueOptions {
    bool data = false;
    bool mayFlush = false;
    bool waitWritten = false;
    Deadline deadline;
  };
  Error queueFrame(const Header& hdr, std::span<const uint8_t> body, const queueOptions& opts);
  // Queues a header-only frame without waiting for the write.
  Error sendNoWait(const Header& hdr);
  Error enqueue(const detail::sendReadyPtr& rec);
  void closeStream(uint32_t id);
  void establishStream(uint32_t id);
  void exitErr(const Error& err);
  // Hands a retired bounded stream over for removal from the stream table;
  // never waits for the table's lock.
  void retireBounded(const streamCorePtr& stream);
  // Outgoing opens whose ACK has not arrived (slots of the in-flight limit).
  size_t inflightForTest();
  const Config& config() const { return *config_; }
  Logger& logger() { return *logger_; }
  const Signal& shutdownCh() const { return shutdownCh_; }
  // Cancelled when the session shuts down, for callbacks (AfterFunc) that
  // must run then without a task waiting for it.
  const Context& shutdownContext() const { return shutdownCtx_; }

  Session(net::ConnPtr conn, std::shared_ptr<Config> config, bool client);
  void start();

  void recvLoop();
  // The receive loop when readers may receive on their own threads.
  Error recvLoopShared();
  Error recvOne(Header& hdr);

  // ---- Receiving on the reader's thread ----
  // A wake-up from one CPU to another costs tens of microseconds on some
  // machines, and handing every frame from the receive loop to the stream's
  // reader pays it once per small answer. So a reader with nothing to read
  // may do the session's receiving itself: it reads the connection, hands
  // other streams their frames, and keeps its own without a hand-off. One
  // thread at a time receives (the holder of the receive side); the receive
  // loop is the holder whenever no reader is. To hand the receive side from
  // the loop to a reader, the loop's wait for the network is cut short by
  // moving the connection's read deadline into the past, which needs a
  // connection whose reads survive that (net::Conn::ReadsSurviveTimeouts).
  // A reader that gives the receive side up quietly leaves it free for a
  // short grace: a request/answer stream's next read comes within it, and
  // the loop need not be woken in between. Whatever else waits for a frame
  // (a window, an accept, a ping) takes the loop out of its grace.
  enum class received { notHolder, frames, idle };
  // Called by a reader of `s` whose stream has nothing to read, before it
  // sleeps. notHolder: another thread receives (the reader waits as usual;
  // the receive side may be handed to it later, with a wake-up); frames: it
  // received what the connection had (the caller looks at its stream
  // again); idle: it received nothing within a short slice or saw bulk
  // traffic, and should wait as usual for the rest of this call.
  received receiveOnCaller(streamCore& s, Deadline until);
  // The reader's call ends: it no longer waits for the receive side.
  void leaveReceive(streamCore& s);
  // Someone waits for a frame that is not stream data: the loop receives now.
  void wantReceiver();
  // For the length of a wait for a window update or a ping reply: the
  // receive side is not left idle in a grace meanwhile.
  struct frameWait {
    explicit frameWait(Session& s, bool counts = true) : s_(s), counts_(counts) {
      if (!counts_) return;
      s_.frameWaiters_.fetch_add(1);
      s_.wantReceiver();
    }
    ~frameWait() {
      if (counts_) s_.frameWaiters_.fetch_sub(1);
    }
    frameWait(const frameWait&) = delete;
    frameWait& operator=(const frameWait&) = delete;

   private:
    Session& s_;
    const bool counts_;
  };
  enum class stepEnd { frames, timeout, yielded };
  // One receive: a connection read (bounded by `until`) into the empty
  // buffer, then every frame that starts in what it got. Holder only.
  Error receiveStep(Deadline until, stepEnd* how, size_t* got);
  // Gives the receive side up (leadMu_ held): to a waiting reader if there
  // is one, which is returned to be woken.
  streamCorePtr releaseReceiveLocked(bool grace);
  // The entry of `s` in wantReceive_ (leadMu_ held), or end().
  std::vector<streamCorePtr>::iterator wantedLocked(const streamCore& s);
  Error handleStreamMessage(const Header& hdr);
  // Readers of streams that got data are woken once the receive loop has
  // taken in what the connection had, not once per frame.
  void wakeReaderLater(const streamCorePtr& stream);
  void wakeReaders();
  Error incomingStream(uint32_t id);
  Error handlePing(const Header& hdr);
  void queuePingReply(uint32_t pingID);
  void sendPingReplies();
  Error handleGoAway(const Header& hdr);
  void sendLoop();
  Error sendBatch(detail::sendReadyPtr first, std::vector<uint8_t>& buf, detail::sendReadyPtr* bounded);
  Error sendBoundedReady(const detail::sendReadyPtr& rec, std::vector<uint8_t>& buf);
  // Tells the writers of the records just written how their writes went.
  void postResults();
  // Writes the write queue, holding the flusher's claim and connWriteMu_,
  // until it is empty or the bytes up to `until` are out; the write's error
  // (the queue has failed then), or the queue's.
  Error drainQueue(uint64_t until);
  // Writes one frame from the caller's buffer, holding the flusher's claim
  // (with the queue empty) and connWriteMu_; its bytes were counted as taken.
  Error writeDirect(const Header& hdr, std::span<const uint8_t> body);
  // After the claim holder's write `w`, with queueMu_ held in `lk`: a
  // failure fails the queue (and leaves `lk` unlocked) and is returned;
  // otherwise every byte taken so far counts as written.
  Error claimedWriteDone(std::unique_lock<std::mutex>& lk, const net::IOResult& w);
  // Gives the flusher's claim back once the queue is empty; a caller hands
  // a non-empty queue on to the send loop instead. False (send loop only):
  // more to write first.
  bool releaseClaim(bool caller);
  // Takes the flusher's claim for the send loop, waiting for a writer that
  // holds it to hand it over; false once the session is shutting down.
  bool claimForSendLoop();
  // Waits (within the write limit) until what the write queue holds now
  // has been written.
  void drainBeforeClose();
  // Waits, letting go of the lock, until no writer copies into queue_.
  void waitCopiesLocked(std::unique_lock<std::mutex>& lk);
  // Fails the write queue for good and wakes everyone waiting on it.
  void failQueue(const Error& err);
  void keepalive();
  Header goAway(uint32_t reason);
  void queueGoAwayProtoErr();
  void pruneRetiredLocked();
  // Writes a frame (its tail possibly apart, uncopied) under the write
  // watchdog; a short write is an error.
  net::IOResult watchedWrite(std::span<const uint8_t> frame, std::span<const uint8_t> rest = {});
  void logWriteError(const Error& err, bool inHeader);
  void armWriteWatchdog();
  void writeWatchdogFired();

  std::atomic<uint32_t> remoteGoAway_{0};
  std::atomic<uint32_t> localGoAway_{0};
  std::atomic<uint32_t> nextStreamID_;
  std::shared_ptr<Config> config_;
  std::shared_ptr<Logger> logger_;
  net::ConnPtr conn_;
  detail::recvReader bufRead_;

  // Receiving on the reader's thread (see above).
  const bool shareReceive_;
  static constexpr Duration kReceiveGrace = std::chrono::milliseconds(1);
  static constexpr Duration kReceiveSlice = std::chrono::milliseconds(2);
  static constexpr Duration kLoopLooks = std::chrono::milliseconds(4);
  // Bulk is 256 KiB taken by one stream's reader within this window (tests
  // lengthen it, so that a slow machine still shows bulk).
  Duration bulkWindow_ = std::chrono::milliseconds(2);
  std::mutex leadMu_;
  std::condition_variable loopCv_;           // the receive loop waits for the receive side
  bool receiving_ = false;                   // leadMu_: someone holds the receive side
  bool loopReceives_ = false;                // leadMu_: ... and it is the receive loop
  const streamCore* holder_ = nullptr;       // leadMu_: ... or this reader (or it is reserved for it)
  bool holderActive_ = false;                // leadMu_: holder_ receives now (not only reserved)
  bool inFill_ = false;                      // leadMu_: the holder waits in a connection read
  bool interrupted_ = false;                 // leadMu_: that read's deadline was moved into the past
  std::vector<streamCorePtr> wantReceive_;   // leadMu_: readers waiting for the receive side
  std::optional<TimePoint> graceUntil_;      // leadMu_
  Error receiveErr_;                         // leadMu_: a reader's receive failed the session
  bool receiveEnded_ = false;                // leadMu_
  std::atomic<int> frameWaiters_{0};         // see frameWait
  std::atomic<uint64_t> readerReceives_{0};  // receive steps readers did (for tests)
  Deadline connDeadline_;                    // holder's: the read deadline set on conn_
  bool connDeadlinePast_ = false;            // holder's: an interrupt moved it into the past

  std::vector<streamCorePtr> readersToWake_;  // the receive loop's

  std::mutex pingLock_;
  std::unordered_map<uint32_t, Signal> pings_;
  uint32_t pingID_ = 0;

  // Ping replies that found the send queue full, sent by one worker task.
  std::mutex pingReplyMu_;
  std::deque<uint32_t> pingReplies_;  // pingReplyMu_
  bool pingReplyWorker_ = false;      // pingReplyMu_
  bool pingRepliesDropped_ = false;   // pingReplyMu_: logged since the worker started

  streamMapMutex streamLock_;
  std::unordered_map<uint32_t, streamCorePtr> streams_;
  std::unordered_set<uint32_t> inflight_;

  // Retired streams waiting to leave the table (filled by bounded streams).
  std::atomic<bool> retireRequested_{false};
  std::mutex retireMu_;
  std::vector<streamCorePtr> retireQueue_;

  Chan<char> synCh_;
  Chan<streamCorePtr> acceptCh_;
  Chan<detail::sendReadyPtr> sendCh_;
  std::mutex boundedSendMu_;
  bool boundedSendClosed_ = false;
  // The watchdog of bounded writes: one timer for the whole session, armed
  // while a write is in progress and re-armed from its own callback, so that
  // a frame costs no timer of its own. writeStarted_ is when the write in
  // progress started (steady-clock ticks), 0 between writes.
  std::atomic<int64_t> writeStarted_{0};
  std::atomic<bool> watchdogFired_{false};
  // One frame (or batch) goes to the connection at a time: the holder of the
  // flusher's claim writes.
  std::mutex connWriteMu_;

  // The write queue of plain frames (see the top of this file).
  enum class flusher { none, caller, sendLoop };
  static constexpr size_t kQueueLimit = 1024 * 1024;
  // Data frames from this size on skip the queue when it is idle.
  static constexpr size_t kDirectWrite = 16 * 1024;
  std::mutex queueMu_;
  std::condition_variable queueRoom_;     // data frames waiting for room
  std::condition_variable queueWritten_;  // callers waiting for their frame to be out
  std::condition_variable queueClaim_;    // the send loop waiting for a caller to hand over
  detail::queueBuffer queue_;             // queueMu_; see copiers_
  detail::queueBuffer queueOut_;          // the bytes being written; the claim's holder
  // queueMu_: writers copying into parts of queue_ they reserved; queue_ is
  // neither moved nor taken while any does.
  int copiers_ = 0;
  uint64_t queueTaken_ = 0;                   // queueMu_: bytes ever taken off the queue to be written
  uint64_t queueDone_ = 0;                    // queueMu_: bytes ever written
  flusher flusher_ = flusher::none;           // queueMu_
  bool sendLoopWants_ = false;                // queueMu_: the send loop has records to write
  int roomWaiters_ = 0, writtenWaiters_ = 0;  // queueMu_
  Error queueErr_;                            // queueMu_: the session's writes have ended
  // Wakes the send loop to take over the write queue.
  Chan<char> kickCh_{1};
  std::atomic<bool> watchdogArmed_{false};
  std::mutex watchdogMu_;
  Timer watchdog_;  // watchdogMu_

  Signal recvDoneCh_;
  Signal sendDoneCh_;
  std::atomic<bool> shutdown_{false};
  Error shutdownErr_;
  Signal shutdownCh_;
  Context shutdownCtx_;
  CancelFunc cancelShutdownCtx_;
  std::mutex shutdownLock_;
  std::mutex shutdownErrLock_;
  // Result of the protocol-error go-away queued by the receive loop.
  std::optional<Chan<Error>> finalFrame_;
  // The send loop's records written since it last posted their results.
  struct batchPart {
    detail::sendReadyPtr rec;
    size_t hdrEnd, end;
    Error result;
  };
  std::vector<batchPart> batch_;
};

}  // namespace brm::mux
