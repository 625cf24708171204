// The one connection interface every layer stacks on, and its contract.
//
// Implementations: TCP and Unix sockets (SocketConn), TLS over any Conn
// (net::TLSConn), the WebSocket byte stream (WebSocketByteConn), multiplexer
// streams in plain and bounded mode (mux::Stream), a bounded stream under one
// context (mux::contextConn), TLS over a stream (mux::TLSConn), and above
// those the proxy's buffered browser connection (tunnelproxy::bufferedConn,
// which behaves as the Conn under it) and the native SSH stream
// (tunnelsession::nativeStream). One conformance suite
// (tests/testing/conn_conformance.h) holds every one of them to what
// follows; where the types differ, the difference is named here.
//
// Threads. One Read and one Write may run at the same time on two threads
// (a splice needs nothing more). Close, CloseWrite, the deadline setters and
// the address getters may be called from any thread at any time, also while
// a Read or Write is blocked. Two Reads, or two Writes, at the same time are
// outside the contract: some types serialise them, a socket may interleave
// their bytes.
//
// Buffers belong to the caller. No implementation keeps a pointer into the
// buffer of a Read or Write after the call has returned.
//
// Errors. Every error is a value; the ones the contract names are found with
// Is(), whatever text and wrapping the type adds:
//   ErrEOF                the peer ended its direction (FIN, close-notify,
//                         a normal WebSocket close). Sticky: every later Read
//                         returns it again.
//   ErrDeadlineExceeded   a deadline passed (also Timeout() is true). Texts:
//                         "read tcp ...: i/o timeout" for sockets, "i/o
//                         deadline reached" for streams.
//   ErrNetClosed          this side called Close: the one closed error of
//                         every type. Texts stay each type's own: "read tcp
//                         ...: use of closed network connection", "stream
//                         closed", "use of closed network connection".
// Anything else (a reset, a TLS alert, "session shutdown", the error of a
// context on the context-taking calls) is the type's own. After such an
// error the direction it came on is not expected to work again, unless the
// type says otherwise (a bounded stream's cancelled read leaves it usable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace brm::net {

struct Addr {
  std::string network;  // "tcp", "unix", "yamux", ...
  std::string address;  // "127.0.0.1:8080", a socket path, ...
  const std::string& String() const { return address; }
};

struct IOResult {
  size_t n = 0;
  Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to buf.size() bytes. Blocks until at least one byte has
  // arrived, the stream has ended, a read deadline has passed, or the call
  // fails; it never returns (0, no error) for a non-empty buffer.
  // Results:
  //   (n > 0, no error)  n bytes, in order.
  //   (0, error)         nothing was read; ErrEOF at the end of the stream.
  //   (n > 0, error)     rare, multiplexer streams (and TLS or the native
  //                      SSH stream over one) only: the n bytes are
  //                      valid and come before the failure (a window update
  //                      that failed after the bytes were taken; a bounded
  //                      read whose deadline or context ended as it took
  //                      them). Callers use the bytes first, as ReadFull and
  //                      ReadAll do. ErrEOF never comes with bytes.
  // A zero-length Read does not wait for data (TLS runs its handshake
  // first): it returns (0, no error), or the error a Read would report right
  // now (ErrEOF at the end).
  virtual IOResult Read(std::span<uint8_t> buf) = 0;

  // Writes all of buf: (buf.size(), no error), or an error with the count of
  // bytes handed on before it (never a short count without an error;
  // WebSocketByteConn sends each Write as one message and counts it whole or
  // not at all). A
  // returned error is final for the write direction except a deadline on
  // the types that say so below. An empty Write sends nothing the peer's
  // Read can see.
  virtual IOResult Write(std::span<const uint8_t> buf) = 0;

  // Writes the buffers one after another, exactly as one Write of their
  // concatenation would (results, counts, one WebSocket message); types
  // that can hand several buffers to the system at once (SocketConn on
  // POSIX) do so instead of joining them in a copy.
  virtual IOResult WriteGather(std::span<const std::span<const uint8_t>> bufs);

  // Ends this side's use of the connection. What it ends differs by type,
  // and is fixed per type:
  //
  // Full close (SocketConn, net::TLSConn over a socket, WebSocketByteConn):
  // both directions. A blocked Read or Write returns with the closed error
  // at once (WebSocketByteConn: a Write blocked in the network within the
  // close bound, 1 s); every later Read and Write fails with it. The peer
  // reads everything written before Close and then ErrEOF; input nobody read
  // is discarded without aborting the connection. net::TLSConn sends
  // close-notify first (not while a Write is in progress, whose record may
  // be cut) and then closes the Conn under it; reading afterwards is what
  // that Close left, so over a half-closing stream it goes on.
  // WebSocketByteConn sends a normal close frame (1000) and, when no Read is
  // in progress, waits up to 1 s for the peer's close frame.
  //
  // Half close (mux::Stream, mux::contextConn, mux::TLSConn): the protocol's
  // FIN, after close-notify for mux::TLSConn. Writing ends: a Write blocked
  // on the peer's window returns at once with the closed error ("stream
  // closed"), and so do later Writes. Reading goes on: a blocked Read is not woken by Close; it and
  // later Reads return the peer's data and then ErrEOF at the peer's FIN, or
  // fail on a reset, a deadline, or the session's end. The stream leaves its
  // session at the peer's FIN or when the session's close timer fires. To
  // stop reading as well, set a read deadline in the past (or, on bounded
  // streams, use ResetContext).
  //
  // Abort (tunnelsession::nativeStream): Close resets the stream (RST). Both
  // directions end at once: blocked and later calls return the closed
  // error; the peer's calls fail with "connection reset" and it may lose
  // what it had not read. CloseWrite is the orderly half close (FIN).
  //
  // Every type: Close returns once this side's closing step has been done
  // (the FIN or close frame queued and written, or the socket closed); its
  // error, if any, only reports that step. A second Close (and any later
  // one) does nothing more and returns at once: the closed error for
  // SocketConn, net::TLSConn, WebSocketByteConn and mux::TLSConn; no error
  // for mux::Stream, mux::contextConn and nativeStream, whose protocol says
  // so. Close is
  // still called once after CloseWrite, to release the connection.
  virtual Error Close() = 0;

