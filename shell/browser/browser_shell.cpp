/*
 * Serves the page's assets and a WebSocket on one TCP listener, so that a browser takes the place
 * of a window. Run listens, makes a random token and accepts connections, each handled in its own
 * task by serve, which checks token and origin and then answers one HTTP request or hands the
 * connection to runSocket. There the page's calls go out to the program and their replies come
 * back through an Outbox, while Emit pushes events the same way or holds them until a page reports
 * ready. mu_ guards the state these tasks share, and emit_mu_, taken before mu_, keeps events in
 * order. Quit releases Run, which then tears everything down.
 */
#include "shell/browser/browser_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"
#include "http/http.h"
#include "net/socket.h"
#include "websocket/websocket.h"

namespace brm::shell {

namespace {

constexpr size_t kHeadLimit = 16 * 1024;
constexpr Duration kHeadTimeout = 10s;

// Invalid UTF-8 is replaced here; with the default handler dump would throw on it.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Bytes already read from a connection, then the connection itself.
class replayConn : public net::Conn {
 public:
  replayConn(std::string prefix, net::ConnPtr conn) : prefix_(std::move(prefix)), conn_(std::move(conn)) {}
  net::IOResult Read(std::span<uint8_t> buf) override {
    // A read never mixes the two sources: with 10 prefix bytes left and a 512-byte buffer it
    // returns 10, and the next call reads the connection.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return conn_->Read(buf);
  }
  net::IOResult Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  net::ConnPtr conn_;
};

// The comparison time does not depend on where the strings differ. Sizes must match first, because
// CRYPTO_memcmp reads a.size() bytes from both.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Write errors are dropped, and the connection stays open: the caller closes it.
void answer(net::Conn& conn, int status, std::string body,
            const std::string& type = "text/plain; charset=utf-8", const std::string& csp = "",
            const std::string& method = "GET") {
  net::http::Response resp;
  // An answer to HEAD carries the length, not the body.
  resp.request_method = method;
  resp.status_code = status;
  resp.close = true;
  resp.header.Set("Content-Type", type);
  resp.header.Set("Cache-Control", "no-store");
  resp.header.Set("X-Content-Type-Options", "nosniff");
  // The address holds the token: it must not travel in a Referer.
  resp.header.Set("Referrer-Policy", "no-referrer");
  if (!csp.empty()) resp.header.Set("Content-Security-Policy", csp);
  resp.SetBody(std::move(body));
  (void)net::http::WriteResponse(conn, resp);
}

}  // namespace

// page is a span, so the asset table itself must outlive every connection task.
struct BrowserShell::Conn {
  net::ConnPtr conn;
  Assets page;
};

// Run calls shared_from_this, so the object must be owned by a shared_ptr.
std::shared_ptr<BrowserShell> BrowserShell::New(Config config) {
  return std::shared_ptr<BrowserShell>(new BrowserShell(std::move(config)));
}

std::string BrowserShell::URL() const {
  std::lock_guard<std::mutex> lk(mu_);
  return url_;
}

// Blocks until Quit. Errors come back only from listening or from making the token; a browser that
// fails to open is just logged, as the address still works by hand.
Error BrowserShell::Run(const Options& options) {
  auto listened = net::ListenTCP(config_.ListenAddress);
  if (!listened.ok()) return Error::Wrap("browser shell: listen", listened.err());
  net::ListenerPtr listener = *listened;

  uint8_t secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) {
    listener->Close();
    return Error::New("browser shell: no random token");
  }
  std::string token = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  std::string host = listener->Address().address;
  {
    std::lock_guard<std::mutex> lk(mu_);
    token_ = token;
    origin_ = "http://" + host;
    url_ = origin_ + "/" + token + "/";
    call_ = options.Call;
    listener_ = listener;
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  if (options.OnStartup) options.OnStartup(ctx);

  auto self = shared_from_this();
  Assets page = options.Page;
  // Once quit_ is closed, the error from the closed listener ends this loop; any other accept
  // error is retried.
  Signal accepting = Go("browser-accept", [self, listener, page] {
    for (;;) {
      auto c = listener->Accept();
      if (!c.ok()) {
        if (self->quit_.IsClosed()) return;
        continue;
      }
      auto conn = std::make_shared<Conn>(Conn{*c, page});
      Go("browser-conn", [self, conn] { self->serve(conn); });
    }
  });

  if (config_.Announce) config_.Announce(url_);
  if (config_.OpenBrowser) {
    if (Error err = OpenWithSystem(url_); !err.ok()) {
      Logf("browser shell: could not open the browser: {}", err.Text());
    }
  }

  quit_.Wait();
  // Needed even though Quit closes the listener too: a Quit that ran before listener_ was set
  // found nothing to close, and Accept would go on waiting.
  listener->Close();
  accepting.Wait();
  cancel();
  std::shared_ptr<net::WebSocketConn> ws;
  std::shared_ptr<Outbox> out;
  {
    // quit_ is already closed here, so a socket that registers itself under mu_ is either taken
    // now or sees quit_ afterwards and closes itself.
    std::lock_guard<std::mutex> lk(mu_);
    ws = std::move(page_);
    out = std::move(page_out_);
    page_ready_ = false;
  }
  if (out) out->Stop();
  if (ws) ws->CloseNow();
  return {};
}

void BrowserShell::serve(std::shared_ptr<Conn> c) {
  net::ConnPtr conn = c->conn;
  // Set once for the whole head, so sending it byte by byte does not extend the time.
  conn->SetReadDeadline(Now() + kHeadTimeout);

  // The head is read here, so that an upgrade can be handed on with its
  // bytes intact.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kHeadLimit) {
      answer(*conn, 431, "request head too large\n");
      conn->Close();
      return;
    }
    std::string chunk;
    net::IOResult r = net::ReadSome(*conn, chunk, 4096);
    head += chunk;
    // Bytes that arrive together with an error are kept and checked for the end of the head first.
    if (!r.err.ok() && r.n == 0) {
      conn->Close();
      return;
    }
  }
  auto replay = std::make_shared<replayConn>(head, conn);
  // The size is checked before each read of up to 4096 bytes, so a head can reach 16384 + 4096 =
  // 20480 bytes, and the reader has room for that.
  net::BufReader br(*replay, kHeadLimit + 4096);
  auto req = net::http::ReadRequest(br);
  if (!req.ok()) {
    answer(*conn, 400, "bad request\n");
    conn->Close();
    return;
  }

  std::string token, origin;
  {
    std::lock_guard<std::mutex> lk(mu_);
    token = token_;
    origin = origin_;
  }
  const std::string& path = req->url.path;
  // A view into req's path, valid only while req lives.
  std::string_view rest;
  bool tokenOK = false;
  // With the token "abc", "/abc" leaves rest empty, "/abc/ws" leaves "/ws", and "/abcd" is refused
  // because no slash follows the token.
  if (path.size() > token.size() && path[0] == '/') {
    std::string_view given = std::string_view(path).substr(1, token.size());
    tokenOK = sameSecret(given, token) && (path.size() == token.size() + 1 || path[token.size() + 1] == '/');
    if (tokenOK) rest = std::string_view(path).substr(token.size() + 1);
  }
  std::string reqOrigin = req->header.Get("Origin");
  bool upgrade = EqualFold(req->header.Get("Upgrade"), "websocket");
  if (!tokenOK) {
    answer(*conn, 403, "forbidden: this address needs the token the program printed\n");
    conn->Close();
    return;
  }
  // A plain GET may come without an Origin, but an upgrade must carry the right one, since
  // browsers let any site open a WebSocket to any address.
  if ((req->header.Has("Origin") || upgrade) && reqOrigin != origin) {
    answer(*conn, 403, "forbidden: foreign origin\n");
    conn->Close();
    return;
  }

  if (rest == "/ws" && upgrade) {
    // Lifts the head deadline, which would otherwise cut the socket off after ten seconds.
    conn->SetReadDeadline(Deadline{});
    net::WebSocketAcceptOptions opts;
    // Parsing consumed the first replay, so the handshake gets a fresh one that starts again at
    // the first byte.
    auto ws = net::AcceptWebSocket(Context::Background(), std::make_shared<replayConn>(head, conn), opts);
    if (!ws.ok()) return;
    runSocket(*ws);
    return;
  }
  if (req->method != "GET" && req->method != "HEAD") {
    answer(*conn, 405, "method not allowed\n");
    conn->Close();
    return;
  }
  // Without the trailing slash the page's relative links would resolve against the root and lose
  // the token.
  if (rest.empty()) {
    net::http::Response resp;
    resp.status_code = 302;
    resp.close = true;
    resp.header.Set("Location", "/" + token + "/");
    resp.header.Set("Referrer-Policy", "no-referrer");
    (void)net::http::WriteResponse(*conn, resp);
    conn->Close();
    return;
  }
  const Asset* asset = FindAsset(c->page, rest);
  if (asset == nullptr) {
    answer(*conn, 404, "not found\n");
    conn->Close();
    return;
  }
  std::string wsOrigin = "ws" + origin.substr(4);
  answer(*conn, 200, std::string(asset->Bytes), std::string(asset->MimeType),
         "default-src 'self'; connect-src 'self' " + wsOrigin +
             "; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; object-src 'none'; "
             "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
         req->method);
  conn->Close();
}

