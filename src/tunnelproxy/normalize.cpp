/*
 * Takes browser-supplied tickets out of a request URL, then sorts the request by its path and
 * extracts the session id. Stripping must come first, because a WebSocket path is recognised only
 * when nothing follows the id. The request URI is built last, from the cleaned URL.
 */
#include "tunnelproxy/normalize.h"

#include "base/strings.h"

namespace brm::tunnelproxy {

std::string_view kindString(requestKind k) {
  switch (k) {
    case requestKind::ws:
      return "ws";
    case requestKind::file:
      return "file";
    case requestKind::regular:
      break;
  }
  return "regular";
}

StrippedTicketPath stripWSTicketPath(net::URL& url) {
  std::string_view p = url.path;
  if (!HasPrefix(p, "/ws/")) return {};
  std::string_view rest = p.substr(4);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  if (!HasPrefix(rest.substr(slash + 1), "t/")) return {};
  // The id must be copied before the path is assigned, since the views point into it. For
  // "/ws/abc/t/xyz" the slash is at 3 and the id is "abc".
  std::string id(rest.substr(0, slash));
  url.path = "/ws/" + id;
  url.raw_path.clear();
  return {std::move(id), true};
}

KindAndSession isWebSocketOrFileDownload(const net::http::Request& req) {
  std::string_view p = req.url.path;
  if (HasPrefix(p, "/ws/")) {
    std::string_view rest = p.substr(4);
    if (!rest.empty() && rest.find('/') == std::string_view::npos)
      return {requestKind::ws, std::string(rest)};
  }
  if (HasPrefix(p, "/api/sessions/")) {
    // The prefix is 14 characters long. "/api/sessions/abc/files/x" gives "abc", while
    // "/api/sessions/abc/filesystem" stays regular.
    std::string_view rest = p.substr(14);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      std::string_view after = rest.substr(slash + 1);
      if (after == "files" || HasPrefix(after, "files/"))
        return {requestKind::file, std::string(rest.substr(0, slash))};
    }
  }
  return {};
}

TicketTarget normalizeAndClassify(net::http::Request& req) {
  if (!req.url.raw_query.empty()) {
    net::ParsedQuery q = net::ParseQuery(req.url.raw_query);
    if (q.values.Has("t")) {
      q.values.Del("t");
      req.url.raw_query = q.values.Encode();
    }
  }
  stripWSTicketPath(req.url);
  KindAndSession ks = isWebSocketOrFileDownload(req);
  return {ks.kind, std::move(ks.sessionID), req.url.RequestURI()};
}

}  // namespace brm::tunnelproxy
