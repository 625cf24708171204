// The development installation: the server behind the broker that the
// client's end-to-end TLS reaches.
//
// The broker hands each relayed stream straight to ServeStream in the same
// process (no loopback hop): the bytes the client sent travel unchanged into
// this side's TLS server, which is all the relay has to guarantee.
//
// HTTP requests are dispatched through a route table, so the step-up,
// ticket, TOTP and password endpoints can be added with AddRoute.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devstack/httpserve.h"
#include "devstack/pki.h"
#include "devstack/state.h"
#include "tls/tls.h"

namespace brm::devstack {

inline constexpr const char* kDefaultE2EServerName = "installation.devstack.test";

// The device and broker WebSocket connection a relayed stream arrived on.
struct StreamOrigin {
  std::string DeviceID;
  std::string WSSConnID;
};

struct InstallationOptions {
  std::string ServerName = kDefaultE2EServerName;
  // host:port of the SSH service behind native SSH; empty: a built-in echo.
  std::string SSHTarget;
  Duration IdleTimeout = std::chrono::seconds(120);
  // The CA from an earlier run (its fingerprint is pinned by the devices
  // enrolled then); null: a fresh one.
  std::shared_ptr<CA> Authority;
};

class Installation : public std::enable_shared_from_this<Installation> {
 public:
  // Generates a fresh CA and the server certificate for the server name.
  static Result<std::shared_ptr<Installation>> New(std::shared_ptr<State> state, InstallationOptions options);

  const std::string& ServerName() const { return opts_.ServerName; }
  std::string CAPEM() const { return ca_->CertPEM(); }
  std::string CAFingerprint() const { return ca_->Fingerprint(); }
  const std::shared_ptr<CA>& Authority() const { return ca_; }

  // Runs this side of one relayed stream of the given class ("session",
  // "credential_grade" or "native_ssh_v1") until it ends; closes it.
  void ServeStream(const net::ConnPtr& stream, const std::string& cls, const StreamOrigin& origin = {});

  // A check in front of the routes: an answer in `answer` is sent instead of
  // the route's; `add_headers` are added to whatever is sent. The check may
  // rewrite the request (a ticket taken out of the path, say).
  struct Gate {
    std::optional<Reply> answer;
    net::http::Header add_headers;
  };
  using Before = std::function<Gate(net::http::Request& req, const Exchange& ex)>;
  // Sees every reply before it is sent; original_path is the path as it
  // arrived, before any rewrite.
  using After = std::function<void(const std::string& original_path, const net::http::Request& req,
                                   const Exchange& ex, Reply& reply)>;
  void SetFilters(Before before, After after);

  // A route: exact path, or a prefix when the pattern ends with "/"; the
  // first match in the order added wins. An empty method matches any.
  using RouteHandler = std::function<Reply(net::http::Request& req, const Exchange& ex)>;
  void AddRoute(std::string method, std::string pattern, RouteHandler handler);

  // The installation's error answer: a JSON body with "reason".
  static net::http::Response ReasonResponse(int status, const std::string& reason);

 private:
  Installation(std::shared_ptr<State> state, InstallationOptions options)
      : state_(std::move(state)), opts_(std::move(options)) {}
  void AddDefaultRoutes();
  Reply Dispatch(net::http::Request& req, const Exchange& ex);
  Reply RouteRequest(net::http::Request& req, const Exchange& ex);
  void ServeNativeSSH(const std::shared_ptr<net::TLSConn>& tls);

  struct Route {
    std::string method;
    std::string pattern;
    RouteHandler handler;
  };

  std::shared_ptr<State> state_;
  InstallationOptions opts_;
  std::shared_ptr<CA> ca_;
  net::TLSConfig tls_;
  std::mutex mu_;  // guards routes_ and the filters
  std::vector<Route> routes_;
  Before before_;
  After after_;
};

// The bytes of a generated download: byte i is (i * 7 + i / 4096) mod 256.
uint8_t DownloadByte(uint64_t i);
// The size a download asks for with ?size=N (kDefaultDownloadSize without).
Result<uint64_t> DownloadSize(const net::http::Request& req);

}  // namespace brm::devstack
