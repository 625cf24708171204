#include "tunnelproxy/forward.h"

#include <fmt/format.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "mux/errors.h"
#include "net/bufio.h"
#include "pathclassifier/classifier.h"
#include "tunnelsession/pool.h"

namespace brm::tunnelproxy {

namespace http = net::http;
namespace pc = pathclassifier;

namespace {

void emit1(EventEmitter* e, const std::string& name, JSON arg) {
  if (e != nullptr) e->Emit(name, JSON::array({std::move(arg)}));
}

// Counts what reaches the connection, so that a failed write can tell
// whether any byte of the request left (and a failed answer whether any
// byte reached the browser).
class writeCountingConn : public net::Conn {
 public:
  explicit writeCountingConn(net::Conn& c) : c_(c) {}
  net::IOResult Read(std::span<uint8_t> buf) override { return c_.Read(buf); }
  net::IOResult Write(std::span<const uint8_t> buf) override {
    net::IOResult r = c_.Write(buf);
    if (r.n > 0) written_ += static_cast<int64_t>(r.n);
    return r;
  }
  Error Close() override { return c_.Close(); }
  Error SetDeadline(Deadline t) override { return c_.SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return c_.SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return c_.SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return c_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_.RemoteAddr(); }
  int64_t BytesWritten() const { return written_; }

 private:
  net::Conn& c_;
  int64_t written_ = 0;
};

// Tells whether the browser got the whole body of an answer.
class drainTrackingBody : public http::Body {
 public:
  explicit drainTrackingBody(http::BodyPtr b) : b_(std::move(b)) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    net::IOResult r = b_->Read(buf);
    if (r.n > 0) read_ += static_cast<int64_t>(r.n);
    if (r.err.Is(ErrEOF)) eof_ = true;
    return r;
  }
  Error Close() override { return b_->Close(); }
  const http::Header* Trailer() const override { return b_->Trailer(); }
  bool Drained(int64_t contentLength) const {
    if (contentLength == 0) return true;
    if (contentLength < 0) return eof_;
    return read_ >= contentLength;
  }

 private:
  http::BodyPtr b_;
  int64_t read_ = 0;
  bool eof_ = false;
};

// The connection the inner TLS client runs on. Closing it first moves the
// stream's deadlines to now, so that a read or write blocked on the stream
// returns instead of holding the close up.
class yamuxCloseWriter : public net::Conn, public net::CloseWriter {
 public:
  explicit yamuxCloseWriter(mux::StreamPtr s) : s_(std::move(s)) {}
  net::IOResult Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  net::IOResult Write(std::span<const uint8_t> buf) override { return s_->Write(buf); }
  Error Close() override {
    s_->SetDeadline(Now());
    return s_->Close();
  }
  Error CloseWrite() override { return s_->Close(); }
  Error SetDeadline(Deadline t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return s_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  const mux::StreamPtr& stream() const { return s_; }

 private:
  mux::StreamPtr s_;
};

// Ends an exchange that stopped half-way: the installation's stream is
// reset so that it stops sending at once instead of filling the window of a
// stream nobody reads.
void abortUpstream(const net::ConnPtr& conn) {
  net::ConnPtr raw = conn;
  if (auto* tls = dynamic_cast<net::TLSConn*>(conn.get())) raw = tls->NetConn();
  if (auto* ycw = dynamic_cast<yamuxCloseWriter*>(raw.get())) {
    ycw->stream()->ResetContext(Context::Background());
  } else if (auto* st = dynamic_cast<mux::Stream*>(raw.get())) {
    st->ResetContext(Context::Background());
  } else if (raw) {
    raw->SetDeadline(Now());
    raw->Close();
  }
}

bool abortReason(const std::string& reason) {
  return reason == "error" || reason == "write_error" || reason == "response_error" ||
         reason == "response_too_large" || reason == "browser_write_error" ||
         reason == "undrained_response_body" || reason == "context_canceled" || reason == "panic";
}

// Notices a browser that hangs up while the proxy waits for the
// installation (a stalled answer would otherwise keep the exchange and its
// pooled connection until the installation sends again): the browser's end
// of stream during an exchange means it has gone, as HTTP servers commonly
// take it. The upstream connection's deadline then moves to now, which ends
// the exchange as a failure.
//
// One watcher thread serves every exchange of the process and looks at each
// browser once it has waited an interval, then every interval: an exchange
// registers and unregisters under a lock and costs no timer, no allocation
// and no wake-up of another thread, which a timer per exchange did (most
// exchanges end long before the first look).
class browserWatcher {
 public:
  struct entry {
    int fd = -1;
    net::ConnPtr upstream;
    TimePoint since;
    bool fired = false;
  };
  using handle = std::list<entry>::iterator;

