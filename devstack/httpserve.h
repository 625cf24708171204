// A small HTTP/1.1 server loop over one established connection, shared by
// the enrollment endpoint and the installation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "http/http.h"
#include "net/conn.h"

namespace brm::devstack {

// What a handler answers. With `hijack` set the loop ends without writing
// `response` and hands the connection over; the connection given replays
// every byte read so far on it first, so a WebSocket upgrade can be read
// again by the WebSocket layer. Hijacking is offered for the first request
// of a connection only (`Exchange::first`).
struct Reply {
  net::http::Response response;
  std::function<void(net::ConnPtr replayed)> hijack;
};

struct Exchange {
  bool first = true;  // the first request on this connection
  // Where the connection came from, for the installation's checks: the
  // stream's class ("session", "credential_grade"), the broker WebSocket
  // connection it was relayed over, and the device.
  std::string stream_class;
  std::string wss_conn_id;
  std::string device_id;
};

using Handler = std::function<Reply(net::http::Request& req, const Exchange& ex)>;

// Serves requests one after another until the peer closes, asks to close,
// stays idle longer than idle_timeout, or sends something unreadable
// (answered with 400 and closed). Closes conn at the end unless hijacked.
void ServeHTTP(const net::ConnPtr& conn, const Handler& handler, Duration idle_timeout);

// A response with a body and its content type.
net::http::Response TextResponse(int status, std::string content_type, std::string body);
// {"error": text} with the status.
net::http::Response ErrorResponse(int status, const std::string& text);

}  // namespace brm::devstack
