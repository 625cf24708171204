// Whether the installation behind a ready broker session answers: its
// health endpoint is asked through the tunnel the way a browser request
// travels (a "session" substream opened outside the pools, inner TLS,
// HTTP/1.1), fast while it is unreachable and slowly while it is reachable,
// and only changes are reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "tls/tls.h"

namespace brm::connectcore {

inline constexpr const char* kHealthEndpoint = "/api/health";
inline constexpr int64_t kHealthBodyLimit = 4096;

struct installationProbeResult {
  bool reachable = false;
  // "timeout", "transport", "http_status", "pool_disabled"; empty when reachable.
  std::string reason;
  int status = 0;  // the HTTP status for "http_status"
  Error err;       // kept for the log line

  // A reachable result carries nothing else; an unreachable one without a
  // reason is a transport failure.
  installationProbeResult normalized() const;
};

// The event argument of a result.
JSON installationProbePayload(const installationProbeResult& r);

struct installationProbeConfig {
  Duration FastInterval{0};       // 3 s: pace while unreachable
  Duration HeartbeatInterval{0};  // 10 s: pace while reachable
  Duration RequestTimeout{0};     // 2 s: limit of one probe
  std::function<TimePoint()> Now;
  // Waits d; false if ctx ended first.
  std::function<bool(const Context& ctx, Duration d)> Sleep;

  installationProbeConfig withDefaults() const;
};

// Whether a generation is still the live one.
class GenerationOracle {
 public:
  virtual ~GenerationOracle() = default;
  virtual bool IsFresh(uint64_t generation) = 0;
};

class HealthClient {
 public:
  virtual ~HealthClient() = default;
  virtual installationProbeResult Probe(const Context& ctx) = 0;
};

// Opens one "session" substream with its preface.
using probeOpener = std::function<Result<mux::StreamPtr>(const Context& ctx)>;
// Replaces the inner TLS handshake (tests).
using probeHandshake =
    std::function<Result<net::ConnPtr>(const Context& ctx, net::ConnPtr raw, const net::TLSConfig& config)>;

// The default health client: a fresh substream of the connection's opener,
// inner TLS pinned to the installation, one GET of the health endpoint.
class sessionOpenerHealthClient : public HealthClient {
 public:
  sessionOpenerHealthClient(probeOpener opener, std::optional<net::TLSConfig> e2eTLS,
                            std::string e2eServerName, probeHandshake handshake = {})
      : opener_(std::move(opener)),
        e2eTLS_(std::move(e2eTLS)),
        e2eServerName_(std::move(e2eServerName)),
        handshake_(std::move(handshake)) {}
  installationProbeResult Probe(const Context& ctx) override;

 private:
  probeOpener opener_;
  std::optional<net::TLSConfig> e2eTLS_;
  std::string e2eServerName_;
  probeHandshake handshake_;
};

// The probe's view of its engine: whether it is still the current probe.
using probeCurrentFunc = std::function<bool(uint64_t generation, uint64_t seq)>;
using probeEmitFunc = std::function<void(uint64_t generation, const std::string& name, const JSON& args)>;

// Starts the probe loop in the background; the signal closes when it ends.
Signal startInstallationProbe(const Context& ctx, uint64_t generation, uint64_t seq,
                              std::shared_ptr<HealthClient> client, std::shared_ptr<GenerationOracle> oracle,
                              probeCurrentFunc isCurrent, std::function<void(const std::string&)> logf,
                              probeEmitFunc emit, installationProbeConfig config);

}  // namespace brm::connectcore
