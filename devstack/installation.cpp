/*
 * Plays the installation's end of a relayed stream: it ends the inner TLS there and serves a small
 * web application or a line-based SSH handover. New prepares the CA, server certificate and
 * default routes. ServeStream then does the handshake and picks by stream class between
 * ServeNativeSSH and the HTTP loop, whose requests go through Dispatch (filter before, route,
 * filter after) and RouteRequest. Routes and filters are shared between connections under mu_ and
 * are copied out before being called, so no handler runs with the lock held. Fault switches are
 * read from the State for each request, so a change takes effect on streams already open.
 */
#include "devstack/installation.h"
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/task.h"
#include "devstack/lines.h"
#include "devstack/relay.h"
#include "net/socket.h"
#include "websocket/websocket.h"

namespace brm::devstack {

namespace http = net::http;

namespace {

// 64 MiB, 67108864 bytes, for a request that names no size.
constexpr uint64_t kDefaultDownloadSize = 64ull << 20;
// 16 GiB, 17179869184 bytes. The limit itself is accepted and one byte more is refused.
constexpr uint64_t kMaxDownloadSize = 16ull << 30;

// A generated download of a given length, produced as it is read.
class PatternBody : public http::Body {
 public:
  // The length is fixed here and must equal the content_length the route announces, or the HTTP
  // framing would not fit the bytes that follow.
  explicit PatternBody(uint64_t size) : size_(size) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    // The closed check comes first, so a read after Close is an error even when all bytes had been
    // delivered, not a normal end.
    if (closed_) return {0, http::ErrBodyReadAfterClose};
    // The end is reported by a read of its own, after the one that delivered the last bytes. A
    // body of size 0 ends on its first read.
    if (pos_ >= size_) return {0, ErrEOF};
    // The minimum is taken in 64 bits because the remainder may exceed 4 GiB; the result fits
    // size_t since it is at most the buffer's size.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - pos_));
    // Byte i is 7i + i/4096 (mod 256), which repeats every MiB: 7i adds a
    // multiple of 256 from one 4096-byte block to the next, and i/4096 comes
    // round after 256 blocks. So one MiB of it, made once, is copied out. The
    // generation was the busiest code of the installation's thread in tunnel
    // download benchmarks (beside both TLS layers), and capped the road it was
    // meant to measure.
    static const std::vector<uint8_t> kPeriod = [] {
      // Filled on the first read of the first body and shared by all later ones; C++ makes the
      // initialisation of a local static thread-safe, and the vector is const afterwards.
      std::vector<uint8_t> b(size_t{1} << 20);
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 4096);
      return b;
    }();
    // Copies in pieces because a read may run over the end of the period. With pos_ at 1048570 and
    // n at 10, the first piece is 6 bytes from offset 1048570 and the second 4 bytes from offset
    // 0.
    for (size_t done = 0; done < n;) {
      size_t off = static_cast<size_t>((pos_ + done) % kPeriod.size());
      size_t take = std::min(n - done, kPeriod.size() - off);
      std::memcpy(buf.data() + done, kPeriod.data() + off, take);
      done += take;
    }
    pos_ += n;
    return {n, {}};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  uint64_t size_;
  uint64_t pos_ = 0;
  bool closed_ = false;
};

// The links have to agree with the routes: most paths are served by AddDefaultRoutes below, so a
// path changed there needs its link changed here too. The size parameters are in bytes, 1048576
// for 1 MiB and 1073741824 for 1 GiB.
const char* kIndexHTML = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Brindlemark development installation</title>
<link rel="stylesheet" href="/app/style.css">
</head>
<body>
<h1>Brindlemark development installation</h1>
<p id="health">Checking health&hellip;</p>
<h2>Public</h2>
<ul>
<li><a href="/api/health">Health</a></li>
<li><a href="/api/auth/status">Login status</a></li>
</ul>
<h2>Static files</h2>
<ul>
<li><a href="/app/style.css">Style sheet</a></li>
<li><a href="/static/about.txt">About this installation</a></li>
</ul>
<h2>Step-up endpoints</h2>
<ul>
<li><a href="/api/me/totp/status">TOTP status</a></li>
</ul>
<h2>Needs a step-up</h2>
<ul>
<li><a href="/api/me">My account</a></li>
<li><a href="/reports/weekly">Weekly report</a></li>
<li><a href="/docs">Documentation</a></li>
<li><button id="ws">WebSocket echo</button> <span id="echo"></span></li>
<li><a href="/api/sessions/demo/files/sample.bin?size=1048576">Download a 1 MiB file</a></li>
<li><a href="/api/sessions/demo/files/large.bin?size=1073741824">Download a 1 GiB file (streamed)</a></li>
</ul>
<h2>Only for the application itself (the proxy refuses these)</h2>
<ul>
<li><a href="/api/me/totp/setup">TOTP setup</a></li>
<li><a href="/api/me/totp/verify">TOTP verification</a></li>
</ul>
<h2>Blocked for browsers</h2>
<ul>
<li><a href="/auth/logout">Log out</a></li>
<li><a href="/api/me/broker-enrollment-tokens">Enrollment tokens</a></li>
<li><a href="/api/me/broker-devices/1">A broker device</a></li>
<li><a href="/static/docs/index.html">Documentation through the static path</a></li>
</ul>
<script src="/app/app.js"></script>
</body>
</html>
)";

