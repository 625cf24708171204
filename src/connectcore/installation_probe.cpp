/*
 * Asks an installation's health endpoint over a newly opened substream and turns the outcome into
 * an event payload. The background loop builds a context with a time limit for one request, hands
 * it to the client's Probe, normalizes the answer and emits it when reachability differs from the
 * last report. Liveness is checked again after the blocking request and before the emit, so a
 * superseded probe falls silent instead of reporting for a newer connection. The reporting state
 * lives in the loop's own locals, so a restarted probe reports its first result again.
 */
#include "connectcore/installation_probe.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/task.h"
#include "substreamhttp/exchange.h"

namespace brm::connectcore {

namespace {

installationProbeResult failure(const Context& ctx, const Error& err) {
  installationProbeResult r;
  r.reason = "transport";
  // A deadline can surface as the error itself, as the state of the context, or as a socket
  // timeout caused by the deadline set on the connection. Any of the three counts as a timeout;
  // the rest is "transport".
  if (err.Is(context::DeadlineExceeded) || ctx.Err().Is(context::DeadlineExceeded) || err.Timeout()) {
    r.reason = "timeout";
  }
  r.err = err;
  return r;
}

}  // namespace

installationProbeResult installationProbeResult::normalized() const {
  installationProbeResult r = *this;
  if (r.reachable) {
    r.reason.clear();
    r.status = 0;
    r.err = {};
  } else if (r.reason.empty()) {
    r.reason = "transport";
  }
  return r;
}

JSON installationProbePayload(const installationProbeResult& r) {
  JSON o = JSON::object();
  o["reachable"] = r.reachable;
  o["endpoint"] = kHealthEndpoint;
  if (!r.reachable) {
    o["reason"] = r.reason;
    // Status 0 means that no HTTP answer was judged, so the key is left out. The error text stays
    // out of the payload and goes to the log line alone.
    if (r.status != 0) o["status"] = r.status;
  }
  return o;
}

// Zero and negative durations count as unset, and the result is a copy, so the caller's config
// keeps its own values.
installationProbeConfig installationProbeConfig::withDefaults() const {
  installationProbeConfig c = *this;
  if (c.FastInterval <= Duration::zero()) c.FastInterval = 3s;
  if (c.HeartbeatInterval <= Duration::zero()) c.HeartbeatInterval = 10s;
  if (c.RequestTimeout <= Duration::zero()) c.RequestTimeout = 2s;
  if (!c.Now) c.Now = [] { return brm::Now(); };
  if (!c.Sleep) {
    c.Sleep = [](const Context& ctx, Duration d) {
      // With nothing to wait for, the context is still checked, so a cancelled loop ends even when
      // its pace is already used up.
      if (d <= Duration::zero()) return !ctx.IsDone();
      return !ctx.Done().WaitFor(d);
    };
  }
  return c;
}

installationProbeResult sessionOpenerHealthClient::Probe(const Context& ctx) {
  if (!opener_) {
    installationProbeResult r;
    r.reason = "transport";
    r.err = Error::New("installation probe opener unavailable");
    return r;
  }
  auto stream = opener_(ctx);
  if (!stream.ok()) return failure(ctx, stream.err());
  net::ConnPtr raw = *stream;
  const Deadline deadline = ctx.GetDeadline();
  // The substream gets the context's deadline as well, so that reads and writes on it are bounded
  // by the request limit.
  if (deadline) raw->SetDeadline(deadline);

  // Works on a clone because the server name may be filled in below, and the stored config serves
  // later probes too.
  net::TLSConfig cfg = e2eTLS_ ? e2eTLS_->Clone() : net::TLSConfig{};
  if (cfg.server_name.empty()) cfg.server_name = e2eServerName_;
  net::ConnPtr conn;
  if (handshake_) {
    auto c = handshake_(ctx, raw, cfg);
    if (!c.ok()) {
      raw->Close();
      return failure(ctx, c.err());
    }
    conn = *c;
  } else {
    auto tls = net::TLSConn::Client(raw, cfg);
    if (Error err = tls->Handshake(ctx); !err.ok()) {
      tls->Close();
      raw->Close();
      return failure(ctx, err);
    }
    conn = tls;
  }
  if (deadline) conn->SetDeadline(deadline);

  substreamhttp::DoResult res =
      substreamhttp::Do(ctx, *conn, kHealthBodyLimit, substreamhttp::BodyModeTruncate, "GET",
                        "https://" + e2eServerName_ + kHealthEndpoint, "", false, {});
  // The inner connection is closed before the substream that carries it.
  conn->Close();
  raw->Close();
  if (!res.Err.ok()) return failure(ctx, res.Err);
  installationProbeResult r;
  // The status code alone decides: 200 is reachable, while 204 or 302 is reported as "http_status"
  // with its number.
  if (res.Result.StatusCode == 200) {
    r.reachable = true;
  } else {
    r.reason = "http_status";
    r.status = res.Result.StatusCode;
  }
  return r;
}

Signal startInstallationProbe(const Context& ctx, uint64_t generation, uint64_t seq,
                              std::shared_ptr<HealthClient> client, std::shared_ptr<GenerationOracle> oracle,
                              probeCurrentFunc isCurrent, std::function<void(const std::string&)> logf,
                              probeEmitFunc emit, installationProbeConfig config) {
  return Go("installation-probe", [=] {
    if (!client) return;
    const installationProbeConfig cfg = config.withDefaults();
    // An absent oracle or callback counts as agreement; those present must both confirm the
    // generation.
    auto fresh = [&] {
      if (oracle && !oracle->IsFresh(generation)) return false;
      return !isCurrent || isCurrent(generation, seq);
    };
    bool reported = false;
    bool lastReachable = false;
    while (!ctx.IsDone() && fresh()) {
      const TimePoint start = cfg.Now();
      installationProbeResult r;
      {
        auto [pctx, cancel] = WithTimeout(ctx, cfg.RequestTimeout);
        r = client->Probe(pctx);
        cancel();
      }
      if (ctx.IsDone() || !fresh()) return;
      r = r.normalized();
      if (!r.err.ok() && logf) {
        logf(fmt::format("installation probe failed: reason={} status={}: {}", r.reason, r.status,
                         r.err.Text()));
      }
      // The first result is reported whatever it is. After that only reachable itself is compared,
      // so a move from "timeout" to "http_status" is logged but emits no event.
      if (!reported || r.reachable != lastReachable) {
        if (ctx.IsDone() || !fresh()) return;
        if (emit) {
          emit(generation, r.reachable ? "tunnel:installation_ready" : "tunnel:installation_unreachable",
               JSON::array({installationProbePayload(r)}));
        }
        reported = true;
        lastReachable = r.reachable;
      }
      Duration pace = r.reachable ? cfg.HeartbeatInterval : cfg.FastInterval;
      // The pace runs from the start of the probe, not its end. With the defaults, a probe that
      // times out after 2 s waits 1 s more to fill the 3 s interval; one that took longer than its
      // interval waits zero.
      Duration wait = std::max<Duration>(Duration::zero(), pace - (cfg.Now() - start));
      if (!cfg.Sleep(ctx, wait)) return;
    }
  });
}

}  // namespace brm::connectcore
