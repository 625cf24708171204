// The loopback SSH endpoint: a local TCP listener whose every connection is
// relayed, byte for byte and with half-close, to the installation's SSH
// service over a fresh native SSH stream of the broker session and an inner
// TLS 1.3 connection to the installation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "mux/tls_conn.h"
#include "net/conn.h"
#include "net/socket.h"
#include "tls/tls.h"

namespace brm::tunnelsession {
class NativeSSHOpener;
}

namespace brm::nativesshrelay {

inline constexpr std::string_view kBindMessage = "native SSH bind must be a loopback IP address and port";
inline constexpr std::string_view kSetupMessage = "native SSH requires verified installation TLS and opener";
inline constexpr std::string_view kNoTLSStreamMessage = "native SSH requires bounded yamux TLS";
inline constexpr std::string_view kNoHalfCloseMessage = "native SSH endpoint requires half-close";

// The source of native SSH streams. The streams Open hands out carry the
// class preface already and must be able to run TLS over themselves
// (multiplexer streams and the native SSH stream can).
class Opener {
 public:
  virtual ~Opener() = default;
  // Closes when the broker session behind the opener is gone.
  virtual Signal Done() const = 0;
  virtual Result<net::ConnPtr> Open(const Context& ctx) = 0;
};
using OpenerPtr = std::shared_ptr<Opener>;

// The broker session's native SSH opener as an Opener.
OpenerPtr FromSessionOpener(std::shared_ptr<tunnelsession::NativeSSHOpener> opener);

// The empty string is "127.0.0.1:0"; otherwise a loopback IP literal (IPv6
// in brackets, no zone) and a port, returned in canonical form.
Result<std::string> BindAddress(std::string_view address);

using ReadyFunc = std::function<void(const std::string& address)>;
using ErrorFunc = std::function<void(const Error& err)>;
using ListenFunc =
    std::function<Result<net::ListenerPtr>(std::string_view network, std::string_view address)>;

// Proves the path once with a probe, then listens on bind and relays every
// accepted connection until ctx ends, the opener's session is gone, or
// accepting fails. Returns only after every relayed connection has ended.
// tls is the installation's TLS (trusted roots required); onReady gets the
// listening address, onError the failure of each connection that could not
// be established.
Error Run(const Context& ctx, std::string_view bind, const OpenerPtr& opener,
          const std::optional<net::TLSConfig>& tls, std::string_view serverName, const ReadyFunc& onReady,
          const ErrorFunc& onError);

// Run with the listen function given (tests replace it).
Error run(const Context& ctx, std::string_view bind, const OpenerPtr& opener,
          const std::optional<net::TLSConfig>& tls, std::string_view serverName, const ReadyFunc& onReady,
          const ErrorFunc& onError, const ListenFunc& listen);

// One established relay connection: the inner TLS over the stream and the
// stream itself. Close aborts the stream (reset) and closes it, once.
class sshConn {
 public:
  sshConn(std::shared_ptr<mux::TLSConn> tls, net::ConnPtr raw) : tls_(std::move(tls)), raw_(std::move(raw)) {}
  mux::TLSConn& tls() { return *tls_; }
  const std::shared_ptr<mux::TLSConn>& tlsPtr() const { return tls_; }
  void Close();

 private:
  std::shared_ptr<mux::TLSConn> tls_;
  net::ConnPtr raw_;
  std::once_flag once_;
};
using sshConnPtr = std::shared_ptr<sshConn>;

// The broker's status, the inner TLS, the request line for mode and the
// installation's status on a fresh stream from opener.
Result<sshConnPtr> establish(const Context& ctx, Opener& opener, const net::TLSConfig& tls,
                             std::string_view serverName, std::string_view mode);

// Relays local and s until both directions are done, half-closing each
// destination when its source ends; any failure or ctx's end closes both.
Error forward(const Context& ctx, const net::ConnPtr& local, const sshConnPtr& s);

}  // namespace brm::nativesshrelay
