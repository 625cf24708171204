// The one persistent connection from this device to the broker.
//
// A Session dials a WebSocket over mutual TLS, exchanges one hello and one
// hello_ack, and then runs a multiplexer client over the WebSocket's binary
// messages. Everything else that talks to the broker or the installation
// travels in a substream: a multiplexer stream whose first bytes are the
// class preface. The session dials lazily on the first substream request,
// redials with randomised exponential backoff, notices a dead multiplexer
// and redials, and stops for good when the broker revokes the device or
// speaks another protocol version.
//
// One lock guards all fields; no network I/O, close or event emission runs
// under it. At most one dial task runs at a time; waiting callers are woken
// by closing the `ready` signal, which is then replaced by a fresh one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "mux/config.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "tls/tls.h"
#include "tunnelsession/device.h"
#include "tunnelsession/wire.h"
#include "websocket/websocket.h"

namespace brm::tunnelsession {

// The broker refused the device certificate as revoked (close 4001
// "cert_revoked"). Terminal.
inline const Error ErrDeviceRevoked = Error::New("device_revoked");
// The broker lacks something this side asked for (native SSH).
inline const Error ErrBrokerUnsupported = Error::New("broker_unsupported");
// The hello_ack named another protocol version. Terminal.
inline const Error ErrUnsupportedProtocol =
    Error::New("tunnel: broker hello_ack protocol_version != 2 (unsupported)");
// The session was closed, or ended without a more specific error.
inline const Error ErrSessionClosed = Error::New("tunnel: persistent broker session closed");
// A substream request outlived its deadline.
inline const Error ErrOpenSubstreamTimeout = Error::New("tunnel: OpenSubstream timed out");
inline const Error ErrBootNonceRequired = Error::New("boot_nonce required");

// Receives a connection's events: the name and the positional arguments as
// a JSON array.
using EmitFunc = std::function<void(const std::string& name, const JSON& args)>;

// The "HTTP client" of the broker dial. In this program a WebSocket dial is
// its own client, so what the client's transport would carry is kept here:
// the broker TLS settings (client certificate, broker CA, TLS 1.3) and how
// the transport reaches the network.
struct BrokerHTTPClient {
  net::TLSConfig TLS;
  // Opens the TCP connection to "host:port"; empty: a plain TCP dial.
  net::DialFunc Dial;
  // Bounds transport, TLS and upgrade of one dial together, so that a
  // broker that never answers costs one retry, not the session; 0 or less:
  // 30 s.
  Duration HandshakeTimeout{0};
};

// A value of 0 or less (or empty) selects the default.
struct SessionConfig {
  tunnelsession::Device Device;  // TenantID (hello), DeviceID (events), BrokerURL (event payload)
  std::string BrokerWSSURL;
  BrokerHTTPClient HTTPClient;
  std::string BootNonce;             // required
  Duration InitialBackoff{0};        // 1 s: base of the redial backoff
  Duration MaxBackoff{0};            // 60 s: cap of the redial backoff
  Duration OpenSubstreamTimeout{0};  // 20 s: longest wait of one substream request
  Duration PrefaceWriteTimeout{0};   // 2 s: write deadline of the class preface
  // Limit of the hello write and of the hello_ack read, each; 5 s.
  Duration HelloTimeout{0};
  // nullptr: defaultYamuxConfig().
  std::shared_ptr<mux::Config> YamuxConfig;
  EmitFunc Emit;  // may be empty
};

inline constexpr Duration kDefaultInitialBackoff = 1s;
inline constexpr Duration kDefaultMaxBackoff = 60s;
inline constexpr Duration kDefaultOpenSubstreamTimeout = 20s;
inline constexpr Duration kDefaultPrefaceWriteTimeout = 2s;
inline constexpr Duration kDefaultHelloTimeout = 5s;
inline constexpr Duration kDefaultHandshakeTimeout = 30s;
// Read limit while the hello_ack is read: one byte more than the largest
// hello_ack, so that a longer message shows as such.
inline constexpr size_t kHelloAckReadLimit = kMaxHelloAckBytes + 1;

// The multiplexer's DefaultConfig with a 1 MiB stream window and its log
// lines discarded.
std::shared_ptr<mux::Config> defaultYamuxConfig();

// A write or read of the handshake failed; the text is `phase + ": failed"`
// and the error unwraps to the cause (a WebSocketCloseError from the broker,
// a deadline, ...). Found with err.As<handshakeIOError>().
struct handshakeIOError {
  std::string phase;  // "hello write", "hello_ack read"
  Error cause;
};
Error newHandshakeIOError(std::string phase, const Error& cause);

enum sessionState : int {
  stateIdle = 0,     // never dialed
  stateDialing = 1,  // a dial task is running or waiting to retry
  stateReady = 2,    // sess is a live multiplexer session
  stateClosing = 3,  // Close in progress
  stateClosed = 4,   // closed by Close or ended by a terminal error
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// A Session in stateIdle with the defaults filled in; it does not dial.
SessionPtr NewSession(SessionConfig config);

class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Of the last accepted hello_ack; empty before the first.
  std::string ConnectSessionID();
  std::string WSSConnID();
  // The error of the last failed dial; empty after a successful one.
  Error LastDialErr();

