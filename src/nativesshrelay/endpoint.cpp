/*
 * Accepts TCP connections on a loopback address and carries each one to the installation over its
 * own stream from the opener, inside TLS. Run checks its settings, proves the whole path once with
 * a probe and only then listens. Each accepted connection becomes a task that calls establish to
 * open, handshake and send the request, then forward to copy bytes both ways. One derived context
 * ties it together: the caller, the opener's Done signal or a failed accept ends it, and run waits
 * for its tasks before returning.
 */
#include "nativesshrelay/endpoint.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/task.h"
#include "mux/stream.h"
#include "nativesshrelay/wire.h"
#include "nativesshwire/wire.h"
#include "net/addr.h"
#include "tunnelsession/native_ssh_opener.h"
#include "tunnelsession/native_ssh_reset.h"

namespace brm::nativesshrelay {

namespace {

class sessionOpener : public Opener {
 public:
  explicit sessionOpener(std::shared_ptr<tunnelsession::NativeSSHOpener> o) : o_(std::move(o)) {}
  Signal Done() const override { return o_->Done(); }
  Result<net::ConnPtr> Open(const Context& ctx) override { return o_->Open(ctx); }

 private:
  std::shared_ptr<tunnelsession::NativeSSHOpener> o_;
};

// TLS over the stream, where the stream can carry it.
std::shared_ptr<mux::TLSConn> tlsClient(net::Conn& raw, const Context& ctx, const net::TLSConfig& cfg) {
  if (auto* ns = dynamic_cast<tunnelsession::nativeStream*>(&raw)) return ns->TLSClient(ctx, cfg);
  if (auto* st = dynamic_cast<mux::Stream*>(&raw)) return st->TLSClient(ctx, cfg);
  return nullptr;
}

// Ends the sending direction alone, so the other copy can go on. A connection without CloseWriter
// yields an error, not a full close that would cut the other direction off.
Error halfClose(net::Conn& c) {
  auto* w = dynamic_cast<net::CloseWriter*>(&c);
  if (w == nullptr) return Error::New(std::string(kNoHalfCloseMessage));
  return w->CloseWrite();
}

// Copies until src ends; end of stream is a clean end. Bytes that come with
// a read error are written before the error counts.
Error copy(net::Conn& dst, net::Conn& src) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    net::IOResult r = src.Read(buf);
    if (r.n > 0) {
      net::IOResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      if (!w.err.ok()) return w.err;
    }
    if (!r.err.ok()) {
      if (r.err.Is(ErrEOF)) return {};
      return r.err;
    }
  }
}

}  // namespace

OpenerPtr FromSessionOpener(std::shared_ptr<tunnelsession::NativeSSHOpener> opener) {
  // Null stays null so that run refuses it as a setup error; wrapped, it would pass that check and
  // fail in Done.
  if (opener == nullptr) return nullptr;
  return std::make_shared<sessionOpener>(std::move(opener));
}

Result<std::string> BindAddress(std::string_view address) {
  // Port 0 lets the system pick a free port; onReady later reports the real one.
  if (address.empty()) return std::string("127.0.0.1:0");
  const Error bad = Error::New(std::string(kBindMessage));
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return bad;
  auto ip = net::ParseIP(hp->host);  // a zone ("%eth0") is no literal
  if (!ip || !ip->IsLoopback()) return bad;
  const std::string& port = hp->port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "80x" parses as 80 but leaves end on the x, and 70000 fits the integer but exceeds 65535, so
  // both are refused. "080" is accepted and comes back as 80.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad;
  }
  return net::JoinHostPort(ip->String(), std::to_string(value));
}

void sshConn::Close() {
  // forward may call this from its context callback and its own thread at once; call_once makes
  // the later caller wait until the first has finished.
  std::call_once(once_, [this] {
    tls_->ResetContext(Context::Background());
    raw_->Close();
  });
}