  // Deadlines are points on the steady clock; std::nullopt removes one. A
  // deadline applies to the calls in progress and to later ones until it is
  // changed: moving it into the past wakes a blocked call at once, which
  // returns ErrDeadlineExceeded. SetDeadline sets both. Only SocketConn's
  // setters fail (after its Close, with the closed error); the layers that
  // hand their deadlines down to a socket pass that on.
  //
  // A passed deadline always fails a call that would have to wait. Beyond
  // that: a Write fails at once on every type but plain multiplexer streams,
  // which still send while the peer's window has room, as their protocol
  // does. A Read on a socket fails at once; the layers above return bytes
  // they already hold (TLS plaintext, a stream's buffer; a bounded stream
  // reports the deadline together with them) and fail once they would wait.
  //
  // What a timed-out call leaves behind:
  //   Read:  nothing is consumed. SocketConn, net::TLSConn, mux::Stream
  //          (plain and bounded), mux::contextConn and WebSocketByteConn
  //          over a transport that survives timeouts (see
  //          ReadsSurviveTimeouts: same buffer next) stay usable: clear or
  //          move the deadline and read on. mux::TLSConn resets its stream
  //          (an interrupted TLS call is never resumed); WebSocketByteConn
  //          over any other transport is failed: later Reads fail.
  //   Write: the count says what was handed on. SocketConn and plain
  //          mux::Stream stay usable (write the rest again). net::TLSConn's
  //          write direction is failed (a record may be cut), a bounded
  //          stream whose frame was queued but not written in time is reset,
  //          mux::TLSConn resets its stream, WebSocketByteConn is failed.
  virtual Error SetDeadline(Deadline t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return !e.ok() ? e : w;
  }
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;

  // Whether a Read that failed with ErrDeadlineExceeded (its read deadline
  // passed, or was moved into the past from another thread while it
  // waited) consumed nothing and left the read direction usable, so that
  // one thread can take a blocked read over from another: interrupt it with
  // a deadline in the past, clear the deadline, and read on. Every later
  // byte then arrives once and in order. True for SocketConn, for
  // net::TLSConn over a Conn that says so (once the handshake is done; a
  // timed-out handshake stays failed), and for WebSocketByteConn over such
  // a TLSConn or socket; false (the default) where nothing is promised.
  // WebSocketByteConn adds one rule: its interrupted read is kept pending
  // inside the protocol, so the next Read must be given the same buffer
  // (same pointer and size), which it fills as the pending read goes on; a
  // different buffer fails with ErrReadBufferChanged and changes nothing.
  // Until that next Read nothing writes into the buffer, and Close drops
  // the pending read without touching it.
  virtual bool ReadsSurviveTimeouts() const { return false; }

  // The two ends; fixed for the connection's life, also after Close.
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

// Optional capability: half close, the end of this side's writing only.
// Offered by SocketConn (shutdown), net::TLSConn (close-notify, then the
// CloseWrite of the Conn under it where that has one), mux::Stream and
// mux::contextConn (FIN: the same as their Close), mux::TLSConn
// (close-notify; the stream stays open), nativeStream (FIN) and bufferedConn
// (the Conn under it). Not offered by WebSocketByteConn.
// After CloseWrite the peer reads what was written and then ErrEOF; later
// Writes fail; reading goes on until the peer's end. Close is still needed
// to release the connection.
class CloseWriter {
 public:
  virtual ~CloseWriter() = default;
  virtual Error CloseWrite() = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Convenience wrappers over Conn for text and full reads.
inline IOResult WriteString(Conn& c, std::string_view s) {
  return c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline IOResult ReadSome(Conn& c, std::string& buf, size_t max) {
  buf.resize(max);
  IOResult r = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), max));
  buf.resize(r.n);
  return r;
}
// Reads exactly buf.size() bytes; ErrUnexpectedEOF if the stream ends early
// (ErrEOF if it ends before the first byte).
IOResult ReadFull(Conn& c, std::span<uint8_t> buf);
// Reads until ErrEOF (which is not reported as an error) or an error.
Result<std::string> ReadAll(Conn& c, size_t limit = SIZE_MAX);
// Half-closes c through CloseWriter; "close write: not supported by this
// connection" where c does not offer it.
Error CloseWrite(Conn& c);

}  // namespace brm::net
