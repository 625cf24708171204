// The browser shell of the real program: the page in a headless Chromium
// calls the App and receives events through the binding script; requests
// without the token or from a foreign origin are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "http/http.h"
#include "net/socket.h"
#include "tests/app/cdp.h"
#include "tests/app/process.h"
#include "websocket/websocket.h"

namespace brm::testing {
namespace {

using json = nlohmann::json;

const std::string kLink = "brindlemark-connect://enroll?first=1";

struct Served {
  std::string url;     // http://127.0.0.1:PORT/TOKEN/
  std::string origin;  // http://127.0.0.1:PORT
  std::string token;
};

std::optional<Served> startBrowserShell(Process& p) {
  auto line =
      p.ReadLineUntil([](const std::string& l) { return l.find("open http://") != std::string::npos; },
                      std::chrono::seconds(10));
  if (!line) return std::nullopt;
  std::smatch m;
  if (!std::regex_search(*line, m, std::regex(R"((http://127\.0\.0\.1:\d+)/([A-Za-z0-9_-]{43})/)"))) {
    return std::nullopt;
  }
  return Served{m[0], m[1], m[2]};
}

struct Answer {
  int status = 0;
  net::http::Header header;
  std::string body;
};

Answer get(const Served& s, const std::string& path, const std::string& origin = "",
           const std::string& method = "GET") {
  auto conn = net::DialTCP(Context::Background(), s.origin.substr(7));
  if (!conn.ok()) return {};
  net::http::Request req;
  req.method = method;
  req.host = s.origin.substr(7);
  req.url.path = path;
  if (!origin.empty()) req.header.Set("Origin", origin);
  auto ex = net::http::Exchange(**conn, req);
  (*conn)->Close();
  return {ex.response.status_code, ex.response.header, ex.body};
}

// The status of a refused WebSocket upgrade, 101 when it was accepted.
int upgrade(const Served& s, const std::string& path, const std::string& origin) {
  net::WebSocketDialOptions opts;
  if (!origin.empty()) opts.header.Set("Origin", origin);
  auto ws = net::DialWebSocket(Context::Background(), "ws://" + s.origin.substr(7) + path, opts);
  if (ws.ok()) {
    (*ws)->CloseNow();
    return 101;
  }
  // A refusal carries its HTTP status in the typed error. Other failures give -1, so a broken
  // connection cannot pass for the expected 403.
  const auto* h = ws.err().As<net::WebSocketHandshakeError>();
  return h ? h->status : -1;
}

TEST(BrowserShell, RefusesRequestsWithoutTheTokenOrFromAForeignOrigin) {
  TempDir home;
  Process p({"--shell=browser", "--no-open"}, {{"XDG_CONFIG_HOME", home.path()}});
  ASSERT_TRUE(p.Started());
  auto s = startBrowserShell(p);
  ASSERT_TRUE(s) << p.StderrUntil("", std::chrono::milliseconds(100));

  Answer page = get(*s, "/" + s->token + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("brm.js"), std::string::npos);
  EXPECT_NE(page.header.Get("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(page.header.Get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(get(*s, "/" + s->token + "/brm.js", s->origin).status, 200)
      << "the shell's own origin is welcome";
  // Without the final slash, relative references in a page would resolve outside the token's
  // folder, so this form is redirected instead of served.
  EXPECT_EQ(get(*s, "/" + s->token).status, 302);
  // HEAD must report the length GET gave for the folder itself, which also shows that both paths
  // lead to the same page.
  Answer head = get(*s, "/" + s->token + "/index.html", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), page.header.Get("Content-Length"));
  EXPECT_EQ(get(*s, "/" + s->token + "/index.html", "", "POST").status, 405);
  EXPECT_EQ(get(*s, "/" + s->token + "/no-such-file.js").status, 404);

  // Keeps the length and alphabet of a real token and changes only the first character, so the
  // refusal comes from the comparison and not from the form.
  std::string wrong = s->token;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // The token counts only as the exact first part of the path: one character more, one less, or
  // the token in the query is refused like none at all.
  for (const std::string& path :
       {std::string("/"), std::string("/index.html"), std::string("/brm.js"), "/" + wrong + "/",
        "/" + s->token + "x/", "/" + s->token.substr(1) + "/", "/index.html?token=" + s->token}) {
    SCOPED_TRACE(path);
    Answer a = get(*s, path);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body.find("<html"), std::string::npos);
  }
  for (const std::string& origin : {std::string("http://evil.example"),
                                    "http://localhost:" + s->origin.substr(17), std::string("null")}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(get(*s, "/" + s->token + "/", origin).status, 403);
    EXPECT_EQ(upgrade(*s, "/" + s->token + "/ws", origin), 403);
  }
  // Plain requests without an Origin were answered above, but browsers name the origin in every
  // WebSocket handshake, so its absence is refused here.
  EXPECT_EQ(upgrade(*s, "/" + s->token + "/ws", ""), 403) << "the socket must name its origin";
  EXPECT_EQ(upgrade(*s, "/" + wrong + "/ws", s->origin), 403);
  EXPECT_EQ(upgrade(*s, "/" + s->token + "/ws", s->origin), 101);
}

TEST(BrowserShell, PageCallsTheAppAndReceivesEvents) {
  if (!Chromium::Available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  TempDir home;
  Process p({"--shell=browser", "--no-open", kLink}, {{"XDG_CONFIG_HOME", home.path()}});
  ASSERT_TRUE(p.Started());
  auto s = startBrowserShell(p);
  ASSERT_TRUE(s) << p.StderrUntil("", std::chrono::milliseconds(100));

  Chromium chrome(s->url);
  ASSERT_TRUE(chrome.Ok()) << chrome.Error();

  // The link of the command line was sent before the page existed: it is
  // held back and delivered once the page listens.
  json held = chrome.Eval(R"(new Promise((resolve) => {
      const look = () => {
        const el = document.querySelector('[data-event="uri:received"] code');
        if (el) resolve(JSON.parse(el.textContent)); else setTimeout(look, 20);
      };
      look();
    }))");
  // The page shows an event's arguments as a JSON list, hence a list with the link as its one
  // element.
  EXPECT_EQ(held, json::array({kLink}));

