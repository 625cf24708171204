// Ticket targets of requests that need step-up: browser-supplied tickets are
// removed, and WebSocket and file-download paths are recognised with their
// installation session id.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace brm::tunnelproxy {

enum class requestKind { regular = 0, ws = 1, file = 2 };
// "regular", "ws", "file".
std::string_view kindString(requestKind k);

struct TicketTarget {
  requestKind kind = requestKind::regular;
  std::string sessionID;
  // The request URI as it will be sent (escaped path, "?" and raw query).
  std::string requestURI;
};

// Removes every "t" query parameter (the rest re-encoded in name order; a
// query without "t" is kept byte for byte) and a ticket path segment of a
// WebSocket path, then finds the ticket target. Changes req.url.
TicketTarget normalizeAndClassify(net::http::Request& req);

// "/ws/<id>/t/..." → ("<id>", true) and the path becomes "/ws/<id>".
struct StrippedTicketPath {
  std::string sessionID;
  bool found = false;
};
StrippedTicketPath stripWSTicketPath(net::URL& url);

struct KindAndSession {
  requestKind kind = requestKind::regular;
  std::string sessionID;
};
KindAndSession isWebSocketOrFileDownload(const net::http::Request& req);

}  // namespace brm::tunnelproxy
