/*
 * Keeps one multiplexed connection to the broker and opens class-tagged substreams on it. The
 * first openSubstream or nativeState call starts dialOnce, which repeats doDial until it succeeds,
 * the session is closed or a terminal error ends it. After a success a watch task waits for the
 * multiplexer to die, and markSessionDead then starts the next dial task. Callers copy the state,
 * the multiplexer and the ready signal under mu_, then release it before they wait or do I/O.
 */
#include "tunnelsession/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/strings.h"
#include "base/task.h"
#include "mux/errors.h"
#include "nativesshwire/wire.h"
#include "net/context_guard.h"
#include "tunnelsession/wire.h"
#include "url/url.h"

namespace brm::tunnelsession {

namespace {

inline constexpr int kCloseCertRevoked = 4001;

// Code and reason must both match: a 4001 close with another reason counts as an ordinary failure
// and is retried.
bool isCloseWith(const Error& err, int code, std::string_view reason) {
  const auto* c = err.As<net::WebSocketCloseError>();
  return c != nullptr && c->code == code && c->reason == reason;
}

// A multiplexer session that can open nothing more; the session then
// redials instead of handing the error to the caller.
bool isDeadSessionErr(const Error& err) {
  return err.Is(mux::ErrSessionShutdown) || err.Is(mux::ErrRemoteGoAway) || err.Is(mux::ErrStreamsExhausted);
}

// Breaks a blocked WebSocket call when a step's context ends (time-out or
// Close of the session); once the guard is gone, a late callback can no
// longer touch the connection.
std::function<void()> stepWake(const net::WebSocketConnPtr& ws, bool read) {
  return [ws, read] {
    if (read)
      ws->SetReadDeadline(Now());
    else
      ws->SetWriteDeadline(Now());
  };
}

// The context's error if the step's context has ended, else the WebSocket's.
// A deadline that has passed counts as ended even before the context's own
// timer has fired, since the connection's deadline may fire first.
Error stepErr(const Context& ctx, const Error& err) {
  if (Error c = ctx.Err(); !c.ok()) return c;
  if (auto d = ctx.GetDeadline(); d && Now() >= *d) return context::DeadlineExceeded;
  return err;
}

}  // namespace

std::shared_ptr<mux::Config> defaultYamuxConfig() {
  auto cfg = mux::DefaultConfig();
  cfg->MaxStreamWindowSize = 1048576;
  cfg->LogOutput = mux::DiscardLogOutput();
  cfg->Logger = nullptr;
  return cfg;
}

// The text names only the phase. The cause travels as the wrapped error, so dialOnce can still
// find the broker's close code beneath it.
Error newHandshakeIOError(std::string phase, const Error& cause) {
  std::string text = phase + ": failed";
  return Error::Typed(handshakeIOError{std::move(phase), cause}, std::move(text), cause);
}

// Negative durations take the default like zero, so later code can rely on positive limits.
// BootNonce and the broker URL are not checked here; a bad one shows up as a dial error.
SessionPtr NewSession(SessionConfig config) {
  auto fill = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  fill(config.InitialBackoff, kDefaultInitialBackoff);
  fill(config.MaxBackoff, kDefaultMaxBackoff);
  fill(config.OpenSubstreamTimeout, kDefaultOpenSubstreamTimeout);
  fill(config.PrefaceWriteTimeout, kDefaultPrefaceWriteTimeout);
  fill(config.HelloTimeout, kDefaultHelloTimeout);
  fill(config.HTTPClient.HandshakeTimeout, kDefaultHandshakeTimeout);
  if (!config.YamuxConfig) config.YamuxConfig = defaultYamuxConfig();
  // The constructor is private, so std::make_shared could not call it. The shared_ptr is required:
  // the tasks are started with shared_from_this().
  return SessionPtr(new Session(std::move(config)));
}

Session::Session(SessionConfig config) : cfg_(std::move(config)), rng_(std::random_device{}()) {
  auto c = WithCancel(Context::Background());
  ctx_ = c.ctx;
  cancel_ = c.cancel;
}

// A running dial or watch task holds a reference to the session, so dropping the outside pointers
// does not lead here. Close is what ends a running session.
Session::~Session() { cancel_(); }

void Session::emit(const std::string& name, JSON args) const {
  if (cfg_.Emit) cfg_.Emit(name, args);
}

std::string Session::ConnectSessionID() {
  std::lock_guard lock(mu_);
  return connectSessionID_;
}

std::string Session::WSSConnID() {
  std::lock_guard lock(mu_);
  return wssConnID_;
}

Error Session::LastDialErr() {
  std::lock_guard lock(mu_);
  return dialErr_;
}

sessionState Session::stateForTest() {
  std::lock_guard lock(mu_);
  return state_;
}

// With the defaults of 1 s and 60 s the upper bound is 8 s for attempt 3; for attempt 6 the 64 s
// are cut to 60 s. Drawing from zero upwards spreads out the redials of devices that lost the
// broker together.
Duration Session::nextDialDelay(int attempt) {
  double cap = static_cast<double>(cfg_.InitialBackoff.count()) * std::pow(2.0, attempt);
  cap = std::min(cap, static_cast<double>(cfg_.MaxBackoff.count()));
  // Written this way round so that NaN is caught too; it could not be converted to the integer
  // bound below.
  if (!(cap > 0)) return Duration::zero();
  // Doubles at or beyond 2^63 do not convert; the cap is far below anyway.
  auto limit = static_cast<int64_t>(std::min(cap, 9.2e18));
  std::lock_guard lock(rngMu_);
  std::uniform_int_distribution<int64_t> dist(0, limit);
  return Duration(dist(rng_));
}

// The caller holds mu_ and has seen stateIdle. Leaving that state before the lock is released
// keeps a second caller from starting another dial task.
void Session::startDialLocked() {
  state_ = stateDialing;
  ready_ = Signal();
  auto self = shared_from_this();
  Go("tunnelsession-dial", [self] { self->dialOnce(); });
}

Session::nativeView Session::nativeState() {
  std::lock_guard lock(mu_);
  if (state_ == stateIdle) startDialLocked();
  nativeView v;
  v.state = state_;
  v.sess = sess_;
  v.nativePeer = nativePeer_;
  v.nativeSupported = nativeSupported_;
  v.dialErr = dialErr_;
  v.terminalErr = terminalErr_;
  v.unsupportedProtocol = unsupportedProtocol_;
  // Copied under the same lock as the state. Fetched later, it could already be the replacement
  // signal, and the caller would sleep through the change it wanted to see.
  v.ready = ready_;
  return v;
}

// Publishes the IDs, nativePeer_ and the native flag on success but leaves state_ and sess_ to
// dialOnce, so nativePeer_ can briefly be ahead of sess_.
Result<mux::SessionPtr> Session::doDial(const Context& ctx) {
  if (cfg_.BootNonce.empty()) return ErrBootNonceRequired;
  auto u = net::ParseURL(cfg_.BrokerWSSURL);
  if (!u.ok()) return Error::Wrap("broker WSS URL parse", u.err());
  if (u->host.empty()) {
    return Error::New(fmt::format("broker WSS URL missing host: {}", Quote(cfg_.BrokerWSSURL)));
  }

  net::WebSocketDialOptions opts;
  opts.tls = cfg_.HTTPClient.TLS;
  opts.dial = cfg_.HTTPClient.Dial;
  opts.handshake_timeout = cfg_.HTTPClient.HandshakeTimeout;
  opts.header.Set("Origin", "https://" + u->host);
  auto dialed = net::DialWebSocket(ctx, cfg_.BrokerWSSURL, opts);
  if (!dialed.ok()) return Error::Wrap("WSS dial", dialed.err());
  net::WebSocketConnPtr ws = *dialed;
  // A failed handshake is abandoned, not closed politely: the broker has
  // nothing more to say on this connection.
  auto fail = [&ws](Error err) {
    ws->CloseNow();
    return err;
  };

  hello h;
  h.TenantID = cfg_.Device.TenantID;
  h.BootNonce = cfg_.BootNonce;
  h.Features = {kFeatureNativeSSHV1};
  auto helloText = encodeHello(h);
  if (!helloText.ok()) return fail(helloText.err());

  {
    auto wc = WithTimeout(ctx, cfg_.HelloTimeout);
    Error err;
    // The deadline enforces the time limit; the guard handles an earlier end of ctx, such as Close
    // during the write.
    if (auto d = wc.ctx.GetDeadline()) ws->SetWriteDeadline(*d);
    {
      net::ContextGuard guard(wc.ctx, stepWake(ws, false));
      err = ws->WriteText(*helloText);
    }
    // Must come before wc.cancel(): after it, the context would report an error of its own
    // whatever had really failed.
    if (!err.ok()) err = stepErr(wc.ctx, err);
    ws->SetWriteDeadline(std::nullopt);
    wc.cancel();
    if (!err.ok()) return fail(newHandshakeIOError("hello write", err));
  }

  auto rc = WithTimeout(ctx, cfg_.HelloTimeout);
  // stepErr still asks the read context after the read, so it is cancelled on return from doDial,
  // whichever way that happens.
  struct cancelAtEnd {
    CancelFunc f;
    ~cancelAtEnd() { f(); }
  } cancelRead{rc.cancel};
  ws->SetReadLimit(kHelloAckReadLimit);
  if (auto d = rc.ctx.GetDeadline()) ws->SetReadDeadline(*d);
  net::WebSocketMessage msg;
  {
    net::ContextGuard guard(rc.ctx, stepWake(ws, true));
    msg = ws->ReadMessage();
  }
  if (!msg.err.ok()) {
    // A message beyond the read limit is a hello_ack that is too long.
    if (msg.err.Is(net::ErrReadLimit)) return fail(nativesshwire::ErrProtocol);
    if (isCloseWith(msg.err, net::kClosePolicyViolation, "invalid_boot_nonce")) {
      emit("tunnel:fatal", JSON::array({"invalid_boot_nonce"}));
    }
    return fail(newHandshakeIOError("hello_ack read", stepErr(rc.ctx, msg.err)));
  }
  if (msg.type != net::MessageType::kText) {
    return fail(Error::New(fmt::format("hello_ack: unexpected message type {}", static_cast<int>(msg.type))));
  }
  // The read limit is one byte above the largest allowed hello_ack, so a message of exactly that
  // size is refused here.
  if (msg.payload.size() >= kHelloAckReadLimit) return fail(nativesshwire::ErrProtocol);
  auto ack = parseHelloAck(msg.payload);
  if (!ack.ok()) return fail(ack.err());
  // Checked before the IDs because the outcomes differ: another version ends the session for good,
  // while a missing ID only costs a retry.
  if (ack->ProtocolVersion != kProtocolVersion) return fail(ErrUnsupportedProtocol);
  if (ack->ConnectSessionID.empty() || ack->WSSConnID.empty()) {
    return fail(Error::Wrap("hello_ack v2: missing mandatory ID", nativesshwire::ErrProtocol));
  }
  // An answer that was read just as the time ran out is refused as well.
  if (Error err = stepErr(rc.ctx, {}); !err.ok()) return fail(err);

  // The handshake's limits must not outlive it: the old deadline would break the multiplexer's
  // reads a few seconds later.
  ws->SetReadLimit(0);
  ws->SetReadDeadline(std::nullopt);
  auto sess = mux::Client(std::make_shared<net::WebSocketByteConn>(ws), cfg_.YamuxConfig);
  if (!sess.ok()) return fail(Error::Wrap("yamux.Client", sess.err()));

  bool native =
      std::find(ack->Features.begin(), ack->Features.end(), kFeatureNativeSSHV1) != ack->Features.end();
  std::lock_guard lock(mu_);
  connectSessionID_ = ack->ConnectSessionID;
  wssConnID_ = ack->WSSConnID;
  nativePeer_ = *sess;
  nativeSupported_ = native;
  return *sess;
}

void Session::dialOnce() {
  for (;;) {
    if (ctx_.IsDone()) return;
    auto res = doDial(ctx_);
    Error err = res.ok() ? Error() : res.err();
    // Replaces the close error by the sentinel that the terminal check below looks for.
    if (!err.ok() && isCloseWith(err, kCloseCertRevoked, "cert_revoked")) err = ErrDeviceRevoked;

    if (err.ok()) {
      mux::SessionPtr sess = *res;
      bool discard = false;
      {
        std::lock_guard lock(mu_);
        // Close ran during the dial and found no sess_ to close, so the new multiplexer has to be
        // closed here.
        if (state_ == stateClosing || state_ == stateClosed) {
          discard = true;
        } else {
          sess_ = sess;
          dialErr_ = {};
          attempt_ = 0;
          state_ = stateReady;
          ready_.Close();
        }
      }
      if (discard) {
        sess->Close();
        return;
      }
      // Emitted without mu_, which is not recursive: a handler may call back into the session.
      emit("tunnel:session_ready", JSON::array({cfg_.Device.BrokerURL}));
      auto self = shared_from_this();
      Go("tunnelsession-watch", [self, sess] { self->watch(sess); });
      return;
    }

    bool revoked = err.Is(ErrDeviceRevoked);
    bool unsupported = err.Is(ErrUnsupportedProtocol);
    Duration delay{0};
    {
      std::lock_guard lock(mu_);
      // Close cancels ctx_ and so makes a dial in progress fail; that failure is neither recorded
      // nor reported.
      if (state_ == stateClosing || state_ == stateClosed) return;
      if (revoked || unsupported) {
        unsupportedProtocol_ = unsupported;
        terminalErr_ = err;
        dialErr_ = err;
        state_ = stateClosed;
        cancel_();
        ready_.Close();
      } else {
        delay = nextDialDelay(attempt_);
        attempt_ += 1;
        dialErr_ = err;
        // Wakes the current waiters, which hold copies of the old signal, and gives later ones a
        // fresh signal. Without the swap, waiters would find a closed signal and spin until the
        // next dial ends.
        ready_.Close();
        ready_ = Signal();
      }
    }
    if (revoked) {
      JSON denied = JSON::object();
      denied["status"] = "denied";
      denied["reason"] = "device_revoked";
      denied["device_id"] = cfg_.Device.DeviceID;
      emit("tunnel:device_denied", JSON::array({denied}));
      return;
    }
    if (unsupported) return;
    emit("tunnel:session_dial_error", JSON::array({err.Text()}));
    // The wait ends early when the session is closed, and the task then stops.
    if (ctx_.Done().WaitFor(delay)) return;
  }
}

void Session::watch(const mux::SessionPtr& sess) {
  int fired = Select({SelectCase::On(sess->CloseChan()), SelectCase::On(ctx_.Done())});
  if (fired == 0) markSessionDead(sess);
}

void Session::markSessionDead(const mux::SessionPtr& sess) {
  {
    std::lock_guard lock(mu_);
    // The watch task and several openSubstream calls may report the same multiplexer. The first
    // report starts the redial; the others no longer match, so they neither start a second dial
    // nor take down its successor.
    if (state_ != stateReady || sess_ != sess) return;
    sess_.reset();
    state_ = stateDialing;
    ready_ = Signal();
    auto self = shared_from_this();
    Go("tunnelsession-dial", [self] { self->dialOnce(); });
  }
  sess->Close();
}

Error Session::closedErrLocked() const {
  if (!terminalErr_.ok()) return terminalErr_;
  if (unsupportedProtocol_) return ErrUnsupportedProtocol;
  return ErrSessionClosed;
}

Result<mux::StreamPtr> Session::openSubstream(const Context& ctx, std::string_view className) {
  // One deadline for the whole call: it is not renewed when a failed dial wakes the loop.
  TimePoint deadline = Now() + cfg_.OpenSubstreamTimeout;
  if (auto d = ctx.GetDeadline(); d && *d < deadline) deadline = *d;

  for (;;) {
    mux::SessionPtr sess;
    Signal ready;
    {
      std::lock_guard lock(mu_);
      switch (state_) {
        case stateIdle:
          startDialLocked();
          ready = ready_;
          break;
        case stateDialing:
          ready = ready_;
          break;
        case stateReady:
          sess = sess_;
          break;
        case stateClosing:
        case stateClosed:
          return closedErrLocked();
      }
    }

    if (sess) {
      auto stream = sess->OpenStream();
      if (!stream.ok()) {
        // The dead multiplexer is retired first, so the next pass finds stateDialing and waits for
        // the redial.
        if (isDeadSessionErr(stream.err())) {
          markSessionDead(sess);
          continue;
        }
        return stream.err();
      }
      if (Error err = writeClassPreface(*stream, className); !err.ok()) return err;
      return *stream;
    }

    // The result is the index of the case that fired, or -1 when the deadline passed first.
    int fired = Select({SelectCase::On(ready), SelectCase::On(ctx.Done())}, deadline);
    if (fired == -1) return ErrOpenSubstreamTimeout;
    if (fired == 1) return ctx.Err();
    // Woken: look at the state again (closed states answer at once).
  }
}

Error Session::writeClassPreface(const mux::StreamPtr& stream, std::string_view className) {
  std::string line = classPreface(className);
  stream->SetWriteDeadline(Now() + cfg_.PrefaceWriteTimeout);
  auto w = net::WriteString(*stream, line);
  Error err = w.err;
  // Part of a preface would leave the peer with an unusable class line, so a short write counts as
  // a failure.
  if (err.ok() && w.n != line.size()) err = ErrShortWrite;
  stream->SetWriteDeadline(std::nullopt);
  if (!err.ok()) {
    // The caller gets only the error, so the stream has to be closed here.
    stream->Close();
    return Error::Wrap("preface write", err);
  }
  return {};
}

Error Session::Close() {
  mux::SessionPtr sess;
  {
    std::lock_guard lock(mu_);
    // A second Close, or one after a terminal error, does nothing.
    if (state_ == stateClosing || state_ == stateClosed) return {};
    state_ = stateClosing;
    cancel_();
    sess = std::move(sess_);
    sess_.reset();
    // Waiters wake, find stateClosed once the lock is free, and return closedErrLocked().
    ready_.Close();
    state_ = stateClosed;
  }
  // Closed after the lock is released: the WebSocket's close frame is a
  // network write, and no waiter needs the lock to see the session closed.
  if (sess) sess->Close();
  return {};
}

}  // namespace brm::tunnelsession
