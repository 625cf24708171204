// The browser shell: the page served to the user's own browser on
// 127.0.0.1, calls and events over one WebSocket beside it.
//
// Everything lives under a random per-run token in the path
// (http://127.0.0.1:PORT/TOKEN/), so the page's relative links carry it by
// themselves. A request without the token, or with an Origin other than the
// shell's own, is refused; the WebSocket must name the shell's origin. The
// save dialog becomes a download the page starts (Downloads).
//
// What goes to the page is written by the socket's own task (Outbox), so an
// event never waits for the page: answers are all kept, events up to a
// bound (the oldest dropped first), and a page that takes longer than
// kPageWriteTimeout to take one message is closed as gone.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "base/time.h"
#include "shell/outbox.h"
#include "shell/shell.h"

namespace brm::net {
class WebSocketConn;
class Listener;
}  // namespace brm::net

namespace brm::shell {

class BrowserShell : public Shell, public Downloads, public std::enable_shared_from_this<BrowserShell> {
 public:
  struct Config {
    // Where to listen; port 0 picks a free one.
    std::string ListenAddress = "127.0.0.1:0";
    // Opens the page's address in the system's browser once it is served.
    bool OpenBrowser = true;
    // Told the page's address (token included) once it is served.
    std::function<void(const std::string& url)> Announce;
  };
  // Events held back while no page listens; older ones are dropped first.
  static constexpr size_t kMaxHeldEvents = 256;
  static constexpr Duration kPageWriteTimeout = 10s;

  static std::shared_ptr<BrowserShell> New(Config config);

  Error Run(const Options& options) override;
  void Emit(const std::string& name, const json& args) override;
  // There is no native dialog in a browser: always an error (the export
  // goes through OfferDownload).
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) override;
  Error OpenURL(const Context& ctx, const std::string& url) override;
  void Quit() override;
  Error OfferDownload(const Context& ctx, const std::string& filename, const std::string& content) override;

  // The page's address with its token; empty until Run serves it.
  std::string URL() const;

 private:
  explicit BrowserShell(Config config) : config_(std::move(config)) {}
  struct Conn;
  void serve(std::shared_ptr<Conn> c);
  void runSocket(std::shared_ptr<net::WebSocketConn> ws);
  // Queues an answer for the page if one is listening; false otherwise.
  bool sendToPage(const std::string& text);

  Config config_;
  Signal quit_;

  std::mutex emit_mu_;     // keeps events in order; taken before mu_
  mutable std::mutex mu_;  // guards the fields below
  std::string url_, origin_, token_;
  CallFunc call_;
  std::shared_ptr<net::Listener> listener_;
  std::shared_ptr<net::WebSocketConn> page_;  // the page's socket
  std::shared_ptr<Outbox> page_out_;          // and what goes to it
  bool page_ready_ = false;                   // its scripts listen
  std::deque<std::string> held_;              // events for the next page
};

}  // namespace brm::shell
