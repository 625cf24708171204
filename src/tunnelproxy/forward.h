// Carrying browser requests to the installation and the answers back.
//
// A regular request travels inside an end-to-end TLS connection to the
// installation over one multiplexer stream: a pooled one leased from the
// "session" pool, or one opened for this request alone. Opening failures
// that cannot have reached the installation are retried after short waits;
// a request is sent once more only when nothing of it can have been acted
// on (a failed write of a GET, or of a POST of which no byte left), when a
// fresher step-up token exists for a step-up 401, or when a download ticket
// can be had for a ticket 401 — each kind at most once.
//
// Answers stream to the browser as they arrive. A pooled connection goes
// back to the pool as reusable only after a complete exchange that did not
// ask to close; every other ending discards it, so a browser that leaves in
// the middle of an answer ends the upstream exchange there.
//
// A WebSocket upgrade gets a stream and TLS connection of its own, is sent
// exactly once, and after a 101 its bytes are spliced both ways until both
// sides are done.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "tls/tls.h"
#include "tunnelproxy/inject.h"
#include "tunnelproxy/proxy.h"

namespace brm::tunnelproxy {

// Waits before the 2nd to 6th attempt to open a stream and its TLS.
inline const std::vector<Duration> kPreReplayBackoff = {100ms, 250ms, 500ms, 750ms, 1s};
inline constexpr Duration kOpenStreamTimeout = 20s;
inline constexpr Duration kInnerHandshakeTimeout = 5s;
// Bytes read from the installation at a time.
inline constexpr size_t kUpstreamReadBuffer = 32 * 1024;
// Largest answer body sent in one write with its head once it has arrived.
inline constexpr size_t kCoalescedBodyMax = 16 * 1024;
// How often a waiting exchange looks whether its browser has hung up.
inline constexpr Duration kBrowserWatchInterval = 250ms;

// The step-up answer, byte for byte.
inline constexpr std::string_view kStepUpRequired503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 44\r\n"
    "Connection: close\r\nRetry-After: 5\r\n\r\n{\"error\":\"step_up_required\",\"retry_after\":5}";

// Stages of a failed open.
inline constexpr const char* kStageOpen = "open";
inline constexpr const char* kStageTLSHandshake = "tls_handshake";
inline constexpr const char* kStageRetryWait = "retry_wait";

// A failed open of a stream or its TLS: "<stage>: <cause>", unwrapping to
// the cause; found with err.As<upstreamDialError>().
struct upstreamDialError {
  std::string stage;
};
Error newUpstreamDialError(std::string stage, const Error& cause);

enum class retryCode { none = 0, transport = 1, stepUp = 2, ticket = 3 };

struct attemptAllowances {
  bool transport = true;
  bool stepUp = true;
  bool ticket = true;
};

struct attemptResult {
  retryCode retry = retryCode::none;
  bool close = true;
  Error err;
};

// One upstream connection for one attempt; release runs exactly once.
struct upstreamLease {
  net::ConnPtr conn;
  std::function<void(bool reusable, const std::string& reason)> release;
};

struct innerTLS {
  mux::StreamPtr stream;
  std::shared_ptr<net::TLSConn> tls;
};

// Tunables; the defaults are the production values. Tests shorten them.
struct ForwardOptions {
  std::vector<Duration> preReplayBackoff = kPreReplayBackoff;
  Duration openTimeout = kOpenStreamTimeout;
  Duration handshakeTimeout = kInnerHandshakeTimeout;
  Duration ticketTimeout = kTicketFetchTimeout;
  // Waits d unless ctx ends first; true when the time passed.
  std::function<bool(const Context& ctx, Duration d)> sleep;
  // Writes an answer to the browser.
  std::function<Error(net::Conn& conn, const net::http::Response& resp)> writeResponse;
};

class Forwarder : public RequestForwarder, public std::enable_shared_from_this<Forwarder> {
 public:
  explicit Forwarder(ForwardOptions opts = {});

  bool forwardRegularHTTP(const Context& ctx, net::Conn& browser, net::http::Request& req,
                          StreamOpener& opener, tunnelsession::LeaseProvider* leases, const ProxyDeps& deps,
                          const RequestRoute& route) override;
  void handleWebSocketOneShot(const Context& ctx, net::ConnPtr browser, RequestReaderPtr reader,
                              net::http::Request& req, StreamOpener& opener, const ProxyDeps& deps,
                              const RequestRoute& route) override;
  Error ensureAndInjectWSTicket(const Context& ctx, net::http::Request& req, const ProxyDeps& deps,
                                const RequestRoute& route) override;

  attemptResult forwardRegularAttempt(const Context& ctx, net::Conn& browser, net::http::Request& req,
                                      StreamOpener& opener, tunnelsession::LeaseProvider* leases,
                                      const ProxyDeps& deps, const RequestRoute& route,
                                      const attemptAllowances& allow, int browserFD = -1);
  Result<upstreamLease> acquireRegularLease(const Context& ctx, const net::http::Request& req,
                                            StreamOpener& opener, tunnelsession::LeaseProvider* leases,
                                            const ProxyDeps& deps);
  Result<innerTLS> openInnerTLSWithRetry(const Context& ctx, const net::http::Request& req,
                                         StreamOpener& opener, const net::TLSConfig& config,
                                         EventEmitter* emitter);
  Result<innerTLS> openInnerTLSOnce(const Context& ctx, StreamOpener& opener, const net::TLSConfig& config);

  const ForwardOptions& options() const { return opts_; }

 private:
  ForwardOptions opts_;
};
using ForwarderPtr = std::shared_ptr<Forwarder>;

ForwarderPtr NewForwarder(ForwardOptions opts = {});

// Only failures that cannot have reached the installation and may pass:
// the end of the stream, a reset or closed stream, a multiplexer that shut
// down or stopped taking streams. Never a cancellation or a time-out.
bool retryablePreReplayError(const Error& err);
// The request URI with ticket path segments and "t" parameters hidden.
std::string sanitizePathForTelemetry(std::string_view uri);
void emitProxyPreReplayEvent(EventEmitter* emitter, const std::string& name, const net::http::Request& req,
                             const std::string& stage, int attempt, const Error& err);
void emitAcquireOrDialError(EventEmitter* emitter, const Error& err);
// A fresh body for sending the request again.
void resetRequestBody(net::http::Request& req);
bool sleepContext(const Context& ctx, Duration d);

// Splices a and b until both directions are done. Returns the bytes
// copied each way and why it ended: "both_eof", "fatal_a_to_b",
// "fatal_b_to_a" or "ctx_cancelled".
struct SpliceResult {
  int64_t aToB = 0;
  int64_t bToA = 0;
  std::string reason;
};
SpliceResult SpliceBidirectional(const Context& ctx, net::ConnPtr a, net::ConnPtr b);

// The proxy with the forwarder above: without pools every request opens
// its own stream and each browser connection carries one request; with the
// "session" pool browser connections stay open across requests.
struct RunOptions {
  std::string listenAddr;
  net::TLSConfig tlsConfig;
  std::string e2eServerName;
  EventEmitterPtr emitter;
  StepUpProviderPtr stepUp;
  TicketProviderPtr tickets;
  WSSConnIDProviderPtr wssConnID;
  ActivityTrackerPtr tracker;
  IntakeLimits intake;
  ForwardOptions forward;
};
Error Run(const Context& ctx, StreamOpenerPtr opener, const RunOptions& opts);
Error RunWithPool(const Context& ctx, StreamOpenerPtr opener,
                  std::shared_ptr<tunnelsession::LeaseProvider> pool, const RunOptions& opts);

}  // namespace brm::tunnelproxy
