// Asio's scheduler uses std::atomic_thread_fence, which GCC flags under
// -fsanitize=thread. Every use of a connection's io_context here happens
// under that connection's state lock, which orders it for the sanitizer.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "websocket/websocket.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "base/timer.h"
#include "net/addr.h"
#include "net/context_guard.h"
#include "net/socket.h"
#include "websocket/internal/conn_stream.h"

namespace brm::net {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

// Beast's closing handshake ends with a teardown of the next layer. Ours is
// WebSocketConn::Close closing the Conn, so Beast's does nothing.
void teardown(beast::role_type, ConnStream&, error_code& ec) { ec = {}; }

// Beast's dirty shutdown of the lowest layer (only after a cancellation,
// which nothing here requests).
void beast_close_socket(ConnStream& stream) { stream.conn().Close(); }

template <class TeardownHandler>
void async_teardown(beast::role_type, ConnStream& stream, TeardownHandler&& handler) {
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<TeardownHandler>(handler), error_code{}));
}

namespace {

const Error ErrMalformedURL = Error::New("websocket: malformed ws or wss URL");

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

// Codes an endpoint may put on the wire (1005, 1006 and 1015 only report
// what happened locally).
bool SendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Header fields Beast writes itself for the upgrade; a caller's copy would
// break the handshake.
bool HandshakeField(std::string_view canonical) {
  for (std::string_view f : {"Host", "Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                             "Sec-Websocket-Extensions"}) {
    if (canonical == f) return true;
  }
  return false;
}

}  // namespace

// ---- close errors --------------------------------------------------------

std::string CloseErrorText(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (std::string_view name = CloseCodeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

Error NewCloseError(int code, std::string reason, const Error& cause) {
  std::string text = CloseErrorText(code, reason);
  return Error::Typed(WebSocketCloseError{code, std::move(reason)}, std::move(text), cause);
}

// ---- WebSocketConn -------------------------------------------------------

// How one Beast stream serves a reader, writers and a closer at once, by
// Beast's rules for its asynchronous interface: at most one read, one write
// (message or ping) and one close operation outstanding, all of them run on
// one executor that one thread at a time drives.
//
// The executor is this connection's own io_context, which no thread of its
// own runs: whoever waits for an operation (a reader in ReadMessage, a
// writer in WriteMessage, Close) runs the ready handlers with the state lock
// `mu` held, so Beast's state is only ever touched under `mu`. The network
// calls Beast asks for go to the Driver, which queues them; a waiting thread
// takes one, performs the blocking Conn call with `mu` released (the buffer
// stays Beast's, untouched by Beast until the handler runs) and posts the
// completion. A reader performs the reads; writes are performed by a waiting
// writer or closer, or by the reader when no writer waits (a pong or the
// reply to the peer's close frame). Beast serialises frames itself: a pong
// due while a message is being written waits for the end of that message.
//
// Lock order: rd_mu, then wr_mu, then mu.
struct WebSocketConn::Impl final : ConnStream::Driver {
  using Stream = bws::stream<ConnStream, false>;
  using Handler = ConnStream::Handler;

  struct Op {
    bool done = false;
    error_code ec;
    size_t n = 0;
  };
  using OpPtr = std::shared_ptr<Op>;
  enum class Role { kReader, kWriter, kCloser };

  struct ReadReq {
    asio::mutable_buffer buf;
    Handler h;
  };
  struct WriteReq {
    std::vector<asio::const_buffer> bufs;
    Handler h;
  };

  Impl(ConnPtr c, bool is_client) : conn(c), work(asio::make_work_guard(ioc)), ws(c), client(is_client) {
    // One frame per message, written in 64 KiB pieces: fewer, larger TLS
    // records than Beast's 4 KiB fragments.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
    ws.read_message_max(0);
    ws.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
    resumable_reads = c->ReadsSurviveTimeouts();
  }
  ~Impl() override {
    if (!closed.exchange(true)) conn->Close();
  }

  // From here on every operation is asynchronous (the upgrade before it ran
  // synchronously on one thread).
  void Activate() { ws.next_layer().set_driver(this, ioc.get_executor()); }

  // ---- the Driver: called by Beast, mu held ----

  void StartRead(asio::mutable_buffer buf, Handler h) override {
    if (buf.size() == 0) return Complete(std::move(h), {}, 0);
    rd_req.emplace(ReadReq{buf, std::move(h)});
    cv.notify_all();
  }

  void StartWrite(std::vector<asio::const_buffer> bufs, Handler h) override {
    // After a close frame went out by other means (Close with a reader
    // blocked, CloseNow) Beast never writes again.
    if (close_sent.load()) {
      write_io_err = ErrCloseSent;
      ++write_failures;
      return Complete(std::move(h), asio::error::operation_aborted, 0);
    }
    size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (total == 0) return Complete(std::move(h), {}, 0);
    wr_req.emplace(WriteReq{std::move(bufs), std::move(h)});
    cv.notify_all();
  }

  void Complete(Handler h, error_code ec, size_t n) {
    asio::post(ioc, beast::bind_front_handler(std::move(h), ec, n));
  }

  // ---- driving ----

  // Runs handlers and performs the queued network calls until `op` is done
  // or `stop()` holds (checked between steps); `until` bounds the waiting.
  // mu is held on entry and on return.
  template <class Stop>
  void Drive(std::unique_lock<std::mutex>& l, const Op& op, Role role, Stop&& stop,
             Deadline until = std::nullopt) {
    const bool writer = role != Role::kReader;
    if (writer) ++writers_driving;
    for (;;) {
      if (ioc.poll() > 0) cv.notify_all();
      if (op.done || stop()) break;
      if (rd_req && !rd_busy && role != Role::kWriter) {
        PerformRead(l);
        continue;
      }
      if (wr_req && !wr_busy && (writer || writers_driving == 0)) {
        PerformWrite(l);
        continue;
      }
      if (!until) {
        cv.wait(l);
      } else if (cv.wait_until(l, *until) == std::cv_status::timeout) {
        if (ioc.poll() > 0) cv.notify_all();
        break;
      }
    }
    if (writer) --writers_driving;
    cv.notify_all();
  }
  void Drive(std::unique_lock<std::mutex>& l, const Op& op, Role role) {
    Drive(l, op, role, [] { return false; });
  }

  void PerformRead(std::unique_lock<std::mutex>& l) {
    ReadReq req = std::move(*rd_req);
    rd_req.reset();
    rd_busy = true;
    IOResult r;
    if (!pending_read_err.ok()) {
      r.err = std::move(pending_read_err);
      pending_read_err = {};
    } else {
      l.unlock();
      r = conn->Read({static_cast<uint8_t*>(req.buf.data()), req.buf.size()});
      l.lock();
    }
    rd_busy = false;
    if (r.n == 0 && read_resumable && r.err.Is(ErrDeadlineExceeded)) {
      // Beast never hears of it: its operation stays outstanding on this
      // very request, which the next read performs again.
      rd_req.emplace(std::move(req));
      interrupt_err = std::move(r.err);
      read_interrupted = true;
      cv.notify_all();
      return;
    }
    // Asio callers treat bytes that come with an error as lost; deliver them
    // now and the error with the next read.
    if (!r.err.ok() && r.n > 0) {
      pending_read_err = std::move(r.err);
      r.err = {};
    }
    error_code ec;
    if (!r.err.ok()) {
      read_io_err = r.err;
      ec = ConnStream::ToErrorCode(r.err);
    }
    Complete(std::move(req.h), ec, r.n);
    cv.notify_all();
  }

  void PerformWrite(std::unique_lock<std::mutex>& l) {
    WriteReq req = std::move(*wr_req);
    wr_req.reset();
    wr_busy = true;
    l.unlock();
    IOResult r;
    bool close_frame = false;
    // One gather write: a frame header and its payload go out together (the
    // TLS connection makes them one record) without being joined in a copy.
    // The span list is kept for the next frame (one write at a time uses it:
    // wr_busy) instead of being allocated for each.
    std::vector<std::span<const uint8_t>>& parts = wr_parts;
    parts.clear();
    size_t taken = 0;
    for (const auto& b : req.bufs) {
      if (taken >= ConnStream::kMaxWrite) break;
      size_t take = std::min(b.size(), ConnStream::kMaxWrite - taken);
      if (take == 0) continue;
      parts.emplace_back(static_cast<const uint8_t*>(b.data()), take);
      taken += take;
    }
    // Beast writes every control frame whole, with one call.
    close_frame = parts[0][0] == 0x88;
    r = conn->WriteGather(parts);
    l.lock();
    wr_busy = false;
    error_code ec;
    if (!r.err.ok()) {
      write_io_err = r.err;
      ++write_failures;
      ec = ConnStream::ToErrorCode(r.err);
    } else if (close_frame) {
      // Beast writes every control frame whole, with one call.
      close_frame_out = true;
    }
    Complete(std::move(req.h), ec, r.n);
    cv.notify_all();
  }

  // ---- writing ----

  // Why the connection can no longer be used (mu held).
  Error DeadErr() const {
    if (peer_closed || close_sent.load()) return ErrCloseSent;
    if (!failure.ok()) return failure;
    return ErrNetClosed;
  }

  // Starts one write operation with `start(handler)` and waits for it. One
  // at a time (wr_mu): Beast allows a single write outstanding.
  template <class Start>
  Error WriteOp(Start&& start) {
    std::lock_guard wl(wr_mu);
    std::unique_lock l(mu);
    if (!write_err.ok()) return write_err;
    if (close_sent.load() || !ws.is_open()) return DeadErr();
    const uint64_t failures_before = write_failures;
    auto op = std::make_shared<Op>();
    start([op](error_code ec, size_t n = 0) {
      op->ec = ec;
      op->n = n;
      op->done = true;
    });
    Drive(l, *op, Role::kWriter);
    if (!op->ec) return {};
    Error e;
    if (write_failures != failures_before && !write_io_err.ok())
      e = write_io_err;
    else if (op->ec == asio::error::operation_aborted)
      e = DeadErr();
    else
      e = Error::New(fmt::format("websocket: {}", op->ec.message()));
    write_err = e;
    if (failure.ok()) failure = e;
    return e;
  }

  Error WriteMsg(MessageType type, std::span<const uint8_t> data) {
    return WriteOp([&](auto done) {
      ws.binary(type == MessageType::kBinary);
      ws.async_write(asio::buffer(data.data(), data.size()), done);
    });
  }

  Error WritePing(std::string_view payload) {
    if (payload.size() > 125) return Error::New("websocket: control frame payload longer than 125 bytes");
    bws::ping_data pd;
    pd.assign(payload.data(), payload.size());
    return WriteOp([&](auto done) { ws.async_ping(pd, [done](error_code ec) mutable { done(ec); }); });
  }

  // ---- reading ----

  // The error of a failed read (mu held).
  Error FailRead(const error_code& ec, uint64_t write_failures_before) {
    const bws::close_reason& cr = ws.reason();
    Error e;
    if (ec == bws::error::closed || cr.code != bws::close_code::none) {
      int code = cr.code == bws::close_code::none ? kCloseNoStatusReceived : static_cast<int>(cr.code);
      peer_closed = true;
      e = NewCloseError(code, std::string(cr.reason.data(), cr.reason.size()));
    } else if (ec == bws::error::message_too_big) {
      e = ErrReadLimit;
    } else if (!read_io_err.ok()) {
      e = read_io_err.Is(ErrEOF)
              ? NewCloseError(kCloseAbnormalClosure, ErrUnexpectedEOF.Text(), ErrUnexpectedEOF)
              : read_io_err;
    } else if (write_failures != write_failures_before && !write_io_err.ok()) {
      e = write_io_err;  // a pong or close reply could not be sent
    } else if (ec == asio::error::operation_aborted) {
      e = DeadErr();
    } else {
      e = Error::New(fmt::format("websocket: {}", ec.message()));
    }
    if (failure.ok()) failure = e;
    return e;
  }

  // Starts one read operation with `start(handler)` and waits for it; after
  // it `finish()` looks at Beast's state (mu held). One at a time (rd_mu).
  //
  // With `resumable` (reads into the caller's `buf`) over a transport whose
  // reads survive time-outs, a transport read that times out with nothing
  // read ends this call but not Beast's operation: it stays outstanding,
  // with its transport request queued again, and the next call goes on with
  // it instead of starting another. Beast writes into the buffer it was
  // started with, so that call must bring the same one.
  template <class Start, class Finish>
  Error ReadOp(size_t limit, bool resumable, std::span<uint8_t> buf, Start&& start, Finish&& finish) {
    std::lock_guard rl(rd_mu);
    std::unique_lock l(mu);
    if (!read_err.ok()) return read_err;
    if (!ws.is_open()) return read_err = closed.load() && !peer_closed ? ErrNetClosed : DeadErr();
    OpPtr op = std::move(pending_op);
    uint64_t failures_before;
    if (op) {
      // After Close the interrupted read is dropped, its buffer untouched.
      if (closed.load()) return read_err = ErrNetClosed;
      if (!resumable || buf.data() != pending_buf.data() || buf.size() != pending_buf.size()) {
        pending_op = std::move(op);
        return ErrReadBufferChanged;
      }
      failures_before = pending_failures_before;
    } else {
      read_io_err = {};
      failures_before = write_failures;
      ws.read_message_max(limit);
      op = std::make_shared<Op>();
      start([op](error_code ec, size_t n) {
        op->ec = ec;
        op->n = n;
        op->done = true;
      });
    }
    read_resumable = resumable && resumable_reads;
    Drive(l, *op, Role::kReader, [this] { return read_interrupted; });
    read_resumable = false;
    if (read_interrupted) {
      read_interrupted = false;
      pending_op = std::move(op);
      pending_buf = buf;
      pending_failures_before = failures_before;
      return std::move(interrupt_err);
    }
    if (op->ec) return read_err = FailRead(op->ec, failures_before);
    finish(op->n);
    return {};
  }

  WebSocketMessage ReadMessage() {
    WebSocketMessage m;
    beast::flat_buffer buf;
    size_t limit = read_limit.load();
    // Not resumable: the message is gathered in a buffer of this call's.
    m.err = ReadOp(
        limit == 0 ? kDefaultMessageLimit : limit, false, {}, [&](auto done) { ws.async_read(buf, done); },
        [&](size_t) {
          m.type = ws.got_text() ? MessageType::kText : MessageType::kBinary;
          m.payload.assign(static_cast<const char*>(buf.data().data()), buf.size());
        });
    return m;
  }

  WebSocketReadResult ReadSome(std::span<uint8_t> b) {
    WebSocketReadResult r;
    if (b.empty()) return r;
    // Streamed in the caller's pieces: a message of any length needs no more
    // memory than the caller's buffer.
    r.err = ReadOp(
        read_limit.load(), true, b,
        [&](auto done) { ws.async_read_some(asio::buffer(b.data(), b.size()), done); },
        [&](size_t n) {
          r.n = n;
          r.type = ws.got_text() ? MessageType::kText : MessageType::kBinary;
          r.message_done = ws.is_message_done();
        });
    return r;
  }

  // ---- closing ----

  std::string CloseFrame(int code, std::string_view reason) const {
    std::string payload;
    payload.push_back(static_cast<char>((code >> 8) & 0xff));
    payload.push_back(static_cast<char>(code & 0xff));
    payload.append(reason);
    std::string frame;
    frame.push_back(static_cast<char>(0x88));  // FIN, opcode close
    if (client) {
      // Frames from a client are masked (RFC 6455 5.3).
      uint8_t key[4] = {0, 0, 0, 0};
      RAND_bytes(key, sizeof key);
      frame.push_back(static_cast<char>(0x80 | payload.size()));
      frame.append(reinterpret_cast<const char*>(key), 4);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    } else {
      frame.push_back(static_cast<char>(payload.size()));
    }
    frame += payload;
    return frame;
  }

  Error Close(int code, std::string_view reason, Duration timeout) {
    if (closed.exchange(true)) return ErrNetClosed;
    Error sent;
    if (!SendableCloseCode(code)) {
      sent = Error::New(fmt::format("websocket: invalid close code {}", code));
    } else if (reason.size() > 123) {
      sent = Error::New("websocket: close reason longer than 123 bytes");
    } else {
      TimePoint deadline = Now() + timeout;
      conn->SetWriteDeadline(deadline);
      // Another thread may move the Conn's deadlines while we wait (a
      // server clearing its hello deadline, say); closing the Conn shortly
      // after ours keeps the promised bound whatever happens to them.
      constexpr auto kSlack = std::chrono::milliseconds(20);
      Timer bound = AfterFuncAt(deadline + kSlack, [c = conn] { c->Close(); });
      std::unique_lock rl(rd_mu, std::try_to_lock);
      // A message being written ends first (or fails at the deadline).
      std::lock_guard wl(wr_mu);
      std::unique_lock l(mu);
      if (!close_sent.load() && ws.is_open()) {
        const uint64_t failures_before = write_failures;
        if (rl.owns_lock() && !pending_op) {
          // Nobody reads: Beast's full closing handshake, waiting (bounded)
          // for the peer's close frame so that it sees an orderly end.
          conn->SetReadDeadline(deadline);
          read_io_err = {};
          close_frame_out = false;
          auto op = std::make_shared<Op>();
          ws.async_close(bws::close_reason(static_cast<bws::close_code>(code), reason), [op](error_code ec) {
            op->ec = ec;
            op->done = true;
          });
          Drive(
              l, *op, Role::kCloser, [] { return false; }, deadline + kSlack);
          if (!close_frame_out && write_failures != failures_before) sent = write_io_err;
          close_sent.store(true);
        } else {
          // A reader is blocked in Beast's read, or its read was interrupted
          // and is still outstanding: either way that read owns Beast's read
          // side, and no one else performs its requests (they write into
          // the reader's buffer). Once no frame of Beast's is on its way out
          // (a pong, say), the close frame goes out directly and Beast
          // writes nothing more; the Conn's close then ends that read.
          Op never;
          Drive(
              l, never, Role::kWriter, [this] { return !wr_req && !wr_busy; }, deadline + kSlack);
          close_sent.store(true);
          std::string frame = CloseFrame(code, reason);
          l.unlock();
          sent = WriteString(*conn, frame).err;
          l.lock();
        }
      }
      close_sent.store(true);
      bound.Stop();
    }
    conn->Close();
    return sent;
  }

  Error CloseNow() {
    if (closed.exchange(true)) return ErrNetClosed;
    {
      std::lock_guard l(mu);
      close_sent.store(true);
    }
    return conn->Close();
  }

  // Declared in this order so that they go in reverse: queued requests and
  // Beast's stream (whose pending operations hold work on the executor)
  // before the io_context.
  ConnPtr conn;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Stream ws;
  const bool client;
  http::Header response_header;

  std::mutex rd_mu;  // one read operation at a time; guards read_err
  std::mutex wr_mu;  // one write operation at a time; guards write_err
  std::mutex mu;     // Beast's state, the io_context and everything below
  std::condition_variable cv;
  std::optional<ReadReq> rd_req;
  std::optional<WriteReq> wr_req;
  bool rd_busy = false;
  bool wr_busy = false;
  std::vector<std::span<const uint8_t>> wr_parts;  // PerformWrite's (at most kMaxWrite), while wr_busy
  int writers_driving = 0;
  bool resumable_reads = false;    // the Conn's reads survive time-outs; fixed
  bool read_resumable = false;     // the read being driven may be interrupted
  bool read_interrupted = false;   // PerformRead queued its request again
  Error interrupt_err;             // the time-out that interrupted it
  OpPtr pending_op;                // rd_mu and mu: the interrupted read operation
  std::span<uint8_t> pending_buf;  // and the buffer Beast writes into
  uint64_t pending_failures_before = 0;
  Error pending_read_err;
  Error read_io_err;   // of the last failed Conn read
  Error write_io_err;  // of the last failed Conn write
  uint64_t write_failures = 0;
  bool close_frame_out = false;
  std::atomic<size_t> read_limit{0};
  std::atomic<bool> close_sent{false};  // written under mu
  std::atomic<bool> closed{false};
  Error read_err;
  Error write_err;
  Error failure;
  bool peer_closed = false;
};

WebSocketConn::WebSocketConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConn::~WebSocketConn() = default;

Error WebSocketConn::WriteText(std::string_view text) {
  return impl_->WriteMsg(MessageType::kText, std::span<const uint8_t>(
                                                 reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
Error WebSocketConn::WriteBinary(std::span<const uint8_t> data) {
  return impl_->WriteMsg(MessageType::kBinary, data);
}
Error WebSocketConn::WriteMessage(MessageType type, std::span<const uint8_t> data) {
  return impl_->WriteMsg(type, data);
}
Error WebSocketConn::WritePing(std::string_view payload) { return impl_->WritePing(payload); }
void WebSocketConn::SetReadLimit(size_t limit) { impl_->read_limit.store(limit); }
WebSocketMessage WebSocketConn::ReadMessage() { return impl_->ReadMessage(); }
WebSocketReadResult WebSocketConn::ReadSome(std::span<uint8_t> buf) { return impl_->ReadSome(buf); }
Error WebSocketConn::Close(int code, std::string_view reason, Duration timeout) {
  return impl_->Close(code, reason, timeout);
}
Error WebSocketConn::CloseNow() { return impl_->CloseNow(); }
Error WebSocketConn::SetReadDeadline(Deadline t) { return impl_->conn->SetReadDeadline(t); }
bool WebSocketConn::ReadsSurviveTimeouts() const { return impl_->resumable_reads; }
Error WebSocketConn::SetWriteDeadline(Deadline t) { return impl_->conn->SetWriteDeadline(t); }
Addr WebSocketConn::LocalAddr() const { return impl_->conn->LocalAddr(); }
Addr WebSocketConn::RemoteAddr() const { return impl_->conn->RemoteAddr(); }
const ConnPtr& WebSocketConn::NetConn() const { return impl_->conn; }
const http::Header& WebSocketConn::ResponseHeader() const { return impl_->response_header; }

// ---- client --------------------------------------------------------------

namespace {

Error HandshakeRefused(int status, std::string body) {
  if (body.size() > 1024) body.resize(1024);
  std::string text = fmt::format("websocket: bad handshake (status {})", status);
  std::string shown = Trim(body);
  if (!shown.empty() && shown.size() <= 256) text += ": " + Quote(shown);
  return Error::Typed(WebSocketHandshakeError{status, std::move(body)}, std::move(text));
}

}  // namespace

Result<WebSocketConnPtr> DialWebSocket(const Context& ctx, std::string_view url_text,
                                       const WebSocketDialOptions& opts) {
  auto parsed = ParseURL(url_text);
  if (!parsed.ok()) return parsed.err();
  const URL& u = *parsed;
  bool secure;
  if (u.scheme == "wss") {
    secure = true;
  } else if (u.scheme == "ws") {
    secure = false;
  } else {
    return ErrMalformedURL;
  }
  if (u.Hostname().empty() || u.has_user) return ErrMalformedURL;
  for (const auto& [name, values] : opts.header) {
    if (HandshakeField(name))
      return Error::New(fmt::format("websocket: duplicate header not allowed: {}", name));
  }
  std::string port = u.Port().empty() ? (secure ? "443" : "80") : u.Port();
  std::string address = JoinHostPort(u.Hostname(), port);

  Context dctx = ctx;
  CancelFunc cancel;
  if (opts.handshake_timeout > Duration::zero()) {
    auto w = WithTimeout(ctx, opts.handshake_timeout);
    dctx = w.ctx;
    cancel = w.cancel;
  }
  struct CancelGuard {
    CancelFunc& f;
    ~CancelGuard() {
      if (f) f();
    }
  } cancel_guard{cancel};
  auto fail = [&](const Error& e) -> Error { return !dctx.Err().ok() ? dctx.Err() : e; };

  auto raw = opts.dial ? opts.dial(dctx, address) : DialTCP(dctx, address);
  if (!raw.ok()) return fail(raw.err());
  ConnPtr conn = *raw;
  if (secure) {
    TLSConfig cfg = opts.tls.Clone();
    if (cfg.server_name.empty()) cfg.server_name = u.Hostname();
    auto tls = TLSConn::Client(conn, cfg);
    if (Error e = tls->Handshake(dctx); !e.ok()) {
      tls->Close();
      return fail(e);
    }
    conn = tls;
  }

  auto impl = std::make_unique<WebSocketConn::Impl>(conn, true);
  ContextGuard watch(dctx, *conn);
  http::Header extra = opts.header;
  impl->ws.set_option(bws::stream_base::decorator([extra](bws::request_type& req) {
    req.set(bhttp::field::user_agent, std::string(http::kDefaultUserAgent));
    for (const auto& [name, values] : extra) {
      req.erase(name);
      for (const auto& v : values) req.insert(name, v);
    }
  }));
  bws::response_type res;
  error_code ec;
  impl->ws.handshake(res, u.host, u.RequestURI(), ec);
  if (watch.Release() || !dctx.Err().ok()) {
    conn->Close();
    return !dctx.Err().ok() ? dctx.Err() : context::Canceled;
  }
  if (ec) {
    conn->Close();
    if (ec == bws::error::upgrade_declined)
      return HandshakeRefused(static_cast<int>(res.result_int()), res.body());
    if (const Error& re = impl->ws.next_layer().ReadErr(); !re.ok())
      return Error::Wrap("websocket: handshake", re);
    if (const Error& we = impl->ws.next_layer().WriteErr(); !we.ok())
      return Error::Wrap("websocket: handshake", we);
    return Error::New(fmt::format("websocket: {}", ec.message()));
  }
  for (const auto& f : res) impl->response_header.Add(f.name_string(), std::string(f.value()));
  impl->Activate();
  return std::make_shared<WebSocketConn>(std::move(impl));
}

// ---- server --------------------------------------------------------------

namespace {

Error WriteHTTPAnswer(ConnStream& stream, int status, const std::string& body, const http::Header& header) {
  bhttp::response<bhttp::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  for (const auto& [name, values] : header) {
    for (const auto& v : values) res.insert(name, v);
  }
  if (!body.empty() && res.find(bhttp::field::content_type) == res.end())
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = body;
  res.prepare_payload();
  error_code ec;
  bhttp::write(stream, res, ec);
  if (ec)
    return !stream.WriteErr().ok() ? stream.WriteErr()
                                   : Error::New(fmt::format("websocket: {}", ec.message()));
  return {};
}

}  // namespace

Result<WebSocketConnPtr> AcceptWebSocket(const Context& ctx, ConnPtr conn,
                                         const WebSocketAcceptOptions& opts) {
  if (auto tls = std::dynamic_pointer_cast<TLSConn>(conn)) {
    if (Error e = tls->Handshake(ctx); !e.ok()) {
      conn->Close();
      return e;
    }
  }
  auto impl = std::make_unique<WebSocketConn::Impl>(conn, false);
  ConnStream& stream = impl->ws.next_layer();
  ContextGuard watch(ctx, *conn);
  auto finish = [&](const Error& e) -> Error {
    bool fired = watch.Release();
    conn->Close();
    return fired || !ctx.Err().ok() ? (!ctx.Err().ok() ? ctx.Err() : context::Canceled) : e;
  };
  auto bad_request = [&](std::string why) -> Error {
    WriteHTTPAnswer(stream, 400, why, {});
    return finish(Error::New(std::move(why)));
  };

  beast::flat_buffer buf;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(opts.header_limit));
  error_code ec;
  bhttp::read(stream, buf, parser, ec);
  if (ec) {
    if (const Error& re = stream.ReadErr(); !re.ok())
      return finish(Error::Wrap("websocket: reading the upgrade request", re));
    return bad_request(fmt::format("websocket: bad upgrade request: {}", ec.message()));
  }
  // A client waits for 101 before it sends frames.
  if (buf.size() > 0) return bad_request("websocket: data after the upgrade request");
  auto& req = parser.get();
  if (!bws::is_upgrade(req)) return bad_request("websocket: not a websocket handshake");

  WebSocketRequest wr;
  wr.method = std::string(req.method_string());
  wr.target = std::string(req.target());
  auto target = ParseRequestURI(wr.target);
  if (!target.ok()) return bad_request("websocket: bad request target");
  wr.url = *target;
  wr.host = std::string(req[bhttp::field::host]);
  for (const auto& f : req) wr.header.Add(f.name_string(), std::string(f.value()));
  if (auto tls = std::dynamic_pointer_cast<TLSConn>(conn))
    wr.peer_certificates = tls->State().peer_certificates;
  wr.remote_addr = conn->RemoteAddr();

  if (opts.check) {
    if (std::optional<WebSocketRefusal> refusal = opts.check(wr)) {
      WriteHTTPAnswer(stream, refusal->status, refusal->body, refusal->header);
      return finish(Error::Typed(WebSocketHandshakeError{refusal->status, refusal->body},
                                 fmt::format("websocket: upgrade refused (status {})", refusal->status)));
    }
  }
  impl->ws.accept(req, ec);
  if (ec) {
    if (const Error& we = stream.WriteErr(); !we.ok()) return finish(Error::Wrap("websocket: accept", we));
    return finish(Error::New(fmt::format("websocket: {}", ec.message())));
  }
  if (watch.Release()) {
    conn->Close();
    return !ctx.Err().ok() ? ctx.Err() : context::Canceled;
  }
  impl->Activate();
  return std::make_shared<WebSocketConn>(std::move(impl));
}

// ---- byte stream ---------------------------------------------------------

WebSocketByteConn::WebSocketByteConn(WebSocketConnPtr ws) : ws_(std::move(ws)) { ws_->SetReadLimit(0); }

IOResult WebSocketByteConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  {
    std::lock_guard l(mu_);
    if (!err_.ok()) return {0, err_};
  }
  for (;;) {
    WebSocketReadResult r = ws_->ReadSome(buf);
    Error e = r.err;
    if (e.ok() && r.type == MessageType::kText) {
      e = ErrTextInByteStream;
      r.n = 0;
    }
    if (!e.ok()) {
      // Neither leaves a mark on the WebSocket, which goes on with the
      // interrupted read when it is given its buffer.
      if (r.n == 0 && ws_->ReadsSurviveTimeouts() &&
          (e.Is(ErrDeadlineExceeded) || e.Is(ErrReadBufferChanged)))
        return {0, e};
      if (const auto* ce = e.As<WebSocketCloseError>();
          ce && (ce->code == kCloseNormalClosure || ce->code == kCloseNoStatusReceived))
        e = ErrEOF;
      std::lock_guard l(mu_);
      err_ = e;
      return {r.n, e};
    }
    // Empty messages carry nothing for the stream.
    if (r.n > 0) return {r.n, {}};
  }
}

IOResult WebSocketByteConn::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) return {0, ErrNetClosed};
  if (Error e = ws_->WriteBinary(buf); !e.ok()) return {0, closed_.load() ? ErrNetClosed : e};
  return {buf.size(), {}};
}

Error WebSocketByteConn::Close() {
  if (closed_.exchange(true)) return ErrNetClosed;
  return ws_->Close(kCloseNormalClosure);
}
Error WebSocketByteConn::SetReadDeadline(Deadline t) { return ws_->SetReadDeadline(t); }
Error WebSocketByteConn::SetWriteDeadline(Deadline t) { return ws_->SetWriteDeadline(t); }
Addr WebSocketByteConn::LocalAddr() const { return ws_->LocalAddr(); }
Addr WebSocketByteConn::RemoteAddr() const { return ws_->RemoteAddr(); }

}  // namespace brm::net
