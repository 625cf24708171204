/*
 * Sends the mode request and judges the status replies that come before SSH bytes. Both run as
 * time-limited phases of nativesshwire, and their failures leave here as a ResultError naming
 * side, phase, status and reason. A reply passes through line reading, JSON decoding and the pair
 * table, in that order, so a pair reported by a peer reaches callers only if that side may send
 * it. Nothing is kept between calls.
 */
#include "nativesshrelay/wire.h"

#include <fmt/format.h>

#include <cstdint>

#include "nativesshwire/wire.h"

namespace brm::nativesshrelay {

namespace {

struct AllowedPair {
  std::string_view status;
  std::string_view reason;
  bool broker;
  bool installation;
};

// Both texts must match in one row: denied/stream_limit has none and is refused, while
// busy/stream_limit is accepted from the broker but not from the installation. Keep one row per
// pair, because the lookup stops at the first match.
constexpr AllowedPair kAllowed[] = {
    {"ready", "", true, true},
    {"denied", "device_revoked", true, true},
    {"denied", "device_owner_unavailable", true, true},
    {"denied", "missing_broker_capability", true, true},
    {"denied", "force_password_change_required", true, true},
    {"busy", "stream_limit", true, false},
    {"protocol_error", "invalid_preface", true, false},
    {"protocol_error", "invalid_status", false, true},
    {"unsupported", "broker_unsupported", true, false},
    {"unsupported", "unsupported_version", true, true},
    {"unsupported", "installation_unsupported", true, false},
    {"unavailable", "installation_offline", true, false},
    {"unavailable", "dependency_unavailable", true, true},
    {"unavailable", "bastion_not_running", false, true},
};

}  // namespace

std::string ResultError::Text() const { return fmt::format("{}/{}: {}/{}", Side, Phase, Status, Reason); }

Error NewResultError(std::string side, std::string phase, std::string status, std::string reason,
                     Error cause) {
  // The text is built before the record is moved away, as a moved-from record no longer has
  // dependable strings. The cause is copied because both the record and the wrapping error need
  // it.
  ResultError rec{std::move(side), std::move(phase), std::move(status), std::move(reason), cause};
  std::string text = rec.Text();
  return Error::Typed(std::move(rec), std::move(text), cause);
}

std::string requestLine(std::string_view mode) {
  std::string line = R"({"v":1,"mode":")";
  line.append(mode);
  line.append("\"}\n");
  return line;
}

bool allowedStatus(std::string_view side, std::string_view status, std::string_view reason) {
  for (const auto& p : kAllowed) {
    if (p.status != status || p.reason != reason) continue;
    if (side == kSideBroker) return p.broker;
    if (side == kSideInstallation) return p.installation;
    return false;
  }
  return false;
}

Error writeRequest(const Context& ctx, net::Conn& conn, std::string_view mode) {
  const std::string line = requestLine(mode);
  Error err =
      nativesshwire::Phase(ctx, conn, [&](const Context&) { return nativesshwire::Write(conn, line); });
  if (!err.ok()) {
    return NewResultError(std::string(kSideInstallation), std::string(kPhaseRequest), "unavailable",
                          "dependency_unavailable", err);
  }
  return {};
}

Error readStatus(const Context& ctx, net::Conn& conn, std::string_view side) {
  int64_t v = 0;
  std::string status, reason;
  Error err = nativesshwire::Phase(ctx, conn, [&](const Context&) -> Error {
    auto line = nativesshwire::Line(conn, kStatusLineLimit);
    if (!line.ok()) return line.err();
    if (Error e = nativesshwire::Object(*line, {{"v", &v}, {"status", &status}, {"reason", &reason}});
        !e.ok())
      return e;
    // Object was given no optional members, so success must carry an empty reason too:
    // {"v":1,"status":"ready","reason":""} passes, but without reason it has already failed above.
    if (v != 1 || !allowedStatus(side, status, reason)) return nativesshwire::ErrProtocol;
    return {};
  });
  if (!err.ok()) {
    // A bad line noticed only after the deadline takes the other branch, because Phase then
    // returns the context's error in place of ErrProtocol.
    if (err.Is(nativesshwire::ErrProtocol)) {
      return NewResultError(std::string(side), std::string(kPhaseStatus), "protocol_error", "invalid_status",
                            err);
    }
    return NewResultError(std::string(side), std::string(kPhaseStatus), "unavailable",
                          "dependency_unavailable", err);
  }
  if (status == "ready") return {};
  return NewResultError(std::string(side), std::string(kPhaseStatus), status, reason);
}

}  // namespace brm::nativesshrelay