// The random id is in base 36 and so holds no slash, which the "/ws/" route would refuse. The
// script sends one message, shows its echo and closes; it does not ask for the greeting.
const char* kAppJS = R"((function () {
  "use strict";
  fetch("/api/health").then(function (r) { return r.json(); }).then(function (b) {
    document.getElementById("health").textContent = "Health: " + b.status;
  }, function (e) {
    document.getElementById("health").textContent = "Health check failed: " + e;
  });
  document.getElementById("ws").addEventListener("click", function () {
    var id = Math.random().toString(36).slice(2);
    var proto = location.protocol === "https:" ? "wss:" : "ws:";
    var ws = new WebSocket(proto + "//" + location.host + "/ws/" + id);
    ws.onopen = function () { ws.send("hello " + id); };
    ws.onmessage = function (m) { document.getElementById("echo").textContent = "echo: " + m.data; ws.close(); };
    ws.onerror = function () { document.getElementById("echo").textContent = "WebSocket failed"; };
  });
})();
)";

const char* kStyleCSS = R"(body { font-family: sans-serif; margin: 2rem; color: #222; }
h1 { font-size: 1.4rem; }
button { padding: 0.3rem 0.8rem; }
)";

// The body is taken as a C string, so it ends at the first zero byte and suits text only.
// "no-cache" lets a browser store the answer but makes it ask again before using it, so a changed
// page shows up after a restart.
Reply Static(std::string type, const char* body) {
  Reply r;
  r.response = TextResponse(200, std::move(type), body);
  r.response.header.Set("Cache-Control", "no-cache");
  return r;
}

// Escapes for element text and quoted attribute values. Each input character is looked at once, so
// the ampersand of an entity written here is not escaped again: "a<b&c" becomes "a&lt;b&amp;c".
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Compares the whole header value without regard to case. The remaining handshake headers are left
// to AcceptWebSocket, which reads the request again.
bool IsUpgrade(const http::Request& req) { return EqualFold(req.header.Get("Upgrade"), "websocket"); }

// With greet set, a first message goes out right behind the 101, before
// anything is read, so that a relay has to pass on bytes that follow the
// upgrade answer at once.
void EchoWebSocket(net::ConnPtr conn, bool greet) {
  // The ten seconds bound the handshake; the context is cancelled right after it, and the echo
  // loop below sets no time limit of its own.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto ws = net::AcceptWebSocket(ctx, std::move(conn));
  cancel();
  if (!ws.ok()) return;
  static constexpr std::string_view kGreeting = "hello from the installation";
  if (greet && !(*ws)
                    ->WriteMessage(net::MessageType::kText,
                                   std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(kGreeting.data()), kGreeting.size()))
                    .ok()) {
    (*ws)->Close();
    return;
  }
  // Echoes each message with the type it came with, so text stays text and binary stays binary.
  // The first failed read or write ends the loop, and the socket is closed after it.
  for (;;) {
    net::WebSocketMessage m = (*ws)->ReadMessage();
    if (!m.err.ok()) break;
    if (Error err = (*ws)->WriteMessage(
            m.type,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.payload.data()), m.payload.size()));
        !err.ok()) {
      break;
    }
  }
  (*ws)->Close();
}

}  // namespace

