// The local proxy: a loopback HTTP/1.1 origin for the user's browser.
//
// Every browser request is read through the strict intake (framing.h),
// classified by its path, and either refused with a short plain-text answer
// or handed to the RequestForwarder, which carries it to the installation.
// One task accepts connections, one task per connection drives its requests
// strictly one after the other. Cancelling the context closes the listener
// and every open browser connection at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/http.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "net/socket.h"
#include "tls/tls.h"
#include "tunnelproxy/activity_tracker.h"
#include "tunnelproxy/framing.h"
#include "tunnelproxy/normalize.h"
#include "tunnelproxy/providers.h"
#include "tunnelproxy/request_reader.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session_opener.h"

namespace brm::tunnelproxy {

// Opens one fresh "session" substream (class preface written).
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual Result<mux::StreamPtr> Open(const Context& ctx) = 0;
};
using StreamOpenerPtr = std::shared_ptr<StreamOpener>;
StreamOpenerPtr StreamOpenerFunc(std::function<Result<mux::StreamPtr>(const Context&)> fn);
// The broker session's opener of "session" substreams.
StreamOpenerPtr SessionStreamOpener(std::shared_ptr<tunnelsession::SessionOpener> opener);

// Receives the proxy's events; args is the JSON array of positional
// arguments (exactly one for every proxy event). Called from many threads.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Emit(const std::string& name, const JSON& args) = 0;
};
using EventEmitterPtr = std::shared_ptr<EventEmitter>;
EventEmitterPtr EventEmitterFunc(std::function<void(const std::string& name, const JSON& args)> fn);

// What the driver learned about one browser request.
struct RequestRoute {
  std::string cls;
  // Ticket target; set only for class "stepup_required".
  requestKind kind = requestKind::regular;
  std::string sessionID;
  std::string requestURI;
  // The browser asked to close its connection after the answer.
  bool browserClose = false;
};

struct ProxyDeps;

// Carries accepted requests to the installation: regular forwarding with
// retries and authentication injection, tickets, WebSocket splices. The
// driver refuses what must not pass before anything reaches it.
class RequestForwarder {
 public:
  virtual ~RequestForwarder() = default;
  // Answers the browser (also with the failure answers); true when the
  // browser connection must close afterwards. leases is null without pools.
  virtual bool forwardRegularHTTP(const Context& ctx, net::Conn& browser, net::http::Request& req,
                                  StreamOpener& opener, tunnelsession::LeaseProvider* leases,
                                  const ProxyDeps& deps, const RequestRoute& route) = 0;
  // Takes over the browser connection (with the bytes its reader still
  // holds) for a WebSocket upgrade; the driver returns when this returns.
  virtual void handleWebSocketOneShot(const Context& ctx, net::ConnPtr browser, RequestReaderPtr reader,
                                      net::http::Request& req, StreamOpener& opener, const ProxyDeps& deps,
                                      const RequestRoute& route) = 0;
  // A plain request to a WebSocket path needs a ticket in it; an error when
  // none can be had (the driver then answers 503 "step-up required").
  virtual Error ensureAndInjectWSTicket(const Context& ctx, net::http::Request& req, const ProxyDeps& deps,
                                        const RequestRoute& route) = 0;
};

// What every connection of one listener shares; fixed for the listener's life.
struct ProxyDeps {
  // Inner end-to-end TLS settings towards the installation; cloned per use.
  net::TLSConfig tlsConfig;
  std::string e2eServerName;
  EventEmitterPtr emitter;     // may be null
  ActivityTrackerPtr tracker;  // may be null
  // Sources of step-up tokens, tickets and the broker connection id; each
  // may be null (requests then go out without that proof).
  StepUpProviderPtr stepUp;
  TicketProviderPtr tickets;
  WSSConnIDProviderPtr wssConnID;
  IntakeLimits intake;
  std::shared_ptr<RequestForwarder> forwarder;  // required
  // Bound of the start-up check that the broker session carries a substream.
  Duration preflightTimeout = std::chrono::seconds(10);
};

// Environment override of the request body cap, a whole number of bytes.
inline constexpr const char* kEnvProxyMaxRequestBody = "BRM_PROXY_MAX_REQUEST_BODY_BYTES";
using EnvLookup = std::function<std::string(const std::string& name)>;
// The default limits, with the cap from the environment when the variable is
// set and not empty; a value that is not a whole number from 1 to 2^62 is an
// error naming the variable.
Result<IntakeLimits> LoadIntakeLimitsFromEnv();
Result<IntakeLimits> LoadIntakeLimitsFromEnv(const EnvLookup& lookup);

// Runs the proxy until ctx ends: a preflight substream (closed at once),
// then a listener on the loopback address ("127.0.0.1:0" picks a port),
// "tunnel:listener_ready", and the accept loop. Returns the context's error
// after cancellation, "preflight broker handshake: <cause>", or
// "listen <addr>: <cause>". With leases, browser connections stay open
// across requests; without, each carries one request.
Error runWithOpenerAndPool(const Context& ctx, const std::string& listenAddr, StreamOpenerPtr opener,
                           std::shared_ptr<tunnelsession::LeaseProvider> leases,
                           std::shared_ptr<const ProxyDeps> deps);

// The accept loop over an open listener (closed by the caller).
Error acceptLoopGeneric(const Context& ctx, net::Listener& listener, StreamOpenerPtr opener,
                        std::shared_ptr<tunnelsession::LeaseProvider> leases,
                        std::shared_ptr<const ProxyDeps> deps);

// Drives one browser connection until it is done; closes it on return and as
// soon as ctx ends.
void handleConnWithLeases(const Context& ctx, net::ConnPtr conn, StreamOpenerPtr opener,
                          std::shared_ptr<tunnelsession::LeaseProvider> leases,
                          std::shared_ptr<const ProxyDeps> deps);

// The plain-text answer after which the caller closes the connection:
// status line, text/plain, length, "Connection: close", extra headers, and
// the message with a line feed. Write errors are ignored.
void respondHTTPWithHeaders(net::Conn& conn, int status, std::string_view message,
                            const std::map<std::string, std::vector<std::string>>& extra);
void respondHTTP(net::Conn& conn, int status, std::string_view message);

}  // namespace brm::tunnelproxy
