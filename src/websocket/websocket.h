// WebSocket connections (RFC 6455) over any Conn, client and server role.
//
// The protocol work is Boost.Beast's websocket::stream. The upgrade runs on
// Beast's synchronous interface, on the one thread that dials or accepts;
// from then on every read, write, ping and close is one of Beast's
// asynchronous operations, kept to Beast's rules: at most one of each kind
// outstanding, all run on one executor that one thread at a time drives.
// No thread of the connection's own exists: the caller waiting for an
// operation runs Beast's handlers and performs the blocking Conn calls
// Beast asks for, with no lock held during a network call, so a reader and
// a writer make progress at the same time. Cancellation is the Conn's own (a
// deadline moved into the past, or Close). Beast writes whole frames in
// order: a pong, or the reply to the peer's close frame, due while a message
// is being written goes out right after that message.
//
// Error texts follow the usual WebSocket client wording: a close received
// from the peer reads "websocket: close 4001: cert_revoked", and for the
// standard codes with the code's name in brackets,
// "websocket: close 1008 (policy violation): invalid_boot_nonce".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "http/http.h"
#include "net/conn.h"
#include "tls/tls.h"
#include "url/url.h"

namespace brm::net {

// Message types with their RFC 6455 opcodes.
enum class MessageType : int { kText = 1, kBinary = 2 };

// Close codes used by this program and its peers.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseInternalServerError = 1011;

// The peer closed the connection (a close frame arrived: `code` is its code,
// 1005 when it carried none), or the connection ended without one (1006,
// reason "unexpected EOF"). Found with err.As<WebSocketCloseError>().
struct WebSocketCloseError {
  int code = 0;
  std::string reason;
};
// "websocket: close 4001: cert_revoked"; standard codes carry their name:
// "websocket: close 1000 (normal)", "websocket: close 1008 (policy
// violation): invalid_boot_nonce".
std::string CloseErrorText(int code, std::string_view reason);
Error NewCloseError(int code, std::string reason, const Error& cause = {});

// The server answered the upgrade request with something other than 101.
// Text: "websocket: bad handshake (status 403)", followed by ": " and the
// quoted body when the body is short.
struct WebSocketHandshakeError {
  int status = 0;
  std::string body;  // at most 1 KiB of it
};

// A message longer than the read limit arrived. The connection is failed
// then: a close frame 1009 (message too big) goes to the peer, the rest of
// the message is never read, and every later read returns this error again.
inline const Error ErrReadLimit = Error::New("websocket: read limit exceeded");
// A write after a close frame was sent or received.
inline const Error ErrCloseSent = Error::New("websocket: close sent");
// A read after one that timed out was not given that read's buffer (see
// WebSocketConn::ReadSome). Nothing changed: the interrupted read still
// waits for its buffer.
inline const Error ErrReadBufferChanged =
    Error::New("websocket: read after a time-out was not given the interrupted read's buffer");
// A text message arrived on a WebSocketByteConn.
inline const Error ErrTextInByteStream = Error::New("websocket: text message in byte stream");

struct WebSocketMessage {
  MessageType type = MessageType::kBinary;
  std::string payload;
  Error err;
};

struct WebSocketReadResult {
  size_t n = 0;
  MessageType type = MessageType::kBinary;  // of the message the bytes belong to
  bool message_done = false;                // the bytes end their message
  Error err;
};

// One WebSocket connection. Any number of threads may write (messages are
// serialised); one thread at a time reads; Close and the deadline setters may
// be called from any thread, also while a read or write is blocked.
class WebSocketConn {
 public:
  struct Impl;
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // One message each.
  Error WriteText(std::string_view text);
  Error WriteBinary(std::span<const uint8_t> data);
  Error WriteMessage(MessageType type, std::span<const uint8_t> data);
  // A ping (payload at most 125 bytes). Pings from the peer are answered
  // by whichever thread is reading, between the messages of the writers.
  Error WritePing(std::string_view payload = {});

  // Largest message ReadMessage and ReadSome accept; 0 (the default) sets
  // no limit of its own: ReadSome then takes messages of any length, and
  // ReadMessage, which holds a whole message in memory, kDefaultMessageLimit
  // (16 MiB, Beast's own default).
  // A frame header announcing more fails the read at once (ErrReadLimit).
  // Takes effect with the next read.
  static constexpr size_t kDefaultMessageLimit = 16u << 20;
  void SetReadLimit(size_t limit);
  // The next whole message. Errors: a WebSocketCloseError when the peer
  // closed, ErrReadLimit, the Conn's error (a deadline: Timeout()), or
  // "websocket: <protocol error>". After any error the connection is failed
  // and later reads return the same error (but for ErrReadBufferChanged
  // while a ReadSome is interrupted, see below).
  WebSocketMessage ReadMessage();
  // Up to buf.size() bytes of the current (or next) message, so that large
  // messages can be streamed in pieces of the caller's size; n may be 0 for
  // an empty message. Errors as ReadMessage's, except a time-out when
  // ReadsSurviveTimeouts(): the read deadline passed (or was moved into the
  // past) while it waited for the network, and the read is only
  // interrupted. The connection is not failed; the read stays pending in
  // the protocol, holding `buf` (nothing writes into it meanwhile), and the
  // next ReadSome must be given the same buffer (pointer and size) to go on
  // with it; any other buffer, or ReadMessage, gets ErrReadBufferChanged and
  // changes nothing. After Close the pending read is dropped without
  // touching the buffer, and reads return ErrNetClosed.
  WebSocketReadResult ReadSome(std::span<uint8_t> buf);
  // Whether ReadSome's time-outs only interrupt it (as above): when the
  // Conn's reads survive time-outs (Conn::ReadsSurviveTimeouts).
  bool ReadsSurviveTimeouts() const;