  static browserWatcher& get() {
    // Never destroyed: exchanges may still end during exit.
    static browserWatcher* w = new browserWatcher();
    return *w;
  }

  handle add(int fd, net::ConnPtr upstream) {
    std::lock_guard<std::mutex> lk(mu_);
    handle h = live_.insert(live_.end(), entry{fd, std::move(upstream), Now(), false});
    added_ = true;
    if (sleeping_) {
      sleeping_ = false;
      cv_.notify_one();
    }
    return h;
  }

  // After remove returns the entry's upstream connection is not touched
  // again (it may already belong to someone else).
  void remove(handle h) {
    net::ConnPtr last;
    {
      std::lock_guard<std::mutex> lk(mu_);
      last = std::move(h->upstream);
      live_.erase(h);
    }
  }

 private:
  browserWatcher() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    // An idle proxy lets the thread sleep until the next exchange instead of
    // waking it every interval for nothing.
    int idleRounds = 0;
    for (;;) {
      if (added_ || !live_.empty()) idleRounds = 0;
      added_ = false;
      if (++idleRounds > kIdleRounds) {
        sleeping_ = true;
        cv_.wait(lk, [this] { return !sleeping_; });
        idleRounds = 0;
      }
      cv_.wait_for(lk, kBrowserWatchInterval);
      const TimePoint now = Now();
      for (entry& e : live_) {
        if (e.fired || now - e.since < kBrowserWatchInterval) continue;
#ifdef _WIN32
        // WSAPoll reports the browser's close as POLLHUP; it has no POLLRDHUP.
        pollfd p{};
        p.fd = static_cast<SOCKET>(e.fd);
        p.events = POLLRDNORM;
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
#else
        pollfd p{e.fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
#endif
          e.fired = true;
          e.upstream->SetDeadline(Now());
        }
      }
    }
  }

  static constexpr int kIdleRounds = 40;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<entry> live_;
  bool sleeping_ = false;
  bool added_ = false;
};

class browserWatch {
 public:
  browserWatch(int fd, net::ConnPtr upstream) {
    if (fd < 0) return;
    h_ = browserWatcher::get().add(fd, std::move(upstream));
  }
  ~browserWatch() { Stop(); }
  // After Stop returns the upstream connection is not touched again.
  void Stop() {
    if (!h_) return;
    browserWatcher::get().remove(*h_);
    h_.reset();
  }
  browserWatch(const browserWatch&) = delete;
  browserWatch& operator=(const browserWatch&) = delete;

 private:
  std::optional<browserWatcher::handle> h_;
};

// Releases the lease exactly once on every way out of an attempt, with the
// verdict last set (an exception unwinding the attempt counts as "panic").
class leaseGuard {
 public:
  explicit leaseGuard(upstreamLease& l) : l_(l), exceptions_(std::uncaught_exceptions()) {}
  ~leaseGuard() {
    if (std::uncaught_exceptions() > exceptions_) {
      reusable = false;
      reason = "panic";
    }
    ReleaseNow();
  }
  void ReleaseNow() {
    if (released_) return;
    released_ = true;
    if (watch != nullptr) watch->Stop();
    if (!reusable && abortReason(reason)) abortUpstream(l_.conn);
    if (l_.release) l_.release(reusable, reason);
  }
  bool reusable = false;
  std::string reason = "error";
  browserWatch* watch = nullptr;

 private:
  upstreamLease& l_;
  int exceptions_;
  bool released_ = false;
};

bool connectionAsksClose(const http::Response& resp) {
  if (resp.close) return true;
  for (const std::string& v : resp.header.Values("Connection"))
    if (headerHasToken(v, "close")) return true;
  return false;
}

bool requestHasBody(const http::Request& req) {
  if (!req.body) return false;
  if (auto* sb = dynamic_cast<http::StringBody*>(req.body.get())) return !sb->Remaining().empty();
  return req.content_length != 0;
}

bool defaultSleep(const Context& ctx, Duration d) { return sleepContext(ctx, d); }

}  // namespace

Error newUpstreamDialError(std::string stage, const Error& cause) {
  std::string text = stage + ": " + cause.Text();
  return Error::Typed(upstreamDialError{std::move(stage)}, std::move(text), cause);
}