  EXPECT_EQ(
      chrome.Eval(R"(brm.call("ConfigStatus"))"),
      (json{
          {"path", home.path() + "/brindlemark-connect/devices.json"}, {"version", "2"}, {"devices", "0"}}));
  EXPECT_EQ(chrome.Eval(R"(brm.call("ListDevices"))"), json::array());
  // The rejection is turned into its message inside the page; left alone, Eval would return an
  // exception object instead of a string.
  EXPECT_EQ(chrome.Eval(R"(brm.call("NoSuchMethod").then(() => "resolved", (e) => e.message))"),
            "unknown method \"NoSuchMethod\"");
  EXPECT_EQ(chrome.Eval(R"(brm.call("RemoveDevice").then(() => "resolved", (e) => e.message))"),
            "RemoveDevice: expected 1 argument, got 0");

  // A link handed over by a second start arrives as it happens.
  ASSERT_TRUE(
      chrome.Eval(R"(window.nextLink = new Promise((r) => brm.on("uri:received", (l) => r(l))); true)")
          .is_boolean());
  const std::string second = "brindlemark-connect://enroll?second=2";
  // Started with the same configuration folder, the second process has to pass its link on and
  // exit with 0 instead of staying open as another shell.
  Process handover({second}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(handover.Wait(std::chrono::seconds(10)), 0);
  // Eval awaits promises, so this returns once the link has arrived. For the same reason the
  // expression that set the listener ends in `true`: its value would otherwise be the promise, and
  // the test would wait there for a link not yet sent.
  EXPECT_EQ(chrome.Eval("window.nextLink"), second);

  // The export becomes a download of exactly the page's text.
  TempDir downloads;
  chrome.Send("Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", downloads.path()}});
  // The letters outside ASCII and the line breaks would show any damage by encoding or newline
  // conversion on the way to the file.
  const std::string text = "21:00:00 uri:received\n21:00:01 ąęś\n";
  // A dumped JSON string is also a valid script literal, with quotes and line breaks escaped.
  json name = chrome.Eval("brm.call(\"ExportEventLog\", " + json(text).dump() + ")");
  ASSERT_TRUE(name.is_string()) << name;
  EXPECT_TRUE(
      std::regex_match(name.get<std::string>(), std::regex(R"(brindlemark-connect-\d{8}-\d{6}\.log)")));
  std::string file = downloads / name.get<std::string>();
  // The call may return before the browser has written the file, so wait up to 200 times 50 ms,
  // ten seconds. If it never appears, the read below yields an empty string and the comparison
  // fails.
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace brm::testing
