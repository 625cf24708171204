/*
 * Proves that the broker session can carry a substream, opens a loopback listener and gives each
 * accepted connection a task of its own. That task loops over the requests of its connection:
 * read, check the framing, classify the path, refuse or normalise, then hand over to the
 * forwarder. Hooks on the context close the listener and the connections, which is how a blocked
 * accept or read learns of cancellation. The opener, the leases and the dependencies are shared by
 * all connection tasks.
 */
#include "tunnelproxy/proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "net/addr.h"
#include "net/socket.h"
#include "pathclassifier/classifier.h"

namespace brm::tunnelproxy {

namespace http = net::http;
namespace pc = pathclassifier;

namespace {

// Adapts a callable to the interface. Connection tasks share one opener, so the callable must cope
// with concurrent calls and must not be empty.
class funcOpener : public StreamOpener {
 public:
  explicit funcOpener(std::function<Result<mux::StreamPtr>(const Context&)> fn) : fn_(std::move(fn)) {}
  Result<mux::StreamPtr> Open(const Context& ctx) override { return fn_(ctx); }

 private:
  std::function<Result<mux::StreamPtr>(const Context&)> fn_;
};

class funcEmitter : public EventEmitter {
 public:
  explicit funcEmitter(std::function<void(const std::string&, const JSON&)> fn) : fn_(std::move(fn)) {}
  void Emit(const std::string& name, const JSON& args) override { fn_(name, args); }

 private:
  std::function<void(const std::string&, const JSON&)> fn_;
};

// Without an emitter the event is dropped. The text becomes the single positional argument.
void emit(const ProxyDeps& deps, const std::string& name, const std::string& arg) {
  if (deps.emitter) deps.emitter->Emit(name, JSON::array({arg}));
}

Error checkLoopback(const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp.ok()) return hp.err();
  auto ip = net::ParseIP(hp->host);
  // The host must be an IP literal, so a host name is refused even if it would resolve to a
  // loopback address.
  if (!ip || !ip->IsLoopback()) return Error::New("tunnelproxy: listen address must be a loopback IP");
  return {};
}

// Pause after consecutive accept failures (a full descriptor table would
// otherwise spin the loop and flood the event log): 5 ms doubling to 1 s.
Duration acceptBackoff(int failures) {
  Duration d = std::chrono::milliseconds(5);
  // The first failure waits 5 ms, the eighth 640 ms, and the ninth is cut from 1280 ms to 1 s. The
  // loop stops doubling once a second is reached, so a long run of failures cannot overflow the
  // duration.
  for (int i = 1; i < failures && d < std::chrono::seconds(1); ++i) d *= 2;
  return std::min<Duration>(d, std::chrono::seconds(1));
}

bool isWebSocketUpgrade(const http::Request& req) {
  // Connection is a list, as in "keep-alive, Upgrade", so it is searched rather than compared
  // whole.
  return EqualFold(req.header.Get("Upgrade"), "websocket") &&
         ToLower(req.header.Get("Connection")).find("upgrade") != std::string::npos;
}

}  // namespace

StreamOpenerPtr StreamOpenerFunc(std::function<Result<mux::StreamPtr>(const Context&)> fn) {
  return std::make_shared<funcOpener>(std::move(fn));
}

StreamOpenerPtr SessionStreamOpener(std::shared_ptr<tunnelsession::SessionOpener> opener) {
  return StreamOpenerFunc([opener = std::move(opener)](const Context& ctx) { return opener->Open(ctx); });
}

EventEmitterPtr EventEmitterFunc(std::function<void(const std::string& name, const JSON& args)> fn) {
  return std::make_shared<funcEmitter>(std::move(fn));
}

Result<IntakeLimits> LoadIntakeLimitsFromEnv() {
  return LoadIntakeLimitsFromEnv([](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // A std::string must not be built from a null pointer. Unset and empty variables thus look the
    // same and keep the default limits.
    return std::string(v == nullptr ? "" : v);
  });
}

Result<IntakeLimits> LoadIntakeLimitsFromEnv(const EnvLookup& lookup) {
  IntakeLimits limits;
  std::string v = lookup(kEnvProxyMaxRequestBody);
  if (v.empty()) return limits;
  Result<int64_t> n = ParseInt64(v);
  // The parse result is checked before its value is used. A bad value is an error instead of a
  // silent return to the default.
  if (!n.ok() || *n < 1 || *n > (int64_t{1} << 62))
    return Error::New(fmt::format("{}={}: must be a whole number of bytes from 1 to {}",
                                  kEnvProxyMaxRequestBody, Quote(v), int64_t{1} << 62));
  limits.max_body = *n;
  return limits;
}

