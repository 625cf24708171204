// Proof of step-up on the way out, and what the installation says about it
// on the way back.
//
// The browser never holds a step-up token or a ticket: the proxy adds them
// to requests that need step-up (the token and its bnonce as headers; a
// one-shot ticket in the path of a WebSocket or the query of a download),
// takes a rotated token out of the answer before the browser sees it, and
// reads a 401 to learn whether the token or ticket was refused. Absent
// providers make every operation a no-op.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "http/http.h"
#include "net/conn.h"
#include "tunnelproxy/activity_tracker.h"
#include "tunnelproxy/normalize.h"
#include "tunnelproxy/providers.h"

namespace brm::tunnelproxy {

class EventEmitter;

inline constexpr const char* kHeaderStepUp = "X-BM-Broker-StepUp";
inline constexpr const char* kHeaderStepUpBNonce = "X-BM-Broker-StepUp-BNonce";
inline constexpr const char* kHeaderStepUpRotated = "X-BM-Broker-StepUp-Rotated";
inline constexpr const char* kHeaderStepUpAbsExp = "X-BM-Broker-StepUp-AbsExp";
inline constexpr const char* kHeaderStepUpIdleSeconds = "X-BM-Broker-StepUp-IdleSeconds";

// A 401 JSON body is read up to this many bytes; more is refused.
inline constexpr int64_t kMax401Body = 1048576;
// Only this much of a 401 body is decoded.
inline constexpr size_t k401DecodePrefix = 4096;
// Bound of asking the broker for a ticket.
inline constexpr Duration kTicketFetchTimeout = 20s;

// The token as it was sent, so that a rotation or a clearing applies only if
// the store has not changed since.
struct stepUpRotationSnapshot {
  std::string token;
  std::string bnonce;
  uint64_t generation = 0;
  uint64_t revision = 0;
  bool ok = false;
};

struct stepUpRotation {
  std::string token;
  WallTime expiresAt{};
  Duration idleTTL{0};
  bool ok = false;
};

enum class verdict401 { none = 0, stepUpRequired = 1, ticketRequired = 2 };

struct inspect401Result {
  verdict401 verdict = verdict401::none;
  // The body bytes read, to be put back as the body; nullopt when nothing
  // was read.
  std::optional<std::string> bytes;
  bool tooLarge = false;
};

stepUpRotationSnapshot captureStepUpRotationSnapshot(StepUpProvider* provider);
bool applyStepUpSnapshotInjection(net::http::Request& req, const stepUpRotationSnapshot& snap);
void applyAuthInjection(net::http::Request& req, requestKind kind, const std::string& sessionID,
                        StepUpProvider* stepUp, TicketProvider* tickets, WSSConnIDProvider* wss);
// The store holds a usable token other than the one in the snapshot.
bool hasFreshStepUpToken(StepUpProvider* provider, const stepUpRotationSnapshot& snap);
stepUpRotation parseStepUpRotationHeaders(const net::http::Header& h);
void stripStepUpRotationHeaders(net::http::Header& h);
// Stores an announced rotation (when the snapshot is still current) and
// always removes the rotation headers; true when they were complete and
// valid, whether or not the store took the token.
bool harvestAndStripStepUpRotationHeaders(net::http::Response* resp, const stepUpRotationSnapshot& snap,
                                          ActivityTracker* tracker, StepUpProvider* provider);
bool isJSONContentType(std::string_view value);
inspect401Result inspect401(net::http::Response& resp, requestKind kind);
// Replaces the body by the bytes already read from it.
void rewrapBody(net::http::Response& resp, std::string bytes);

void injectTicketWS(net::http::Request& req, const std::string& sessionID, const std::string& ticket);
void injectTicketFile(net::http::Request& req, const std::string& ticket);
bool ensureAndInjectWSTicket(const Context& ctx, net::http::Request& req, const std::string& sessionID,
                             TicketProvider* tickets, WSSConnIDProvider* wss,
                             Duration timeout = kTicketFetchTimeout);
bool ensureAndInjectFileTicket(const Context& ctx, net::http::Request& req, const std::string& sessionID,
                               TicketProvider* tickets, WSSConnIDProvider* wss,
                               Duration timeout = kTicketFetchTimeout);

void emitTicketRequired(EventEmitter* emitter, requestKind kind, const std::string& sessionID,
                        const std::string& requestURI);

// The non-101 answer to a WebSocket upgrade: reads a step-up 401 and
// reports it. Returns false when the body was too large; 502 has then been
// answered and the caller stops.
bool handle401ForOneShot(net::Conn& browser, net::http::Response& resp, EventEmitter* emitter,
                         StepUpProvider* stepUp, TicketProvider* tickets, const stepUpRotationSnapshot& snap,
                         requestKind kind, const std::string& sessionID, const std::string& requestURI);

}  // namespace brm::tunnelproxy