  // Sends a close frame with code and reason (at most 123 bytes) and closes
  // the Conn. When no read is in progress it also waits for the peer's
  // closing frame, up to `timeout` in all (the close frame's write is bounded
  // by it as well); a read blocked in another thread ends with the Conn's
  // closed error. Later calls return ErrNetClosed. Returns the error of
  // sending the close frame, if any.
  static constexpr Duration kDefaultCloseTimeout = std::chrono::seconds(1);
  Error Close(int code = kCloseNormalClosure, std::string_view reason = {},
              Duration timeout = kDefaultCloseTimeout);
  // Closes the Conn at once, without a closing handshake.
  Error CloseNow();

  Error SetReadDeadline(Deadline t);
  Error SetWriteDeadline(Deadline t);
  Addr LocalAddr() const;
  Addr RemoteAddr() const;
  const ConnPtr& NetConn() const;
  // Client role: the 101 answer's header fields; server role: empty.
  const http::Header& ResponseHeader() const;

 private:
  std::unique_ptr<Impl> impl_;
};
using WebSocketConnPtr = std::shared_ptr<WebSocketConn>;

using DialFunc = std::function<Result<ConnPtr>(const Context& ctx, std::string_view address)>;

struct WebSocketDialOptions {
  // For wss: the client's TLS settings (client certificate, pinned roots,
  // minimum version). An empty server_name takes the URL's host name.
  TLSConfig tls;
  // Extra request header fields ("Origin", ...). A "User-Agent" field
  // replaces the default one.
  http::Header header;
  // Opens the transport to "host:port"; DialTCP when empty.
  DialFunc dial;
  // Bounds transport, TLS and WebSocket handshake together; 0: only ctx.
  Duration handshake_timeout{0};
};

// Dials a ws:// or wss:// URL (default port 80 / 443): transport, TLS with
// the URL's host as server name, then the upgrade request for the URL's
// request URI with Host = the URL's host. The context bounds the whole dial;
// when it ends first its error is returned. Errors: the URL's parse error,
// "websocket: malformed ws or wss URL", the dial or TLS error, a
// WebSocketHandshakeError for a non-101 answer, "websocket: <reason>" for a
// broken upgrade answer.
Result<WebSocketConnPtr> DialWebSocket(const Context& ctx, std::string_view url,
                                       const WebSocketDialOptions& opts = {});

// What the server side learns of an upgrade request before answering it.
struct WebSocketRequest {
  std::string method;
  std::string target;  // as received
  URL url;             // the parsed target
  std::string host;
  http::Header header;                     // canonical names
  std::vector<X509Ptr> peer_certificates;  // TLS client certificate chain, leaf first
  Addr remote_addr;
};

// An HTTP answer instead of the upgrade.
struct WebSocketRefusal {
  int status = 403;
  std::string body;  // sent as text/plain
  http::Header header;
};

struct WebSocketAcceptOptions {
  // Looks at a well-formed upgrade request; a refusal is sent instead of 101.
  std::function<std::optional<WebSocketRefusal>(const WebSocketRequest&)> check;
  // Largest request head.
  size_t header_limit = 16 * 1024;
};

// Server role over an accepted connection (a TLSConn's handshake runs first
// if it has not yet): reads the upgrade request, lets opts.check refuse it,
// and answers 101. A request that is not a valid upgrade gets 400. On any
// failure or refusal the Conn is closed and an error returned (a refusal:
// "websocket: upgrade refused (status N)").
Result<WebSocketConnPtr> AcceptWebSocket(const Context& ctx, ConnPtr conn,
                                         const WebSocketAcceptOptions& opts = {});

// A WebSocket as a byte stream: each Write is one binary message; Read
// returns the bytes of binary messages in order as one stream, a message's
// rest staying for the next Read. A text message is ErrTextInByteStream; the
// peer's normal closure (1000, or a close frame without a code) is ErrEOF,
// any other close its WebSocketCloseError. One reader and one writer may run
// at the same time. Close sends a normal close frame and closes the Conn.
class WebSocketByteConn : public Conn {
 public:
  explicit WebSocketByteConn(WebSocketConnPtr ws);
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  // The WebSocket's (ReadSome's rule: the read after a time-out is given
  // the same buffer).
  bool ReadsSurviveTimeouts() const override { return ws_->ReadsSurviveTimeouts(); }
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  const WebSocketConnPtr& WebSocket() const { return ws_; }

 private:
  WebSocketConnPtr ws_;
  std::mutex mu_;  // guards err_
  Error err_;      // sticky read error of the byte stream itself
  // Set when Close starts: a write it cuts short, and every later one,
  // reports the closed error instead of the way the close reached it.
  std::atomic<bool> closed_{false};
};

}  // namespace brm::net
