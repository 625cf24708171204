// A headless Chromium driven over its DevTools protocol, for tests of the
// page in the user's browser: open a page, evaluate script in it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "http/http.h"
#include "net/socket.h"
#include "tests/app/process.h"
#include "tests/testing/tempdir.h"
#include "websocket/websocket.h"

namespace brm::testing {

class Chromium {
 public:
  // Whether Debian's chromium is installed.
  static bool Available() { return ::access("/usr/bin/chromium", X_OK) == 0; }

  // Starts the browser on `url`; Ok() says whether it is ready to drive.
  explicit Chromium(const std::string& url) : url_(url) {
    std::vector<std::string> args{"--headless", "--disable-gpu", "--no-first-run",
                                  "--no-default-browser-check",
                                  // Containers often have a small /dev/shm.
                                  "--disable-dev-shm-usage", "--remote-debugging-address=127.0.0.1",
                                  "--remote-debugging-port=0", "--user-data-dir=" + profile_.path()};
    // Chromium's sandbox refuses to run as root; any other user keeps it.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(url);
    proc_ = Process::Program("/usr/bin/chromium", args, {});
    std::string err = proc_->StderrUntil("DevTools listening on ws://", std::chrono::seconds(30));
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(DevTools listening on ws://([0-9.]+:\d+)/)"))) {
      error_ = "chromium did not start: " + err;
      return;
    }
    devtools_ = m[1];
    connect();
  }
  ~Chromium() {
    if (ws_) ws_->CloseNow();
  }

  bool Ok() const { return ws_ != nullptr; }
  const std::string& Error() const { return error_; }

  // The value of a script expression, promises awaited; an exception's
  // text as {"exception": text}.
  nlohmann::json Eval(const std::string& expression) {
    return Send(
        "Runtime.evaluate",
        {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"timeout", 20000}});
  }

  nlohmann::json Send(const std::string& method, const nlohmann::json& params) {
    int id = ++last_id_;
    if (!ws_ ||
        !ws_->WriteText(nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump()).ok()) {
      return {{"exception", "devtools connection lost"}};
    }
    ws_->SetReadDeadline(Now() + std::chrono::seconds(30));
    for (;;) {
      net::WebSocketMessage m = ws_->ReadMessage();
      if (!m.err.ok()) return {{"exception", "devtools: " + m.err.Text()}};
      auto j = nlohmann::json::parse(m.payload, nullptr, false);
      if (!j.is_object() || j.value("id", 0) != id) continue;
      if (j.contains("error")) return {{"exception", j["error"].dump()}};
      const auto& r = j["result"];
      if (method != "Runtime.evaluate") return r;
      if (r.contains("exceptionDetails")) return {{"exception", r["exceptionDetails"].dump()}};
      return r["result"].value("value", nlohmann::json());
    }
  }

 private:
  // The page target's DevTools socket, once the page is listed.
  void connect() {
    auto deadline = Now() + std::chrono::seconds(30);
    while (Now() < deadline) {
      auto conn = net::DialTCP(Context::Background(), devtools_);
      if (conn.ok()) {
        net::http::Request req;
        req.host = devtools_;
        req.url.path = "/json/list";
        auto ex = net::http::Exchange(**conn, req);
        (*conn)->Close();
        auto list = nlohmann::json::parse(ex.body, nullptr, false);
        if (list.is_array()) {
          for (const auto& t : list) {
            if (t.value("type", "") == "page" && t.value("url", "").rfind(url_, 0) == 0) {
              auto ws = net::DialWebSocket(Context::Background(), t.value("webSocketDebuggerUrl", ""));
              if (ws.ok()) {
                ws_ = *ws;
                if (waitForLoad()) return;
                ws_.reset();
              }
              error_ = "devtools socket: " + ws.err().Text();
            }
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (error_.empty()) error_ = "chromium listed no page for " + url_;
  }

  // True once the page (not a blank one before it) has loaded.
  bool waitForLoad() {
    auto deadline = Now() + std::chrono::seconds(30);
    while (Now() < deadline) {
      auto v = Eval("location.href + ' ' + document.readyState + ' ' + (typeof window.brm)");
      if (v.is_string() && v.get<std::string>().rfind(url_, 0) == 0 &&
          v.get<std::string>().find(" complete object") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "the page did not load: " + url_;
    return false;
  }

  std::string url_;
  TempDir profile_{"brm-chromium"};
  std::unique_ptr<Process> proc_;
  std::string devtools_;
  std::string error_;
  net::WebSocketConnPtr ws_;
  int last_id_ = 0;
};

}  // namespace brm::testing