// The expected byte at offset i of a download, for checking received data. It must stay the same
// formula as the table in PatternBody::Read. At i = 4097 it is 28679 + 1 = 28680, which is 8 mod
// 256. Overflow of i * 7 does no harm, because 256 divides 2^64.
uint8_t DownloadByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + i / 4096); }

// A missing and an empty "size" both give the default, while "size=0" is valid and gives an empty
// body. Text that is no number, a negative number or one above the maximum is an error, which the
// caller turns into a 400.
Result<uint64_t> DownloadSize(const http::Request& req) {
  std::string q = req.url.Query().Get("size");
  if (q.empty()) return kDefaultDownloadSize;
  auto n = ParseInt64(q);
  if (!n.ok() || *n < 0 || static_cast<uint64_t>(*n) > kMaxDownloadSize) return Error::New("invalid size");
  return static_cast<uint64_t>(*n);
}

// The key is "reason", unlike ErrorResponse, which writes "error"; clients of these endpoints tell
// refusals apart by it.
http::Response Installation::ReasonResponse(int status, const std::string& reason) {
  JSON body = JSON::object();
  body["reason"] = reason;
  return TextResponse(status, "application/json", body.dump() + "\n");
}

Result<std::shared_ptr<Installation>> Installation::New(std::shared_ptr<State> state,
                                                        InstallationOptions options) {
  // The object has to be owned by a shared_ptr from the start, because ServeStream calls
  // shared_from_this.
  std::shared_ptr<Installation> inst(new Installation(std::move(state), std::move(options)));
  const auto validity = std::chrono::hours(24 * 30);
  // A CA handed in by the options is used as it is, so clients that trust it keep working across
  // restarts. Without one, each start makes a new root that they must learn anew.
  if (inst->opts_.Authority) {
    inst->ca_ = inst->opts_.Authority;
  } else {
    // Long enough for a state folder that is kept for years; the server
    // certificate under it is made anew at every start.
    auto ca = CA::NewRoot("Brindlemark devstack installation CA", std::chrono::hours(24 * 365 * 5));
    if (!ca.ok()) return Error::Wrap("installation CA", ca.err());
    inst->ca_ = *ca;
  }
  // The name serves as both the subject and the sole DNS name, so a client has to verify against
  // exactly opts_.ServerName.
  auto leaf = inst->ca_->IssueServer(inst->opts_.ServerName, {inst->opts_.ServerName}, {}, validity);
  if (!leaf.ok()) return Error::Wrap("installation certificate", leaf.err());
  inst->tls_.certificates.push_back(*leaf);
  inst->tls_.min_version = TLS1_3_VERSION;
  // Its streams' downloads are encrypted here while a network thread takes
  // the records before them through the multiplexer and the broker's TLS.
  inst->tls_.queue_writes_on_any_conn = true;
  inst->AddDefaultRoutes();
  return inst;
}

