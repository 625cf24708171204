/*
 * Waits for a broker connection that supports native SSH, then opens streams bound to that
 * connection. NewNativeSSHOpener loops over snapshots of the session state and stores the
 * multiplexer session it found; Open compares that with the current one before each stream.
 */
#include "tunnelsession/native_ssh_opener.h"

#include "nativesshwire/wire.h"

namespace brm::tunnelsession {
namespace {

bool limitPassed(const Context& ctx) {
  if (!ctx.Err().ok()) return true;
  Deadline d = ctx.GetDeadline();
  // Comparing with the clock catches an expired deadline even while ctx.Err() is still ok;
  // limitErr then supplies DeadlineExceeded.
  return d && *d <= Now();
}

Error limitErr(const Context& ctx) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  return context::DeadlineExceeded;
}

}  // namespace

Result<std::shared_ptr<NativeSSHOpener>> NewNativeSSHOpener(const SessionPtr& session, const Context& ctx) {
  if (!session) return ErrSessionClosed;
  auto [lctx, cancel] = WithTimeout(ctx, kNativeSSHOpenTimeout);
  struct canceller {
    CancelFunc& fn;
    ~canceller() { fn(); }
  } done{cancel};

  for (;;) {
    if (limitPassed(lctx)) return limitErr(lctx);
    Session::nativeView v = session->nativeState();
    switch (v.state) {
      case stateIdle:
      case stateDialing:
        // A pending redial after a failure is reported at once: the SSH
        // panel shows why, instead of waiting out a backoff it cannot see.
        if (!v.dialErr.ok()) return v.dialErr;
        break;
      case stateReady:
        // The support flag counts only if it belongs to the current multiplexer session, hence the
        // comparison with nativePeer.
        if (!v.sess || v.sess != v.nativePeer || !v.nativeSupported) return ErrBrokerUnsupported;
        if (limitPassed(lctx)) return limitErr(lctx);
        return std::make_shared<NativeSSHOpener>(session, v.sess);
      case stateClosing:
      case stateClosed:
        if (!v.terminalErr.ok() && v.terminalErr.Is(ErrDeviceRevoked)) return ErrDeviceRevoked;
        if (v.unsupportedProtocol) return ErrBrokerUnsupported;
        return ErrSessionClosed;
    }
    // Waking on ready proves nothing about the new state, so the loop takes a fresh snapshot.
    if (Select({SelectCase::On(v.ready), SelectCase::On(lctx.Done())}) == 1) return limitErr(lctx);
  }
}

Result<net::ConnPtr> NativeSSHOpener::Open(const Context& ctx) {
  auto [lctx, cancel] = WithTimeout(ctx, kNativeSSHOpenTimeout);
  struct canceller {
    CancelFunc& fn;
    ~canceller() { fn(); }
  } done{cancel};
  if (limitPassed(lctx)) return limitErr(lctx);

  Session::nativeView v = session_->nativeState();
  bool usable = v.state == stateReady && v.sess == peer_ && v.nativePeer == peer_ && v.nativeSupported;
  if (!usable || peer_->IsClosed()) return ErrSessionClosed;

  auto opened = peer_->OpenStreamContext(lctx);
  if (!opened.ok()) return opened.err();
  mux::StreamPtr stream = *opened;
  // The stream may have opened just as the limit passed. It is reset with a background context
  // because lctx has already ended.
  if (limitPassed(lctx)) {
    (void)stream->ResetContext(Context::Background());
    return limitErr(lctx);
  }

  auto ns = std::make_shared<nativeStream>(stream);
  // Given ctx and not lctx, so time spent opening does not shorten the preface phase.
  Error err = nativesshwire::Phase(
      ctx, *ns, [&ns](const Context&) { return nativesshwire::Write(*ns, kNativeSSHPreface); });
  if (!err.ok()) {
    abortNativeStream(*ns);
    return err;
  }
  return net::ConnPtr(ns);
}

}  // namespace brm::tunnelsession