bool sleepContext(const Context& ctx, Duration d) { return !ctx.Done().WaitFor(d); }

bool retryablePreReplayError(const Error& err) {
  if (err.ok()) return false;
  Error cause = err;
  if (err.As<upstreamDialError>() != nullptr && !err.Unwrap().ok()) cause = err.Unwrap();
  if (cause.Is(context::Canceled) || cause.Is(context::DeadlineExceeded) || cause.Timeout()) return false;
  return cause.Is(ErrEOF) || cause.Is(mux::ErrConnectionReset) || cause.Is(mux::ErrStreamClosed) ||
         cause.Is(mux::ErrSessionShutdown) || cause.Is(mux::ErrRemoteGoAway);
}

std::string sanitizePathForTelemetry(std::string_view uri) {
  size_t q = uri.find('?');
  std::string_view pathPart = uri.substr(0, q);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = pathPart.find('/', start);
    parts.emplace_back(pathPart.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string path(pathPart);
  if (parts.size() >= 5 && parts[1] == "ws" && parts[3] == "t" && !parts[4].empty()) {
    parts[4] = "[REDACTED]";
    path.clear();
    for (size_t i = 0; i < parts.size(); ++i) path += (i == 0 ? "" : "/") + parts[i];
  }
  if (q == std::string_view::npos) return path;
  std::string_view query = uri.substr(q + 1);
  std::string out = path + "?";
  for (size_t start = 0, i = 0;; ++i) {
    size_t amp = query.find('&', start);
    std::string_view elem = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (i > 0) out += "&";
    out += elem.substr(0, elem.find('=')) == "t" ? std::string_view("t=[REDACTED]") : elem;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void emitProxyPreReplayEvent(EventEmitter* emitter, const std::string& name, const http::Request& req,
                             const std::string& stage, int attempt, const Error& err) {
  if (emitter == nullptr) return;
  JSON arg = JSON::object();
  arg["method"] = req.method;
  arg["path"] = sanitizePathForTelemetry(req.url.RequestURI());
  arg["stage"] = stage;
  arg["attempt"] = attempt;
  if (!err.ok()) arg["error"] = err.Text();
  emitter->Emit(name, JSON::array({arg}));
}

void emitAcquireOrDialError(EventEmitter* emitter, const Error& err) {
  if (const auto* d = err.As<upstreamDialError>(); d != nullptr && d->stage == kStageOpen) {
    Error cause = err.Unwrap();
    emit1(emitter, "tunnel:substream_error", cause.ok() ? err.Text() : cause.Text());
    return;
  }
  if (err.Is(tunnelsession::ErrPoolAcquireTimeout)) return;
  emit1(emitter, "tunnel:error", "E2E TLS handshake: " + err.Text());
}

void resetRequestBody(http::Request& req) {
  if (!req.get_body) return;
  Result<http::BodyPtr> b = req.get_body();
  if (b.ok()) req.body = *b;
}

Forwarder::Forwarder(ForwardOptions opts) : opts_(std::move(opts)) {
  if (!opts_.sleep) opts_.sleep = defaultSleep;
  if (!opts_.writeResponse)
    opts_.writeResponse = [](net::Conn& c, const http::Response& r) { return http::WriteResponse(c, r); };
}

ForwarderPtr NewForwarder(ForwardOptions opts) { return std::make_shared<Forwarder>(std::move(opts)); }

Result<innerTLS> Forwarder::openInnerTLSOnce(const Context& ctx, StreamOpener& opener,
                                             const net::TLSConfig& config) {
  Result<mux::StreamPtr> s = [&] {
    auto [octx, cancel] = WithTimeout(ctx, opts_.openTimeout);
    Result<mux::StreamPtr> r = opener.Open(octx);
    cancel();
    return r;
  }();
  if (!s.ok()) return newUpstreamDialError(kStageOpen, s.err());
  auto raw = std::make_shared<yamuxCloseWriter>(*s);
  std::shared_ptr<net::TLSConn> tls = net::TLSConn::Client(raw, config.Clone());
  auto [hctx, cancel] = WithTimeout(ctx, opts_.handshakeTimeout);
  Error err = tls->Handshake(hctx);
  cancel();
  if (!err.ok()) {
    raw->SetDeadline(Now());
    tls->Close();
    return newUpstreamDialError(kStageTLSHandshake, err);
  }
  return innerTLS{*s, tls};
}

Result<innerTLS> Forwarder::openInnerTLSWithRetry(const Context& ctx, const http::Request& req,
                                                  StreamOpener& opener, const net::TLSConfig& config,
                                                  EventEmitter* emitter) {
  const int attempts = static_cast<int>(opts_.preReplayBackoff.size()) + 1;
  for (int n = 1;; ++n) {
    Result<innerTLS> r = openInnerTLSOnce(ctx, opener, config);
    if (r.ok()) {
      if (n > 1) emitProxyPreReplayEvent(emitter, "tunnel:proxy_pre_replay_retry_ok", req, "ok", n, {});
      return r;
    }
    if (n >= attempts || !ctx.Err().ok() || !retryablePreReplayError(r.err())) return r.err();
    const auto* d = r.err().As<upstreamDialError>();
    emitProxyPreReplayEvent(emitter, "tunnel:proxy_pre_replay_retry", req,
                            d != nullptr ? d->stage : "unknown", n, r.err());
    if (!opts_.sleep(ctx, opts_.preReplayBackoff[n - 1])) {
      Error cause = ctx.Err().ok() ? context::Canceled : ctx.Err();
      return newUpstreamDialError(kStageRetryWait, cause);
    }
  }
}

Result<upstreamLease> Forwarder::acquireRegularLease(const Context& ctx, const http::Request& req,
                                                     StreamOpener& opener,
                                                     tunnelsession::LeaseProvider* leases,
                                                     const ProxyDeps& deps) {
  if (leases != nullptr) {
    if (leases->Purpose() != tunnelsession::kPoolPurposeSession)
      return Error::New(fmt::format("tunnelproxy: session lease provider purpose {}, want {}",
                                    leases->Purpose(), tunnelsession::kPoolPurposeSession));
    Result<tunnelsession::LeaseToken> tok = leases->Acquire(ctx);
    if (!tok.ok()) return tok.err();
    tunnelsession::LeaseToken token = *tok;
    net::ConnPtr conn = token.Conn();
    if (!conn) {
      token.Release(false, "empty_entry");
      return Error::New("pool lease missing connection");
    }
    return upstreamLease{
        conn, [token](bool reusable, const std::string& reason) { token.Release(reusable, reason); }};
  }
  Result<innerTLS> t = openInnerTLSWithRetry(ctx, req, opener, deps.tlsConfig, deps.emitter.get());
  if (!t.ok()) return t.err();
  innerTLS inner = *t;
  return upstreamLease{inner.tls, [inner](bool, const std::string&) {
                         inner.tls->Close();
                         inner.stream->Close();
                       }};
}

attemptResult Forwarder::forwardRegularAttempt(const Context& ctx, net::Conn& browser, http::Request& req,
                                               StreamOpener& opener, tunnelsession::LeaseProvider* leases,
                                               const ProxyDeps& deps, const RequestRoute& route,
                                               const attemptAllowances& allow, int browserFD) {
  EventEmitter* emitter = deps.emitter.get();
  Result<upstreamLease> acquired = acquireRegularLease(ctx, req, opener, leases, deps);
  if (!acquired.ok()) {
    const Error& err = acquired.err();
    if (err.Is(context::Canceled) || !ctx.Err().ok()) return {retryCode::none, true, {}};
    emitAcquireOrDialError(emitter, err);
    if (err.Is(tunnelsession::ErrPoolAcquireTimeout)) {
      respondHTTPWithHeaders(browser, 503, "upstream unavailable", {{"Retry-After", {"1"}}});
      return {retryCode::none, true, {}};
    }
    return {retryCode::none, true, err};
  }
  upstreamLease lease = *acquired;
  // Declared before the guard so that it outlives the release.
  std::optional<browserWatch> watch;
  leaseGuard guard(lease);

  if (leases == nullptr) emit1(emitter, "tunnel:e2e_ready", deps.e2eServerName);

  const bool stepUpClass = route.cls == pc::kClassStepUpRequired;
  stepUpRotationSnapshot snap;
  if (stepUpClass) {
    if (route.kind == requestKind::regular) {
      snap = captureStepUpRotationSnapshot(deps.stepUp.get());
      if (!applyStepUpSnapshotInjection(req, snap))
        applyAuthInjection(req, route.kind, route.sessionID, deps.stepUp.get(), deps.tickets.get(),
                           deps.wssConnID.get());
    } else {
      applyAuthInjection(req, route.kind, route.sessionID, deps.stepUp.get(), deps.tickets.get(),
                         deps.wssConnID.get());
    }
  }
  if (deps.tracker) deps.tracker->RecordHTTPActivity();

  writeCountingConn upstream(*lease.conn);
  if (Error err = http::WriteRequest(upstream, req); !err.ok()) {
    emit1(emitter, "tunnel:proxy_replay_error", err.Text());
    guard.reason = "write_error";
    if (allow.transport) {
      const std::string& m = req.method;
      if (m == "GET" || m == "HEAD" || m == "OPTIONS") return {retryCode::transport, true, {}};
      if ((m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE") && upstream.BytesWritten() == 0)
        return {retryCode::transport, true, {}};
    }
    return {retryCode::none, true, err};
  }

  watch.emplace(browserFD, lease.conn);
  guard.watch = &*watch;
  net::BufReader br(upstream, kUpstreamReadBuffer);
  Result<http::Response> read = http::ReadResponse(br, &req);
  if (!read.ok()) {
    emit1(emitter, "tunnel:proxy_response_error", read.err().Text());
    guard.reason = "response_error";
    return {retryCode::none, true, read.err()};
  }
  http::Response& resp = *read;
  struct bodyCloser {
    http::Response& r;
    ~bodyCloser() {
      if (r.body) r.body->Close();
    }
  } closeBody{resp};

  const bool upstreamClose = connectionAsksClose(resp);
  const bool rotated =
      harvestAndStripStepUpRotationHeaders(&resp, snap, deps.tracker.get(), deps.stepUp.get());

  if (stepUpClass && !rotated) {
    inspect401Result v = inspect401(resp, route.kind);
    if (v.tooLarge) {
      emit1(emitter, "tunnel:proxy_response_error", "401 body exceeded safety cap");
      guard.reason = "response_too_large";
      return {retryCode::none, true, Error::New("upstream response too large")};
    }
    if (v.bytes.has_value()) rewrapBody(resp, std::move(*v.bytes));
    const bool cleanAfter401 = !upstreamClose && ctx.Err().ok() && br.Buffered() == 0;
    if (v.verdict == verdict401::stepUpRequired) {
      guard.reusable = cleanAfter401;
      guard.reason = "step_up_401";
      guard.ReleaseNow();
      if (allow.stepUp && hasFreshStepUpToken(deps.stepUp.get(), snap)) return {retryCode::stepUp, true, {}};
      if (snap.ok && deps.stepUp) deps.stepUp->ClearIfCurrent(snap.token, snap.generation, snap.revision);
      emit1(emitter, "tunnel:step_up_required", "");
      net::WriteString(browser, kStepUpRequired503);
      return {retryCode::none, true, {}};
    }
    if (v.verdict == verdict401::ticketRequired) {
      if (deps.tickets && !route.sessionID.empty()) deps.tickets->Clear(route.sessionID);
      if (route.kind == requestKind::file && req.method == "GET" && !requestHasBody(req) && allow.ticket) {
        // The refusal has been read whole, so the connection goes back
        // before the ticket is fetched: the fetch may need a connection of
        // the same pool.
        guard.reusable = cleanAfter401;
        guard.reason = "ticket_required_retry";
        guard.ReleaseNow();
        if (ensureAndInjectFileTicket(ctx, req, route.sessionID, deps.tickets.get(), deps.wssConnID.get(),
                                      opts_.ticketTimeout))
          return {retryCode::ticket, true, {}};
      }
      emitTicketRequired(emitter, route.kind, route.sessionID, route.requestURI);
    }
  }

  std::shared_ptr<drainTrackingBody> tracked;
  if (resp.body && resp.content_length > 0 && resp.transfer_encoding.empty() &&
      static_cast<size_t>(resp.content_length) <= std::min(br.Buffered(), kCoalescedBodyMax)) {
    // A small body that has already arrived whole goes out in the same
    // write as the head: nothing waits for it, and the browser is woken
    // once instead of twice.
    Result<std::string> whole = http::ReadBody(resp.body, static_cast<size_t>(resp.content_length));
    if (whole.ok()) rewrapBody(resp, std::move(*whole));
  }
  if (resp.body && !dynamic_cast<http::StringBody*>(resp.body.get())) {
    tracked = std::make_shared<drainTrackingBody>(resp.body);
    resp.body = tracked;
  }
  if (route.browserClose || upstreamClose) {
    resp.header.Set("Connection", "close");
    resp.close = true;
  } else {
    resp.header.Del("Connection");
    resp.close = false;
  }

  if (Error err = opts_.writeResponse(browser, resp); !err.ok()) {
    emit1(emitter, "tunnel:proxy_response_write_error", err.Text());
    guard.reason = "browser_write_error";
    return {retryCode::none, true, err};
  }
  if (tracked && resp.content_length != 0 && !tracked->Drained(resp.content_length)) {
    guard.reason = "undrained_response_body";
    return {retryCode::none, true, {}};
  }
  if (Error err = ctx.Err(); !err.ok()) {
    guard.reason = "context_canceled";
    return {retryCode::none, true, err};
  }
  guard.reusable = !upstreamClose && br.Buffered() == 0;
  guard.reason = "complete";
  return {retryCode::none, upstreamClose || route.browserClose, {}};
}

bool Forwarder::forwardRegularHTTP(const Context& ctx, net::Conn& browserConn, http::Request& req,
                                   StreamOpener& opener, tunnelsession::LeaseProvider* leases,
                                   const ProxyDeps& deps, const RequestRoute& route) {
  // Whether anything reached the browser decides whether a failure can
  // still be answered: after part of an answer, a plain 502 would be read
  // as the rest of that answer's body.
  writeCountingConn browser(browserConn);
  auto* socket = dynamic_cast<net::SocketConn*>(&browserConn);
  const int browserFD = socket != nullptr ? socket->fd() : -1;
  int transport = 0, stepUp = 0, ticket = 0;
  for (;;) {
    attemptAllowances allow{transport == 0, stepUp == 0, ticket == 0};
    attemptResult r = forwardRegularAttempt(ctx, browser, req, opener, leases, deps, route, allow, browserFD);
    switch (r.retry) {
      case retryCode::transport:
        if (transport > 0) break;
        ++transport;
        resetRequestBody(req);
        continue;
      case retryCode::stepUp:
        if (stepUp > 0) {
          emit1(deps.emitter.get(), "tunnel:step_up_required", "");
          net::WriteString(browser, kStepUpRequired503);
          return true;
        }
        ++stepUp;
        resetRequestBody(req);
        continue;
      case retryCode::ticket:
        if (ticket > 0) {
          emitTicketRequired(deps.emitter.get(), route.kind, route.sessionID, route.requestURI);
          return r.close;
        }
        ++ticket;
        resetRequestBody(req);
        continue;
      case retryCode::none:
        if (!r.err.ok()) {
          if (browser.BytesWritten() == 0) respondHTTP(browser, 502, "upstream unavailable");
          return true;
        }
        return r.close;
    }
    // A second transport retry was asked for: give up.
    if (browser.BytesWritten() == 0) respondHTTP(browser, 502, "upstream unavailable");
    return true;
  }
}

Error Forwarder::ensureAndInjectWSTicket(const Context& ctx, http::Request& req, const ProxyDeps& deps,
                                         const RequestRoute& route) {
  if (tunnelproxy::ensureAndInjectWSTicket(ctx, req, route.sessionID, deps.tickets.get(),
                                           deps.wssConnID.get(), opts_.ticketTimeout))
    return {};
  return Error::New("tunnelproxy: no ticket for the websocket session");
}

namespace {

std::shared_ptr<ProxyDeps> depsFor(const RunOptions& opts) {
  auto deps = std::make_shared<ProxyDeps>();
  deps->tlsConfig = opts.tlsConfig.Clone();
  deps->e2eServerName = opts.e2eServerName;
  deps->emitter = opts.emitter;
  deps->tracker = opts.tracker;
  deps->stepUp = opts.stepUp;
  deps->tickets = opts.tickets;
  deps->wssConnID = opts.wssConnID;
  deps->intake = opts.intake;
  deps->forwarder = NewForwarder(opts.forward);
  return deps;
}

}  // namespace

Error Run(const Context& ctx, StreamOpenerPtr opener, const RunOptions& opts) {
  return runWithOpenerAndPool(ctx, opts.listenAddr, std::move(opener), nullptr, depsFor(opts));
}

Error RunWithPool(const Context& ctx, StreamOpenerPtr opener,
                  std::shared_ptr<tunnelsession::LeaseProvider> pool, const RunOptions& opts) {
  if (!pool) return Error::New("tunnelproxy: RunWithPool needs the session pool");
  return runWithOpenerAndPool(ctx, opts.listenAddr, std::move(opener), std::move(pool), depsFor(opts));
}

}  // namespace brm::tunnelproxy