// Routes are kept in the order they are added and the first match wins, so a narrower route must
// be added before a wider one that covers it. An empty method stands for any method.
void Installation::AddRoute(std::string method, std::string pattern, RouteHandler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

// Handlers that need the State hold it weakly, so a stored route does not extend its life. If it
// is gone, health answers 200 and uploads print no events.
void Installation::AddDefaultRoutes() {
  std::weak_ptr<State> weak_state = state_;
  AddRoute("", "/api/health", [weak_state](http::Request& req, const Exchange&) {
    Reply r;
    // Checked here and not by the route's method, because a method mismatch in RouteRequest ends
    // in a 404, while this endpoint owes a 405 with "Allow".
    if (req.method != "GET" && req.method != "HEAD") {
      r.response = ReasonResponse(405, "method_not_allowed");
      r.response.header.Set("Allow", "GET, HEAD");
      return r;
    }
    int status = 200;
    if (auto st = weak_state.lock()) status = st->CurrentFaults().HealthStatus;
    JSON body = JSON::object();
    // Any status other than 200 counts as unavailable, so a switch set to 503 gives that status
    // with "unavailable" and the reason "maintenance". "no-store" below keeps a cached answer from
    // hiding a change of the switch.
    body["status"] = status == 200 ? "ok" : "unavailable";
    if (status != 200) body["reason"] = "maintenance";
    r.response = TextResponse(status, "application/json", body.dump() + "\n");
    r.response.header.Set("Cache-Control", "no-store");
    return r;
  });
  AddRoute("GET", "/",
           [](http::Request&, const Exchange&) { return Static("text/html; charset=utf-8", kIndexHTML); });
  AddRoute("GET", "/app/app.js",
           [](http::Request&, const Exchange&) { return Static("text/javascript; charset=utf-8", kAppJS); });
  AddRoute("GET", "/app/style.css",
           [](http::Request&, const Exchange&) { return Static("text/css; charset=utf-8", kStyleCSS); });
  AddRoute("GET", "/api/auth/status", [](http::Request&, const Exchange&) {
    Reply r;
    r.response = TextResponse(200, "application/json", "{\"authenticated\":true}\n");
    return r;
  });
  AddRoute("GET", "/static/about.txt", [](http::Request&, const Exchange&) {
    return Static("text/plain; charset=utf-8", "The Brindlemark development installation.\n");
  });
  AddRoute("GET", "/reports/", [](http::Request& req, const Exchange&) {
    Reply r;
    // Takes everything after the prefix, slashes included, so "/reports/weekly" gives "weekly".
    // The text comes from the request and goes into HTML, hence the escaping.
    std::string name = req.url.path.substr(std::string_view("/reports/").size());
    r.response = TextResponse(
        200, "text/html; charset=utf-8",
        fmt::format("<!doctype html><title>Report</title><h1>Report {}</h1>\n", HTMLEscape(name)));
    return r;
  });
  AddRoute("GET", "/docs", [](http::Request&, const Exchange&) {
    return Static("text/plain; charset=utf-8", "Documentation of the development installation.\n");
  });
  // Reaching these through the browser is a fault of the proxy; say so.
  for (const char* blocked :
       {"/auth/logout", "/api/me/broker-enrollment-tokens", "/api/me/broker-devices/", "/static/docs/"}) {
    // Registered for any method, so that a POST to the logout path is reported as well. The two
    // patterns that end in a slash also cover what lies below them, such as
    // "/api/me/broker-devices/1".
    AddRoute("", blocked, [](http::Request& req, const Exchange&) {
      Reply r;
      JSON body = JSON::object();
      body["reached"] = req.url.path;
      body["note"] = "this endpoint is not for browsers";
      r.response = TextResponse(200, "application/json", body.dump() + "\n");
      return r;
    });
  }
  AddRoute("GET", "/ws/", [](http::Request& req, const Exchange& ex) {
    Reply r;
    // Drops the four characters of "/ws/". The id must be a single non-empty segment: "/ws/ab"
    // gives "ab", while "/ws/" and "/ws/a/b" get a 404.
    std::string id = req.url.path.substr(4);
    if (id.empty() || id.find('/') != std::string::npos) {
      r.response = ReasonResponse(404, "not_found");
    } else if (!IsUpgrade(req)) {
      r.response = ReasonResponse(426, "websocket_upgrade_required");
      r.response.header.Set("Upgrade", "websocket");
    } else if (!ex.first) {
      // The upgrade is read again by the WebSocket layer from the stream's
      // first bytes, so it must open its connection.
      r.response = ReasonResponse(400, "websocket_upgrade_must_open_connection");
      // Closing makes the client open a new connection for its next try, where the upgrade can be
      // the first request.
      r.response.close = true;
    } else {
      // Only the presence of "greet" counts, not its value. It is read now and captured by value,
      // since the hijack runs later and is given just the connection.
      const bool greet = req.url.Query().Has("greet");
      r.hijack = [greet](net::ConnPtr c) { EchoWebSocket(std::move(c), greet); };
    }
    return r;
  });
  // A download that needs no ticket, for comparing the tunnel with other
  // roads to the same bytes.
  AddRoute("GET", "/static/blob.bin", [](http::Request& req, const Exchange&) {
    Reply r;
    auto size = DownloadSize(req);
    if (!size.ok()) {
      r.response = ReasonResponse(400, "invalid_size");
      return r;
    }
    r.response.status_code = 200;
    r.response.header.Set("Content-Type", "application/octet-stream");
    // Announced length and generated length come from the same number, so the two cannot drift
    // apart.
    r.response.content_length = static_cast<int64_t>(*size);
    r.response.body = std::make_shared<PatternBody>(*size);
    return r;
  });
  // Takes an upload of any size as it streams in and answers its length and
  // SHA-256. pause_after and pause_ms hold the reading once, so that a
  // fault can strike while an upload is under way. Every upload, finished
  // or not, prints an "upload" event.
  AddRoute("POST", "/api/uploads", [weak_state](http::Request& req, const Exchange&) {
    Reply r;
    net::Values q = req.url.Query();
    // A missing pause_after becomes -1, which means no pause; 0 pauses after the first read.
    // pause_ms defaults to 0 and may be at most 60000, one minute.
    auto pauseAfter = ParseInt64(q.Get("pause_after").empty() ? "-1" : q.Get("pause_after"));
    auto pauseMs = ParseInt64(q.Get("pause_ms").empty() ? "0" : q.Get("pause_ms"));
    if (!pauseAfter.ok() || !pauseMs.ok() || *pauseMs < 0 || *pauseMs > 60000) {
      r.response = ReasonResponse(400, "invalid_request");
      return r;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<uint8_t> buf(64 * 1024);
    int64_t total = 0;
    bool paused = false, complete = true;
    // A request without a body skips the loop and counts as a complete upload of 0 bytes, with the
    // SHA-256 of no data.
    while (req.body) {
      net::IOResult rd = req.body->Read(std::span<uint8_t>(buf.data(), buf.size()));
      // The bytes are counted before the error is looked at, because one read may bring both the
      // last bytes and the end.
      if (rd.n > 0) {
        EVP_DigestUpdate(md.get(), buf.data(), rd.n);
        total += static_cast<int64_t>(rd.n);
      }
      // Tested between reads, so the pause may come later than asked: with full 65536-byte reads,
      // pause_after=100000 stops at 131072. The event goes out before the sleep, so a test can act
      // on it while the upload is held.
      if (!paused && *pauseAfter >= 0 && total >= *pauseAfter) {
        paused = true;
        if (auto st = weak_state.lock()) st->Emit(JSON{{"event", "upload_paused"}, {"bytes", total}});
        std::this_thread::sleep_for(std::chrono::milliseconds(*pauseMs));
      }
      if (rd.err.Is(ErrEOF)) break;
      if (!rd.err.ok()) {
        complete = false;
        break;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    if (auto st = weak_state.lock())
      st->Emit(JSON{{"event", "upload"}, {"bytes", total}, {"complete", complete}});
    JSON body = JSON::object();
    body["bytes"] = total;
    body["sha256"] = HexLower(std::string(reinterpret_cast<char*>(digest), len));
    // After a failed read the length and digest cover just the bytes that arrived, and the answer
    // is a 400. The connection is closed then, because the unread rest of the body would otherwise
    // stand where the next request should begin.
    r.response = TextResponse(complete ? 200 : 400, "application/json", body.dump() + "\n");
    if (!complete) r.response.close = true;
    return r;
  });
  AddRoute("", "/api/sessions/", [](http::Request& req, const Exchange&) {
    Reply r;
    // /api/sessions/<id>/files/<name>
    std::string rest = req.url.path.substr(std::string_view("/api/sessions/").size());
    // For "/api/sessions/demo/files/sample.bin", rest is "demo/files/sample.bin", id is "demo" and
    // tail is "files/sample.bin". A tail of exactly 6 characters is a bare "files/" without a
    // name, which is refused.
    size_t slash = rest.find('/');
    std::string id = rest.substr(0, slash);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (id.empty() || !HasPrefix(tail, "files/") || tail.size() == 6) {
      r.response = ReasonResponse(404, "not_found");
      return r;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      r.response = ReasonResponse(405, "method_not_allowed");
      r.response.header.Set("Allow", "GET, HEAD");
      return r;
    }
    // The same size rules as in DownloadSize, which serves "/static/blob.bin"; a change to one
    // belongs in the other too.
    uint64_t size = kDefaultDownloadSize;
    std::string q = req.url.Query().Get("size");
    if (!q.empty()) {
      auto n = ParseInt64(q);
      if (!n.ok() || *n < 0 || static_cast<uint64_t>(*n) > kMaxDownloadSize) {
        r.response = ReasonResponse(400, "invalid_size");
        return r;
      }
      size = static_cast<uint64_t>(*n);
    }
    std::string name = tail.substr(6);
    // The suggested file name is the last path segment alone, so "files/a/b.bin" is offered as
    // "b.bin".
    size_t last = name.rfind('/');
    if (last != std::string::npos) name = name.substr(last + 1);
    r.response.status_code = 200;
    r.response.header.Set("Content-Type", "application/octet-stream");
    r.response.header.Set("Content-Disposition", fmt::format("attachment; filename={}", Quote(name)));
    r.response.content_length = static_cast<int64_t>(size);
    r.response.body = std::make_shared<PatternBody>(size);
    return r;
  });
}

Reply Installation::Dispatch(http::Request& req, const Exchange& ex) {
  Before before;
  After after;
  {
    // Both filters are copied under one lock, so a request works with a matching pair even if
    // SetFilters runs meanwhile. They are called unlocked, which lets them call back into this
    // object.
    std::lock_guard lock(mu_);
    before = before_;
    after = after_;
  }
  // Kept because the before filter gets a mutable request and may rewrite its path; the after
  // filter needs the path as the client sent it.
  const std::string original_path = req.url.path;
  Gate gate;
  if (before) gate = before(req, ex);
  // An answer from the gate takes the place of routing, so the route's handler does not run. The
  // gate's headers are added in both cases, beside values already set under the same name, and the
  // after filter sees the finished reply.
  Reply reply = gate.answer ? std::move(*gate.answer) : RouteRequest(req, ex);
  for (const auto& [name, values] : gate.add_headers) {
    for (const auto& v : values) reply.response.header.Add(name, v);
  }
  if (after) after(original_path, req, ex, reply);
  return reply;
}

// A pattern ending in a slash matches as a prefix, any other exactly: "/reports/" matches
// "/reports/weekly" but not "/reports". "/" is exempt, as it would otherwise swallow every path. A
// GET route also takes HEAD. A route with the wrong method is passed over, so a later one for the
// same path can still match.
Reply Installation::RouteRequest(http::Request& req, const Exchange& ex) {
  RouteHandler handler;
  {
    std::lock_guard lock(mu_);
    for (const auto& route : routes_) {
      bool match = HasSuffix(route.pattern, "/") && route.pattern != "/"
                       ? HasPrefix(req.url.path, route.pattern)
                       : req.url.path == route.pattern;
      if (!match) continue;
      if (!route.method.empty() && route.method != req.method &&
          !(route.method == "GET" && req.method == "HEAD")) {
        continue;
      }
      // Copied so that it can be called after the lock is released; a paused upload would
      // otherwise block every other request.
      handler = route.handler;
      break;
    }
  }
  if (!handler) {
    Reply r;
    r.response = ReasonResponse(404, "not_found");
    return r;
  }
  return handler(req, ex);
}

// Replaces both filters together; an empty function switches its side off. Requests already in
// Dispatch finish with the copies they took.
void Installation::SetFilters(Before before, After after) {
  std::lock_guard lock(mu_);
  before_ = std::move(before);
  after_ = std::move(after);
}

void Installation::ServeStream(const net::ConnPtr& stream, const std::string& cls,
                               const StreamOrigin& origin) {
  auto tls = net::TLSConn::Server(stream, tls_);
  {
    // Bounds the handshake to ten seconds, so a peer that opens a stream and stays silent does not
    // hold it for good.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    Error err = tls->Handshake(ctx);
    cancel();
    if (!err.ok()) {
      stream->Close();
      return;
    }
  }
  // This class carries no HTTP, so the choice must be made before the HTTP loop reads anything.
  // Every other class name goes to HTTP and is passed on for the filters to judge.
  if (cls == "native_ssh_v1") {
    ServeNativeSSH(tls);
    return;
  }
  // The handler owns a reference, so the installation outlives the connection it serves. The
  // exchange is copied to keep the loop's "first" flag while the origin is filled in.
  auto self = shared_from_this();
  ServeHTTP(
      tls,
      [self, cls, origin](http::Request& req, const Exchange& ex) {
        Exchange e = ex;
        e.stream_class = cls;
        e.wss_conn_id = origin.WSSConnID;
        e.device_id = origin.DeviceID;
        return self->Dispatch(req, e);
      },
      opts_.IdleTimeout);
}

// Reads one request line, answers with one status line, and for "open" turns the stream into a raw
// byte relay. Each refusal is a status line followed by a close.
void Installation::ServeNativeSSH(const std::shared_ptr<net::TLSConn>& tls) {
  auto line = ReadLine(*tls, 1024, std::chrono::seconds(5));
  std::string mode;
  bool ok = false;
  if (line.ok()) {
    // Decoding alone would let through other spellings of the same object. {"mode":"probe","v":1}
    // decodes well but differs from the line rebuilt from its mode, so it is refused.
    int64_t v = 0;
    JSONObjectDecoder dec;
    dec.RejectNull().Field("v", &v, true).Field("mode", &mode, true);
    JSONReadOptions ropts;
    ropts.max_depth = 2;
    // The request line has one fixed compact form; anything else is a
    // client fault worth seeing here.
    ok = DecodeJSONObject(*line, ropts, dec).ok() && v == 1 && (mode == "probe" || mode == "open") &&
         *line == fmt::format("{{\"v\":1,\"mode\":\"{}\"}}", mode);
  }
  if (!ok) {
    WriteStatusLine(*tls, "protocol_error", "invalid_status");
    tls->Close();
    return;
  }
  // Looked up after the request line has passed, so a malformed request still gets
  // "protocol_error" while a fault is switched on. The fault applies to "probe" and "open" alike.
  Faults f = state_->CurrentFaults();
  if (!f.NativeSSHInstallationStatus.empty()) {
    WriteStatusLine(*tls, f.NativeSSHInstallationStatus, f.NativeSSHInstallationReason);
    tls->Close();
    return;
  }
  if (mode == "probe") {
    WriteStatusLine(*tls, "ready", "");
    net::CloseWrite(*tls);
    // The client closes after the status line; wait for that, briefly.
    tls->SetReadDeadline(Now() + std::chrono::seconds(5));
    std::string sink;
    net::ReadSome(*tls, sink, 1);
    tls->Close();
    return;
  }
  // Without a target the stream is its own far end and what the client sends comes back, so the
  // relay can be tried without an SSH server.
  if (opts_.SSHTarget.empty()) {
    if (!WriteStatusLine(*tls, "ready", "").ok()) {
      tls->Close();
      return;
    }
    Copy(*tls, *tls);
    tls->SetReadDeadline(Now() + std::chrono::seconds(5));
    std::string sink;
    net::ReadSome(*tls, sink, 1);
    tls->Close();
    return;
  }
  // The target is dialled before "ready" is written, so an unreachable one, or one that takes over
  // five seconds, is reported as a status and not as a stream that breaks after a promise.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto target = net::DialTCP(ctx, opts_.SSHTarget);
  cancel();
  if (!target.ok()) {
    WriteStatusLine(*tls, "unavailable", "dependency_unavailable");
    tls->Close();
    return;
  }
  // If the client is gone by now, both ends are closed here, since Splice is not reached to take
  // over the target connection.
  if (!WriteStatusLine(*tls, "ready", "").ok()) {
    tls->Close();
    (*target)->Close();
    return;
  }
  Splice(tls, *target);
}

}  // namespace brm::devstack
