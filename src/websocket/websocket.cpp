// Asio's executor code, compiled in for the idle io_context, uses
// std::atomic_thread_fence, which GCC flags under -fsanitize=thread; it never
// runs here (the io_context never runs).
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "websocket/websocket.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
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

namespace {

asio::io_context& IdleContext() {
  // Never run and never destroyed: timers of streams that outlive static
  // destruction must still find it.
  static auto* io = new asio::io_context();
  return *io;
}

error_code ToErrorCode(const Error& e) {
  if (e.Is(ErrEOF)) return asio::error::eof;
  if (e.Timeout()) return asio::error::timed_out;
  return asio::error::connection_aborted;
}

// The Conn error behind the last failed write of this thread inside a
// WebSocketConn operation (the gate records it; each operation clears it).
thread_local Error tl_write_err;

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

struct OwnerScope {
  explicit OwnerScope(std::atomic<std::thread::id>& o) : owner(o) { owner.store(std::this_thread::get_id()); }
  ~OwnerScope() { owner.store(std::thread::id()); }
  std::atomic<std::thread::id>& owner;
};

}  // namespace

// ---- ConnStream ----------------------------------------------------------

ConnStream::executor_type ConnStream::get_executor() noexcept { return IdleContext().get_executor(); }

std::vector<uint8_t>& ConnStream::Scratch() {
  thread_local std::vector<uint8_t> scratch;
  return scratch;
}

size_t ConnStream::ReadInto(uint8_t* p, size_t n, error_code& ec) {
  IOResult r;
  if (pending_read_err_) {
    r.err = std::move(pending_read_err_);
    pending_read_err_ = {};
  } else {
    r = gate_ ? gate_->Read(*conn_, {p, n}) : conn_->Read({p, n});
  }
  // Asio callers treat bytes that come with an error as lost; deliver them
  // now and the error with the next call.
  if (r.err && r.n > 0) {
    pending_read_err_ = std::move(r.err);
    r.err = {};
  }
  if (r.err) {
    read_err_ = r.err;
    ec = ToErrorCode(r.err);
  } else {
    ec = {};
  }
  return r.n;
}

size_t ConnStream::WriteFrom(const uint8_t* p, size_t n, error_code& ec) {
  IOResult r = gate_ ? gate_->Write(*conn_, {p, n}) : conn_->Write({p, n});
  if (r.err) {
    if (gate_ == nullptr) write_err_ = r.err;
    ec = ToErrorCode(r.err);
  } else {
    ec = {};
  }
  return r.n;
}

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

// Lock order: rd_mu, then wr_mu, then st_mu. Beast code runs only with st_mu
// held; the gate releases st_mu around every network call and never waits for
// wr_mu while holding st_mu.
struct WebSocketConn::Impl final : ConnStream::Gate {
  using Stream = bws::stream<ConnStream, false>;

  Impl(ConnPtr c, bool is_client) : conn(c), ws(c), client(is_client) {
    // One frame per message, written in 64 KiB pieces: fewer, larger TLS
    // records than Beast's 4 KiB fragments.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
    ws.read_message_max(0);
    ws.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
  }
  ~Impl() override {
    if (!closed.exchange(true)) conn->Close();
  }

  void Activate() { ws.next_layer().set_gate(this); }

  IOResult Read(Conn& c, std::span<uint8_t> buf) override {
    st_mu.unlock();
    IOResult r = c.Read(buf);
    st_mu.lock();
    return r;
  }

  IOResult Write(Conn& c, std::span<const uint8_t> buf) override {
    if (close_sent.load()) return Refused();
    if (wr_owner.load() == std::this_thread::get_id()) {
      st_mu.unlock();
      IOResult r = c.Write(buf);
      st_mu.lock();
      if (r.err) tl_write_err = r.err;
      return r;
    }
    // A pong or close frame from the reading thread. While a writer is in
    // the middle of a message, the frame waits and goes out right after that
    // message, from the writer's thread: the reader never waits for a writer,
    // whose progress may depend on this side reading.
    if (!wr_mu.try_lock()) {
      pending_ctrl.insert(pending_ctrl.end(), buf.begin(), buf.end());
      return {buf.size(), {}};
    }
    st_mu.unlock();
    IOResult r = c.Write(buf);
    st_mu.lock();
    wr_mu.unlock();
    if (r.err) tl_write_err = r.err;
    return r;
  }