void BrowserShell::runSocket(std::shared_ptr<net::WebSocketConn> ws) {
  // A page that stops taking messages is closed as gone, which also ends
  // the read loop below.
  auto out = std::make_shared<Outbox>("browser shell", [ws](const std::string& text) {
    ws->SetWriteDeadline(Now() + kPageWriteTimeout);
    Error err = ws->WriteText(text);
    if (!err.ok()) ws->CloseNow();
    return err;
  });
  std::shared_ptr<net::WebSocketConn> old;
  std::shared_ptr<Outbox> oldOut;
  CallFunc call;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (quit_.IsClosed()) {
      ws->CloseNow();
      return;
    }
    // A reloaded page replaces the one before it.
    old = std::exchange(page_, ws);
    oldOut = std::exchange(page_out_, out);
    // Events are held again until the new page reports ready.
    page_ready_ = false;
    call = call_;
  }
  if (oldOut) oldOut->Stop();
  if (old) old->Close(net::kCloseGoingAway, "replaced");

  for (;;) {
    net::WebSocketMessage m = ws->ReadMessage();
    if (!m.err.ok()) break;
    // Malformed JSON gives a discarded value instead of an exception; it is not an object, so the
    // message is skipped.
    json msg = json::parse(m.payload, nullptr, false);
    if (!msg.is_object()) continue;
    if (msg.contains("ready")) {
      // Held across both the swap and the sending; otherwise an Emit in between could queue a
      // newer event ahead of the held ones.
      std::lock_guard<std::mutex> order(emit_mu_);
      std::deque<std::string> held;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // A page already replaced must not take the events meant for its successor.
        if (page_ != ws) continue;
        page_ready_ = true;
        held.swap(held_);
      }
      for (auto& e : held) out->Event(std::move(e));
      continue;
    }
    auto c = msg.find("call");
    // Echoed in the reply, so the page can match answers that arrive out of order.
    json id = msg.contains("id") ? msg["id"] : json(nullptr);
    if (c == msg.end() || !c->is_string()) {
      out->Reply(dumpJSON({{"id", id}, {"error", "browser shell: \"call\" must name a method"}}));
      continue;
    }
    json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : json::array();
    // A task per call keeps a slow method from blocking the read loop; the captured out stays
    // alive even if the page goes first.
    Go("browser-call", [out, call, id, method = c->get<std::string>(), args] {
      out->Reply(dumpJSON(AnswerCall(call, id, method, args, "browser shell")));
    });
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // After a replacement these fields belong to the newer page and must be left alone.
    if (page_ == ws) {
      page_.reset();
      page_out_.reset();
      page_ready_ = false;
    }
  }
  out->Stop();
}

