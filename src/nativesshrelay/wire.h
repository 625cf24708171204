// The lines exchanged with the broker and the installation before SSH bytes
// flow: the request line this side writes, the status lines it reads, the
// (status, reason) pairs each side may send, and ResultError, which says
// where a native SSH connection failed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"

namespace brm::nativesshrelay {

// Sides.
inline constexpr std::string_view kSideBroker = "broker";
inline constexpr std::string_view kSideInstallation = "installation";

// Phases.
inline constexpr std::string_view kPhaseOpen = "open";
inline constexpr std::string_view kPhaseStatus = "status";
inline constexpr std::string_view kPhaseTLS = "tls";
inline constexpr std::string_view kPhaseRequest = "request";

// Request modes: a check of the whole path (closed right after the status
// line) and a relayed SSH connection.
inline constexpr std::string_view kModeProbe = "probe";
inline constexpr std::string_view kModeOpen = "open";

// Longest status line this side reads, LF included.
inline constexpr int kStatusLineLimit = 1024;

// The typed record of a failed native SSH step; find it with
// err.As<nativesshrelay::ResultError>(). Status and Reason are the pair the
// peer reported, or the one this side chose for a failure of its own.
struct ResultError {
  std::string Side;
  std::string Phase;
  std::string Status;
  std::string Reason;
  Error Cause;  // may be empty

  // "side/phase: status/reason"; the cause is not part of the text.
  std::string Text() const;
  Error Unwrap() const { return Cause; }
};

// An error whose text is the record's Text() and that unwraps to cause.
Error NewResultError(std::string side, std::string phase, std::string status, std::string reason,
                     Error cause = {});

// `{"v":1,"mode":"<mode>"}` followed by LF. The mode goes in as it stands;
// only kModeProbe and kModeOpen are ever passed.
std::string requestLine(std::string_view mode);

// Whether side ("broker" or "installation") may send the pair; an unknown
// side may send none.
bool allowedStatus(std::string_view side, std::string_view status, std::string_view reason);

// Writes the request line in one phase; a failure is
// installation/request: unavailable/dependency_unavailable with the cause.
Error writeRequest(const Context& ctx, net::Conn& conn, std::string_view mode);

// Reads and checks one status line from side in one phase. "ready" is
// success; another allowed pair is a ResultError with that pair and no
// cause; a malformed line or a pair the side may not send is
// protocol_error/invalid_status, and any other failure (end of stream, time
// limit, read error) unavailable/dependency_unavailable, both with the cause.
Error readStatus(const Context& ctx, net::Conn& conn, std::string_view side);

}  // namespace brm::nativesshrelay