  // Writes the control frames queued by the reader (wr_mu and st_mu held).
  void FlushPendingLocked() {
    while (!pending_ctrl.empty()) {
      std::vector<uint8_t> out;
      out.swap(pending_ctrl);
      st_mu.unlock();
      IOResult r = conn->Write(out);
      st_mu.lock();
      if (r.err) {
        pending_ctrl.clear();
        if (!failure) failure = r.err;
        return;
      }
    }
  }

  IOResult Refused() {
    tl_write_err = ErrCloseSent;
    return {0, ErrCloseSent};
  }

  // Why the connection can no longer be used (st_mu held).
  Error DeadErr() const {
    if (peer_closed || close_sent.load()) return ErrCloseSent;
    if (failure) return failure;
    return ErrNetClosed;
  }

  // Runs one write operation `op(ec)` under the write and state locks.
  template <class Op>
  Error WriteOp(Op&& op) {
    std::unique_lock wl(wr_mu);
    wr_owner.store(std::this_thread::get_id());
    std::unique_lock sl(st_mu);
    Error e = WriteLocked(op);
    FlushPendingLocked();
    // The owner is cleared and wr_mu released with st_mu held, so a reader
    // either queued its frame before (and it went out above) or finds wr_mu
    // free.
    wr_owner.store(std::thread::id());
    wl.unlock();
    return e;
  }

  template <class Op>
  Error WriteLocked(Op& op) {
    if (write_err) return write_err;
    if (close_sent.load() || !ws.is_open()) return DeadErr();
    tl_write_err = {};
    error_code ec;
    op(ec);
    if (!ec) return {};
    Error e;
    if (tl_write_err)
      e = tl_write_err;
    else if (ec == asio::error::operation_aborted)
      e = DeadErr();
    else
      e = Error::New(fmt::format("websocket: {}", ec.message()));
    write_err = e;
    if (!failure) failure = e;
    return e;
  }

  Error WriteMsg(MessageType type, std::span<const uint8_t> data) {
    return WriteOp([&](error_code& ec) {
      ws.binary(type == MessageType::kBinary);
      ws.write(asio::buffer(data.data(), data.size()), ec);
    });
  }

  Error WritePing(std::string_view payload) {
    if (payload.size() > 125) return Error::New("websocket: control frame payload longer than 125 bytes");
    return WriteOp([&](error_code& ec) {
      bws::ping_data pd;
      pd.assign(payload.data(), payload.size());
      ws.ping(pd, ec);
    });
  }

  // The error of a failed read (st_mu held).
  Error FailRead(const error_code& ec) {
    const bws::close_reason& cr = ws.reason();
    Error e;
    if (ec == bws::error::closed || cr.code != bws::close_code::none) {
      int code = cr.code == bws::close_code::none ? kCloseNoStatusReceived : static_cast<int>(cr.code);
      peer_closed = true;
      e = NewCloseError(code, std::string(cr.reason.data(), cr.reason.size()));
    } else if (ec == bws::error::message_too_big) {
      e = ErrReadLimit;
    } else if (const Error& re = ws.next_layer().ReadErr(); re) {
      e = re.Is(ErrEOF) ? NewCloseError(kCloseAbnormalClosure, ErrUnexpectedEOF.Text(), ErrUnexpectedEOF)
                        : re;
    } else if (tl_write_err) {
      e = tl_write_err;
    } else if (ec == asio::error::operation_aborted) {
      e = DeadErr();
    } else {
      e = Error::New(fmt::format("websocket: {}", ec.message()));
    }
    if (!failure) failure = e;
    return e;
  }

  // Runs one read operation `op(ec)` under the locks.
  template <class Op>
  Error ReadOp(Op&& op) {
    if (read_err) return read_err;
    std::unique_lock sl(st_mu);
    if (!ws.is_open()) return read_err = closed.load() && !peer_closed ? ErrNetClosed : DeadErr();
    ws.next_layer().ClearReadErr();
    tl_write_err = {};
    ws.read_message_max(read_limit.load());
    error_code ec;
    op(ec);
    if (ec) read_err = FailRead(ec);
    return read_err;
  }

  WebSocketMessage ReadMessage() {
    std::lock_guard rl(rd_mu);
    WebSocketMessage m;
    beast::flat_buffer buf;
    m.err = ReadOp([&](error_code& ec) {
      ws.read(buf, ec);
      m.type = ws.got_text() ? MessageType::kText : MessageType::kBinary;
    });
    if (!m.err) m.payload.assign(static_cast<const char*>(buf.data().data()), buf.size());
    return m;
  }