// True means handed to the outbox, not received by the page. Unlike events, nothing is held when
// no page is ready.
bool BrowserShell::sendToPage(const std::string& text) {
  std::shared_ptr<Outbox> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (page_ready_) out = page_out_;
  }
  if (!out) return false;
  out->Reply(text);
  return true;
}

void BrowserShell::Emit(const std::string& name, const json& args) {
  // The page gets a list in every case: 5 becomes [5], null becomes [], and [1,2] stays as it is.
  json list = args.is_array() ? args : args.is_null() ? json::array() : json::array({args});
  std::string text = dumpJSON({{"event", name}, {"args", list}});
  // Events keep their order, held ones included.
  std::lock_guard<std::mutex> order(emit_mu_);
  std::lock_guard<std::mutex> lk(mu_);
  if (page_ready_ && page_out_) {
    page_out_->Event(std::move(text));
    return;
  }
  // When the queue is full the oldest event is dropped, so memory stays bounded while no page is
  // ready.
  if (held_.size() >= kMaxHeldEvents) held_.pop_front();
  held_.push_back(std::move(text));
}

Result<std::string> BrowserShell::SaveFileDialog(const Context&, const SaveDialogOptions&) {
  return Error::New("browser shell: no save dialog; files are offered as downloads");
}

Error BrowserShell::OpenURL(const Context&, const std::string& url) { return OpenWithSystem(url); }

Error BrowserShell::OfferDownload(const Context&, const std::string& filename, const std::string& content) {
  if (!sendToPage(dumpJSON({{"download", {{"filename", filename}, {"content", content}}}}))) {
    return Error::New("browser shell: no page is open to receive the download");
  }
  return {};
}

void BrowserShell::Quit() {
  // Must come before the listener closes, because the accept loop checks quit_ when Accept fails.
  // Quit itself waits for nothing; Run does the cleanup.
  quit_.Close();
  std::shared_ptr<net::Listener> l;
  {
    std::lock_guard<std::mutex> lk(mu_);
    l = listener_;
  }
  if (l) l->Close();
}

}  // namespace brm::shell