void respondHTTPWithHeaders(net::Conn& conn, int status, std::string_view message,
                            const std::map<std::string, std::vector<std::string>>& extra) {
  std::string_view reason = http::StatusText(status);
  if (reason.empty()) reason = "status";
  // The length counts the line feed added after the message: "bad request" has 11 characters and
  // is announced as 12.
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n",
      status, reason, message.size() + 1);
  for (const auto& [name, values] : extra)
    for (const auto& value : values) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("\r\n{}\n", message);
  net::WriteString(conn, out);
}

void respondHTTP(net::Conn& conn, int status, std::string_view message) {
  respondHTTPWithHeaders(conn, status, message, {});
}

void handleConnWithLeases(const Context& ctx, net::ConnPtr conn, StreamOpenerPtr opener,
                          std::shared_ptr<tunnelsession::LeaseProvider> leases,
                          std::shared_ptr<const ProxyDeps> deps) {
  // The hook holds its own reference to the connection. Closing it from there wakes a read that
  // this task is blocked in.
  AfterFuncHandle closer = AfterFunc(ctx, [conn] { conn->Close(); });
  // Runs on every return path, so no branch below has to close the connection itself. The hook is
  // stopped first, as it is no longer needed once the task ends.
  struct Done {
    AfterFuncHandle& closer;
    net::ConnPtr& conn;
    ~Done() {
      closer.Stop();
      conn->Close();
    }
  } done{closer, conn};

  const std::string remote = conn->RemoteAddr().String();
  emit(*deps, "tunnel:local_accept", remote);
  RequestReaderPtr reader = RequestReader::New(conn);

  for (;;) {
    if (!ctx.Err().ok()) return;
    ProxyRequest pr = readRequestForProxy(reader, deps->intake);
    if (!pr.err.ok()) {
      // A cancelled proxy closed the connection under the read: not the
      // browser's fault, nothing to answer.
      if (pr.err.Is(ErrEOF) || !ctx.Err().ok()) return;
      emit(*deps, "tunnel:proxy_bad_request", pr.err.Text());
      // The browser gets only a fixed text for the status, while the detailed error goes to the
      // event.
      int status = intakeErrorStatus(pr.err);
      respondHTTP(*conn, status, status == 413 ? ErrRequestBodyTooLarge.Text() : "bad request");
      return;
    }
    // Later reads must go through the reader handed back, both for the next request and for a
    // WebSocket takeover, as it may hold bytes already received.
    reader = pr.reader;
    http::Request& req = pr.req;
    if (FramingVerdict v = validateRequestFraming(req, *reader, deps->intake); !v.err.ok()) {
      if (!ctx.Err().ok()) return;
      emit(*deps, "tunnel:proxy_bad_request", v.err.Text());
      respondHTTP(*conn, v.status, v.status == 413 ? ErrRequestBodyTooLarge.Text() : "bad request");
      return;
    }

    RequestRoute route;
    // Must be saved here, because req.close is overwritten before forwarding.
    route.browserClose = req.close;

    if (req.method == "CONNECT") {
      respondHTTP(*conn, 405, "method not allowed");
      emit(*deps, "tunnel:proxy_connect_blocked", req.url.host);
      return;
    }

    pc::Classification c = pc::Classify(&req.url);
    route.cls = c.cls;
    if (c.cls == pc::kClassCredentialGrade) {
      respondHTTP(*conn, 403, "credential-grade requires internal UI");
      emit(*deps, "tunnel:proxy_sensitive_denied", c.normalized);
      return;
    }
    // This is a list of what may pass: a class added to the classifier stays refused until it is
    // named here.
    if (c.cls != pc::kClassPublic && c.cls != pc::kClassStepUpExempt && c.cls != pc::kClassBootstrapStatic &&
        c.cls != pc::kClassStepUpRequired) {
      respondHTTP(*conn, 403, "endpoint not available");
      emit(*deps, "tunnel:proxy_blocked", c.normalized);
      return;
    }

    if (c.cls == pc::kClassStepUpRequired) {
      // Changes the URL in place, so it must run before the forwarder sees the request. Requests
      // of the other classes keep their query, including a "t" parameter, and stay regular.
      TicketTarget t = normalizeAndClassify(req);
      route.kind = t.kind;
      route.sessionID = std::move(t.sessionID);
      route.requestURI = std::move(t.requestURI);
    }

    // The forwarder now owns the exchange, including any ticket the upgrade needs. No further
    // request can be read from this connection, so the loop ends.
    if (isWebSocketUpgrade(req)) {
      deps->forwarder->handleWebSocketOneShot(ctx, conn, reader, req, *opener, *deps, route);
      return;
    }

    // A WebSocket path requested without upgrade headers. The ticket must be in the URL before the
    // request is forwarded as a regular one.
    if (route.kind == requestKind::ws && c.cls == pc::kClassStepUpRequired) {
      if (Error e = deps->forwarder->ensureAndInjectWSTicket(ctx, req, *deps, route); !e.ok()) {
        emit(*deps, "tunnel:step_up_required", "");
        respondHTTPWithHeaders(*conn, 503, "step-up required", {{"Retry-After", {"5"}}});
        return;
      }
    }

    // With leases the connection to the installation can be reused, so the browser's own
    // Connection header must not decide its fate. Without them each exchange asks for a close.
    if (leases) {
      req.header.Del("Connection");
      req.close = false;
    } else {
      req.header.Set("Connection", "close");
      req.close = true;
    }

    bool closeAfter =
        deps->forwarder->forwardRegularHTTP(ctx, *conn, req, *opener, leases.get(), *deps, route);
    emit(*deps, "tunnel:session_done", remote + "|http_request");
    // The browser's wish to close was hidden from the installation above, so it is honoured here.
    if (!leases || route.browserClose || closeAfter) return;
  }
}