  WebSocketReadResult ReadSome(std::span<uint8_t> b) {
    std::lock_guard rl(rd_mu);
    WebSocketReadResult r;
    if (b.empty()) return r;
    r.err = ReadOp([&](error_code& ec) {
      r.n = ws.read_some(asio::buffer(b.data(), b.size()), ec);
      r.type = ws.got_text() ? MessageType::kText : MessageType::kBinary;
      r.message_done = ws.is_message_done();
    });
    return r;
  }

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
      Timer bound = AfterFuncAt(deadline + std::chrono::milliseconds(20), [c = conn] { c->Close(); });
      std::unique_lock rl(rd_mu, std::try_to_lock);
      std::lock_guard wl(wr_mu);
      OwnerScope own(wr_owner);
      std::unique_lock sl(st_mu);
      FlushPendingLocked();
      if (!close_sent.load() && ws.is_open()) {
        if (rl.owns_lock()) {
          // Nobody reads: the full closing handshake, waiting (bounded) for
          // the peer's close frame so that it sees an orderly end.
          conn->SetReadDeadline(deadline);
          ws.next_layer().ClearReadErr();
          tl_write_err = {};
          error_code ec;
          ws.close(bws::close_reason(static_cast<bws::close_code>(code), reason), ec);
          sent = tl_write_err;
        } else {
          // A reader is blocked inside Beast and owns its read state: send
          // the frame ourselves; the Conn's close then ends that read.
          std::string frame = CloseFrame(code, reason);
          close_sent.store(true);
          sl.unlock();
          IOResult r = WriteString(*conn, frame);
          sent = r.err;
          sl.lock();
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
    close_sent.store(true);
    return conn->Close();
  }

  ConnPtr conn;
  Stream ws;
  const bool client;
  http::Header response_header;

  std::mutex rd_mu;  // one reader at a time; guards read_err
  std::mutex wr_mu;  // one message at a time; guards write_err
  std::mutex st_mu;  // Beast's state; guards failure, peer_closed
  std::atomic<std::thread::id> wr_owner{};
  std::atomic<size_t> read_limit{0};
  std::atomic<bool> close_sent{false};
  std::atomic<bool> closed{false};
  std::vector<uint8_t> pending_ctrl;  // under st_mu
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
  auto fail = [&](const Error& e) -> Error { return dctx.Err() ? dctx.Err() : e; };

  auto raw = opts.dial ? opts.dial(dctx, address) : DialTCP(dctx, address);
  if (!raw.ok()) return fail(raw.err());
  ConnPtr conn = *raw;
  if (secure) {
    TLSConfig cfg = opts.tls.Clone();
    if (cfg.server_name.empty()) cfg.server_name = u.Hostname();
    auto tls = TLSConn::Client(conn, cfg);
    if (Error e = tls->Handshake(dctx); e) {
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
  if (watch.Release() || dctx.Err()) {
    conn->Close();
    return dctx.Err() ? dctx.Err() : context::Canceled;
  }
  if (ec) {
    conn->Close();
    if (ec == bws::error::upgrade_declined)
      return HandshakeRefused(static_cast<int>(res.result_int()), res.body());
    if (const Error& re = impl->ws.next_layer().ReadErr(); re) return Error::Wrap("websocket: handshake", re);
    if (const Error& we = impl->ws.next_layer().WriteErr(); we)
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
    return stream.WriteErr() ? stream.WriteErr() : Error::New(fmt::format("websocket: {}", ec.message()));
  return {};
}

}  // namespace

Result<WebSocketConnPtr> AcceptWebSocket(const Context& ctx, ConnPtr conn,
                                         const WebSocketAcceptOptions& opts) {
  if (auto tls = std::dynamic_pointer_cast<TLSConn>(conn)) {
    if (Error e = tls->Handshake(ctx); e) {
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
    return fired || ctx.Err() ? (ctx.Err() ? ctx.Err() : context::Canceled) : e;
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
    if (const Error& re = stream.ReadErr(); re)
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
    if (const Error& we = stream.WriteErr(); we) return finish(Error::Wrap("websocket: accept", we));
    return finish(Error::New(fmt::format("websocket: {}", ec.message())));
  }
  if (watch.Release()) {
    conn->Close();
    return ctx.Err() ? ctx.Err() : context::Canceled;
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
    if (err_) return {0, err_};
  }
  for (;;) {
    WebSocketReadResult r = ws_->ReadSome(buf);
    Error e = r.err;
    if (!e && r.type == MessageType::kText) {
      e = ErrTextInByteStream;
      r.n = 0;
    }
    if (e) {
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
