// The engine's control of the loopback SSH endpoint: at most one runs, it
// belongs to the connection it was started for, and it ends with it.
#include <mutex>
#include <shared_mutex>

#include "base/signal.h"
#include "base/task.h"
#include "connectcore/engine.h"
#include "nativesshrelay/endpoint.h"
#include "nativesshrelay/wire.h"
#include "nativesshwire/wire.h"
#include "tunnelsession/native_ssh_opener.h"

namespace brm::connectcore {

// State shared by the engine and the background task of one endpoint. The mutex guards the address
// and both errors, while cancel and done order the shutdown. The engine and the task both hold it
// through a shared pointer, so it outlives whichever lets go first.
struct Engine::nativeSSHRun {
  Context ctx;
  CancelFunc cancel;
  Signal done;
  Chan<std::string> ready{1};
  std::shared_mutex mu;
  std::string addr;
  Error err;  // written by the task before done closes
  Error lastErr;

  // Returns after the task has ended, so it must not be called from the task itself or with this
  // run's mutex held.
  void stop() {
    cancel();
    done.Wait();
  }
  std::string address() {
    // An address is given out only while the endpoint can still serve; once the run is cancelled
    // or done it reads as empty although addr keeps its old value.
    if (ctx.IsDone() || done.IsClosed()) return "";
    std::shared_lock<std::shared_mutex> lk(mu);
    return addr;
  }
  void recordError(const Error& e) {
    // A success does not erase the earlier error, so the last real failure can still be read after
    // an orderly end.
    if (e.ok()) return;
    std::unique_lock<std::shared_mutex> lk(mu);
    lastErr = e;
  }
};

namespace {

// Why the broker could not give a native SSH stream source.
Error negotiationError(const Error& e) {
  // These are the values for a failure that matches neither of the known causes below.
  std::string status = "unavailable", reason = "dependency_unavailable";
  if (e.Is(nativesshwire::ErrProtocol)) {
    status = "protocol_error";
    reason = "invalid_status";
  } else if (e.Is(tunnelsession::ErrBrokerUnsupported)) {
    status = "unsupported";
    reason = "broker_unsupported";
  }
  return nativesshrelay::NewResultError(std::string(nativesshrelay::kSideBroker), "negotiation", status,
                                        reason, e);
}

}  // namespace

// The caller holds the engine's lock exclusively. Because this waits for the task, a following
// start begins only after the old endpoint's task has ended.
void Engine::stopNativeSSHLocked() {
  if (nativeSSH_ == nullptr) return;
  // The run's task never takes the engine's lock, so this wait ends.
  nativeSSH_->stop();
  nativeSSH_.reset();
}

// Starts the task under the engine's lock, then waits without it for the caller's end, the task's
// end or a bound address. The address is returned only if this run is still the engine's current
// one.
Result<std::string> Engine::EnableNativeSSH(const Context& ctx, const std::string& listenAddr) {
  if (auto b = nativesshrelay::BindAddress(listenAddr); !b.ok()) return b.err();
  if (Error e = ctx.Err(); !e.ok()) return e;

  std::shared_ptr<nativeSSHRun> run;
  uint64_t g = 0;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (activeSession_ == nullptr || !sessionCtx_ || sessionCtx_->IsDone() || !activeE2ETLS_) {
      return ErrNoActiveTunnel;
    }
    stopNativeSSHLocked();
    run = std::make_shared<nativeSSHRun>();
    // Derived from the session's context, not the caller's, so the endpoint outlives this call but
    // ends with the session.
    auto [c, cancel] = WithCancel(*sessionCtx_);
    run->ctx = c;
    run->cancel = cancel;
    nativeSSH_ = run;
    g = activeGeneration_;
    // The task gets its own copies of the TLS settings, name and session, because reading them
    // from the engine later would need the lock that a stopper holds while waiting for it.
    const std::optional<net::TLSConfig> tls = activeE2ETLS_;
    const std::string name = activeE2EServerName_;
    tunnelsession::SessionPtr session = activeSession_;
    Signal done = run->done;
    Go("native-ssh-endpoint", [run, session, tls, name, listenAddr, done] {
      auto opener = tunnelsession::NewNativeSSHOpener(session, run->ctx);
      if (!opener.ok()) {
        Error e = negotiationError(opener.err());
        {
          std::unique_lock<std::shared_mutex> lk(run->mu);
          // Stored before done closes, since the waiting call reads err as soon as it sees done.
          run->err = e;
          run->lastErr = e;
        }
        run->cancel();
        done.Close();
        return;
      }
      Error e = nativesshrelay::run(
          run->ctx, listenAddr, nativesshrelay::FromSessionOpener(*opener), tls, name,
          [run](const std::string& a) {
            // A run cancelled while it was binding must not publish an address.
            if (run->ctx.IsDone()) return;
            {
              std::unique_lock<std::shared_mutex> lk(run->mu);
              run->addr = a;
            }
            // The channel has room for one address, and TrySend does not hold up the endpoint if
            // nobody is receiving any more.
            run->ready.TrySend(a);
          },
          [run](const Error& err) { run->recordError(err); },
          [](std::string_view, std::string_view address) { return net::ListenTCP(address); });
      {
        std::unique_lock<std::shared_mutex> lk(run->mu);
        run->err = e;
      }
      // Called after the block above has released the run's mutex, because recordError locks it
      // again and a shared_mutex is not recursive.
      run->recordError(e);
      run->cancel();
      done.Close();
    });
  }

  // The caller's end stops the run while this call waits for it.
  AfterFuncHandle callerEnd = AfterFunc(ctx, [run] { run->cancel(); });
  std::optional<std::string> addr;
  // The index follows the order of the cases: 0 is the caller's end, 1 the task's end and 2 a
  // bound address.
  const int which =
      Select({SelectCase::On(ctx.Done()), SelectCase::On(run->done), SelectCase::Recv(run->ready, &addr)});
  // From here on the caller's context no longer controls the endpoint; otherwise a request context
  // ending after a successful return would shut it down.
  callerEnd.Stop();
  if (which == 0) {
    run->stop();
    return ctx.Err();
  }
  if (which == 1) {
    std::shared_lock<std::shared_mutex> lk(run->mu);
    return run->err;
  }
  bool current = false;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // Another enable, a disable or a new connection may have come between the send and this point.
    // The lock order is the engine's first, then the run's, inside address().
    current = nativeSSH_ == run && g == activeGeneration_ && !run->address().empty();
  }
  if (current && ctx.Err().ok()) return *addr;
  // Stopped without the engine's lock; the engine may already point at a newer run, which stays
  // untouched.
  run->stop();
  if (Error e = ctx.Err(); !e.ok()) return e;
  return ErrSessionChangedDuringRequest;
}

Error Engine::DisableNativeSSH() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  stopNativeSSHLocked();
  return {};
}

std::string Engine::NativeSSHAddr() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return nativeSSH_ ? nativeSSH_->address() : "";
}

Error Engine::NativeSSHError() {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (nativeSSH_ == nullptr) return {};
  // Lets an ended run still explain itself, until a disable or a new start drops it.
  std::shared_lock<std::shared_mutex> rl(nativeSSH_->mu);
  return nativeSSH_->lastErr;
}

}  // namespace brm::connectcore
