// The opener of native SSH substreams (class "native_ssh_v1").
//
// An opener belongs to one WebSocket connection of the broker session: the
// broker announces native SSH per connection (in its hello_ack), so an
// opener obtained before a redial must not open streams on the next
// connection, whose broker may not offer it. Done() lets the SSH relay stop
// when that connection is gone.
//
// Streams are bounded (cancellable, deadline-limited) from their first
// frame, the preface is written within a 5 s phase, and the streams handed
// out reset instead of half-closing on Close (see native_ssh_reset.h).
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "mux/session.h"
#include "net/conn.h"
#include "tunnelsession/native_ssh_reset.h"
#include "tunnelsession/session.h"

namespace brm::tunnelsession {

inline constexpr const char* kNativeSSHClass = "native_ssh_v1";
// The class preface of a native SSH stream: 26 bytes.
inline constexpr std::string_view kNativeSSHPreface = "{\"class\":\"native_ssh_v1\"}\n";
// Limit of getting an opener, of the bounded open, and of the preface phase.
inline constexpr Duration kNativeSSHOpenTimeout = 5s;

class NativeSSHOpener {
 public:
  NativeSSHOpener(SessionPtr session, mux::SessionPtr peer)
      : session_(std::move(session)), peer_(std::move(peer)) {}

  // A nativeStream on `peer` whose preface has been written. Fails with
  // ErrSessionClosed once the broker session has moved to another WebSocket
  // connection (or ended), with the context's error when the open or the
  // preface did not finish within 5 s (the stream is then reset), or with
  // the multiplexer's open error. Reads nothing: the broker's status line
  // is the relay's to read.
  Result<net::ConnPtr> Open(const Context& ctx);
  // Closes when the multiplexer session of this opener's WebSocket
  // connection shuts down; the opener opens nothing after that.
  Signal Done() const { return peer_->CloseChan(); }

  const mux::SessionPtr& peer() const { return peer_; }

 private:
  SessionPtr session_;
  mux::SessionPtr peer_;
};

// The native SSH opener of the broker session's current WebSocket
// connection, within 5 s of ctx (dialing first if the session never did).
// Fails at once with the last dial's error while a redial is pending, with
// ErrBrokerUnsupported when the connection's hello_ack did not list
// "native_ssh_v1", with ErrDeviceRevoked after a revocation,
// ErrBrokerUnsupported after an unsupported protocol version, otherwise
// ErrSessionClosed for an ended session; or with the context's error.
Result<std::shared_ptr<NativeSSHOpener>> NewNativeSSHOpener(const SessionPtr& session, const Context& ctx);

}  // namespace brm::tunnelsession