  // Ends the session for good; always returns no error.
  Error Close();

  // What the native SSH opener decides on, read under the lock in one go.
  struct nativeView {
    sessionState state = stateIdle;
    mux::SessionPtr sess;        // current multiplexer session
    mux::SessionPtr nativePeer;  // the one the last hello_ack belongs to
    bool nativeSupported = false;
    Error dialErr;
    Error terminalErr;
    bool unsupportedProtocol = false;
    Signal ready;  // closes when waiters should look again
  };
  // The view; in stateIdle the dial is started first (the view then shows
  // stateDialing), as a native request starts it like a substream request.
  nativeView nativeState();

  // The redial delay after `attempt` failed dials: uniform over
  // [0, min(MaxBackoff, InitialBackoff × 2^attempt)] in whole nanoseconds.
  Duration nextDialDelay(int attempt);
  const SessionConfig& config() const { return cfg_; }

 private:
  friend SessionPtr NewSession(SessionConfig config);
  // Substreams leave through the openers.
  friend class SessionOpener;
  friend class CredentialGradeOpener;
  friend struct SessionTestAccess;

  // A stream of a live multiplexer session whose class preface has been
  // written, or an error. Dials if nothing has, and waits across failed
  // dials until OpenSubstreamTimeout or ctx's earlier deadline ("tunnel:
  // OpenSubstream timed out"), ctx's end (its error) or the end of the
  // session (terminal error, ErrUnsupportedProtocol or ErrSessionClosed).
  Result<mux::StreamPtr> openSubstream(const Context& ctx, std::string_view className);
  sessionState stateForTest();

  explicit Session(SessionConfig config);

  void emit(const std::string& name, JSON args) const;
  void startDialLocked();
  void dialOnce();
  Result<mux::SessionPtr> doDial(const Context& ctx);
  void watch(const mux::SessionPtr& sess);
  void markSessionDead(const mux::SessionPtr& sess);
  Result<mux::StreamPtr> waitReady(const Context& ctx, Deadline deadline);
  Error closedErrLocked() const;
  Error writeClassPreface(const mux::StreamPtr& stream, std::string_view className);

  SessionConfig cfg_;
  std::mutex mu_;
  sessionState state_ = stateIdle;
  mux::SessionPtr sess_;
  Signal ready_;
  Error terminalErr_;
  Error dialErr_;
  bool unsupportedProtocol_ = false;
  std::string connectSessionID_;
  std::string wssConnID_;
  mux::SessionPtr nativePeer_;
  bool nativeSupported_ = false;
  int attempt_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex rngMu_;  // taken inside mu_ or alone
  std::mt19937_64 rng_;
};

}  // namespace brm::tunnelsession