Result<sshConnPtr> establish(const Context& ctx, Opener& opener, const net::TLSConfig& tls,
                             std::string_view serverName, std::string_view mode) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  auto opened = opener.Open(ctx);
  if (!opened.ok()) {
    return NewResultError(std::string(kSideBroker), std::string(kPhaseOpen), "unavailable",
                          "dependency_unavailable", opened.err());
  }
  net::ConnPtr raw = *opened;
  // Closes the stream on failures before sshConn exists; from then on s->Close does it, resetting
  // the TLS stream first.
  auto fail = [&](Error e) -> Result<sshConnPtr> {
    raw->Close();
    return e;
  };
  // This status comes ahead of TLS on the same stream, so readStatus must not consume bytes past
  // it, or the handshake would lose its start.
  if (Error e = readStatus(ctx, *raw, kSideBroker); !e.ok()) return fail(e);

  net::TLSConfig cfg = tls.Clone();
  cfg.server_name = std::string(serverName);
  // Forces TLS 1.3 without leaving an empty range: a maximum of 1.2 is raised along with the
  // minimum, while 0 is left as it is. The clone keeps this away from the configuration shared by
  // other connections.
  cfg.min_version = std::max<uint16_t>(cfg.min_version, TLS1_3_VERSION);
  if (cfg.max_version != 0 && cfg.max_version < TLS1_3_VERSION) cfg.max_version = TLS1_3_VERSION;

  auto conn = tlsClient(*raw, ctx, cfg);
  if (conn == nullptr) return fail(Error::New(std::string(kNoTLSStreamMessage)));
  Error hs = nativesshwire::Phase(ctx, *conn, [&](const Context& c) { return conn->HandshakeContext(c); });
  if (!hs.ok()) {
    conn->ResetContext(Context::Background());
    return fail(NewResultError(std::string(kSideInstallation), std::string(kPhaseTLS), "unavailable",
                               "dependency_unavailable", hs));
  }
  auto s = std::make_shared<sshConn>(conn, raw);
  if (Error e = writeRequest(ctx, *conn, mode); !e.ok()) {
    s->Close();
    return e;
  }
  if (Error e = readStatus(ctx, *conn, kSideInstallation); !e.ok()) {
    s->Close();
    return e;
  }
  if (Error e = ctx.Err(); !e.ok()) {
    s->Close();
    return e;
  }
  return s;
}

Error forward(const Context& ctx, const net::ConnPtr& local, const sshConnPtr& s) {
  auto closeBoth = [local, s] {
    s->Close();
    local->Close();
  };
  // copy takes no context, so cancellation reaches its blocked reads and writes by closing both
  // ends.
  AfterFuncHandle stop = AfterFunc(ctx, closeBoth);
  Error result;
  bool clean = false;
  if (Error e = ctx.Err(); !e.ok()) {
    result = e;
  } else {
    Chan<Error> results(2);
    std::shared_ptr<mux::TLSConn> tls = s->tlsPtr();
    Signal up = Go("native-ssh-up", [local, tls, results] {
      Error e = copy(*tls, *local);
      if (e.ok()) e = halfClose(*tls);
      results.Send(e);
    });
    Signal down = Go("native-ssh-down", [local, tls, results] {
      Error e = copy(*local, *tls);
      if (e.ok()) e = halfClose(*local);
      results.Send(e);
    });
    Error first;
    for (int i = 0; i < 2; ++i) {
      std::optional<Error> e = results.Recv();
      if (e && !e->ok()) {
        // Closing both ends unblocks the other copy. The error this causes there arrives second
        // and is dropped, so the original cause is kept.
        closeBoth();
        if (first.ok()) first = *e;
      }
    }
    up.Wait();
    down.Wait();
    if (Error e = ctx.Err(); !e.ok()) {
      result = e;
    } else if (!first.ok()) {
      result = first;
    } else if (Error e = tls->CloseContext(ctx); !e.ok()) {
      result = e;
    } else if (Error e2 = ctx.Err(); !e2.ok()) {
      result = e2;
    } else {
      // Skips closeBoth below, whose reset would abort a stream that has just been closed in
      // order.
      clean = true;
    }
  }
  if (!stop.Stop()) {
    // The callback may be running; closing again is harmless and waits for
    // nothing, so both sides are closed by the time this returns.
  }
  if (!clean || !ctx.Err().ok()) {
    closeBoth();
    if (Error e = ctx.Err(); !e.ok()) result = e;
  }
  return result;
}