Error acceptLoopGeneric(const Context& ctx, net::Listener& listener, StreamOpenerPtr opener,
                        std::shared_ptr<tunnelsession::LeaseProvider> leases,
                        std::shared_ptr<const ProxyDeps> deps) {
  int failures = 0;
  for (;;) {
    Result<net::ConnPtr> c = listener.Accept();
    if (!c.ok()) {
      // Cancellation closes the listener and makes the accept fail. Testing the context first
      // keeps a normal shutdown from being reported as an accept error.
      if (Error e = ctx.Err(); !e.ok()) return e;
      emit(*deps, "tunnel:accept_error", c.err().Text());
      // Waiting on the context rather than sleeping lets cancellation end the pause early.
      ctx.Done().WaitFor(acceptBackoff(++failures));
      continue;
    }
    failures = 0;
    // Everything is captured by value, since the task outlives this pass and may outlive the loop.
    Go("tunnelproxy-conn",
       [ctx, conn = *c, opener, leases, deps] { handleConnWithLeases(ctx, conn, opener, leases, deps); });
  }
}

Error runWithOpenerAndPool(const Context& ctx, const std::string& listenAddr, StreamOpenerPtr opener,
                           std::shared_ptr<tunnelsession::LeaseProvider> leases,
                           std::shared_ptr<const ProxyDeps> deps) {
  if (!opener || !deps || !deps->forwarder)
    return Error::New("tunnelproxy: opener, dependencies and forwarder are required");
  {
    // Comes before the listener, so that no port is opened while the broker session cannot carry
    // requests. The timeout applies to this one open.
    auto [pctx, cancel] = WithTimeout(ctx, deps->preflightTimeout);
    Result<mux::StreamPtr> s = opener->Open(pctx);
    cancel();
    if (!s.ok()) return Error::Wrap("preflight broker handshake", s.err());
    (*s)->Close();
  }
  if (Error e = checkLoopback(listenAddr); !e.ok())
    return Error::Wrap(fmt::format("listen {}", listenAddr), e);
  Result<net::ListenerPtr> l = net::ListenTCP(listenAddr);
  if (!l.ok()) return Error::Wrap(fmt::format("listen {}", listenAddr), l.err());
  net::ListenerPtr listener = *l;
  AfterFuncHandle watcher = AfterFunc(ctx, [listener] { listener->Close(); });
  // Reports the address really bound, which matters when port 0 was asked for. Browsers may
  // connect from this moment, as the listening socket queues them until the loop accepts.
  emit(*deps, "tunnel:listener_ready", listener->Address().String());
  Error err = acceptLoopGeneric(ctx, *listener, opener, leases, deps);
  // The connection tasks are not awaited here; each has its own hook on the context.
  watcher.Stop();
  listener->Close();
  return err;
}

}  // namespace brm::tunnelproxy