Error run(const Context& ctx, std::string_view bindIn, const OpenerPtr& opener,
          const std::optional<net::TLSConfig>& tls, std::string_view serverName, const ReadyFunc& onReady,
          const ErrorFunc& onError, const ListenFunc& listen) {
  auto bind = BindAddress(bindIn);
  if (!bind.ok()) return bind.err();
  // Roots and a server name must come from the caller; neither gets a default here.
  if (opener == nullptr || !tls || tls->root_cas == nullptr || serverName.empty()) {
    return Error::New(std::string(kSetupMessage));
  }
  // Named members rather than a structured binding: clang refuses bindings
  // captured by the lambdas below.
  auto cancelled = WithCancel(ctx);
  Context c = cancelled.ctx;
  CancelFunc cancel = cancelled.cancel;
  Signal openerDone = opener->Done();
  Signal watcher = Go("native-ssh-watch", [c = c, cancel = cancel, openerDone] {
    // Whichever ends first: the endpoint or the broker session behind it.
    if (Select({SelectCase::On(c.Done()), SelectCase::On(openerDone)}) == 1) cancel();
  });
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } endWatcher{[cancel, watcher] {
    // Cancelling first is what lets the wait end while the opener is still alive. Declared before
    // endListener, this runs after the listener and tasks are finished.
    cancel();
    watcher.Wait();
  }};

  {
    // A broken path is reported here, before a port is opened or onReady is called.
    auto probe = establish(c, *opener, *tls, serverName, kModeProbe);
    if (!probe.ok()) return probe.err();
    (*probe)->Close();
  }
  if (Error e = c.Err(); !e.ok()) return e;

  auto ln = listen("tcp", *bind);
  if (!ln.ok()) return ln.err();
  net::ListenerPtr listener = *ln;
  // Accept takes no context; closing the listener is what wakes it.
  AfterFuncHandle closer = AfterFunc(c, [listener] { listener->Close(); });
  std::vector<Signal> tasks;
  struct Finally2 {
    std::function<void()> fn;
    ~Finally2() { fn(); }
  } endListener{[&] {
    closer.Stop();
    listener->Close();
    // Must precede the waits, or they would last as long as the open connections do. tasks is
    // declared earlier, so it still exists when this runs.
    cancel();
    for (auto& t : tasks) t.Wait();
  }};
  if (Error e = c.Err(); !e.ok()) return e;
  if (onReady) onReady(listener->Address().String());

  std::shared_ptr<const net::TLSConfig> cfg = std::make_shared<net::TLSConfig>(*tls);
  const std::string name(serverName);
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted.ok()) {
      // Once the context has ended, the failed accept is only a consequence of the closed
      // listener, so the context's error is returned.
      if (Error e = c.Err(); !e.ok()) return e;
      cancel();
      return accepted.err();
    }
    // Finished tasks are dropped at each accept, so the list does not grow with every connection
    // ever served.
    std::erase_if(tasks, [](const Signal& t) { return t.IsClosed(); });
    net::ConnPtr local = *accepted;
    tasks.push_back(Go("native-ssh-conn", [c = c, opener, cfg, name, local, onError] {
      auto s = establish(c, *opener, *cfg, name, kModeOpen);
      if (!s.ok()) {
        // One failed connection does not stop the loop. Tasks run concurrently, so onError must
        // tolerate overlapping calls.
        if (onError) onError(s.err());
        local->Close();
        return;
      }
      forward(c, local, *s);
      // After a clean forward the local side is only half closed, so it is closed fully here.
      local->Close();
    }));
  }
}

Error Run(const Context& ctx, std::string_view bind, const OpenerPtr& opener,
          const std::optional<net::TLSConfig>& tls, std::string_view serverName, const ReadyFunc& onReady,
          const ErrorFunc& onError) {
  return run(ctx, bind, opener, tls, serverName, onReady, onError,
             [](std::string_view, std::string_view address) { return net::ListenTCP(address); });
}

}  // namespace brm::nativesshrelay
