/*
 * Sends a browser's upgrade request upstream over an inner TLS connection and, when the answer is
 * 101, copies bytes both ways until the tunnel ends. handleWebSocketOneShot then hands both
 * connections, with their buffered readers, to SpliceBidirectional; any other answer goes back as
 * an ordinary response marked to close. The splice runs one copy task per direction, and both
 * share a spliceState with the caller, which decides from their results what to close and which
 * reason to report. It returns only after both tasks have ended, so the byte totals are final.
 */
#include <atomic>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "net/bufio.h"
#include "pathclassifier/classifier.h"
#include "tunnelproxy/forward.h"

namespace brm::tunnelproxy {

namespace http = net::http;
namespace pc = pathclassifier;

namespace {

constexpr size_t kSpliceBuffer = 32 * 1024;

// A null emitter drops the event; otherwise the single argument travels as a one-element array.
void emit1(EventEmitter* e, const std::string& name, JSON arg) {
  if (e != nullptr) e->Emit(name, JSON::array({std::move(arg)}));
}

// One side of a splice: reads drain what an HTTP reader already took from
// the connection, then the connection itself. It has no half-close on
// purpose: when one direction ends, the other side is closed outright, so a
// peer that never finishes its own direction cannot hold the splice open.
class spliceSide : public net::Conn {
 public:
  spliceSide(net::ConnPtr conn, net::BufReader& r, std::shared_ptr<void> owner)
      : conn_(std::move(conn)), r_(r), owner_(std::move(owner)) {}
  net::IOResult Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  net::IOResult Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  net::ConnPtr conn_;
  net::BufReader& r_;
  // r_ is only a reference, so this keeps the reader behind it alive as long as the side exists.
  std::shared_ptr<void> owner_;
};

struct copyResult {
  int64_t n = 0;
  Error err;
};

// What the copy tasks share with the splicing caller; owned by all of them.
struct spliceState {
  net::ConnPtr a, b;
  std::atomic<int64_t> aToB{0}, bToA{0};
  // Set before the splice closes a side itself; a read that then fails
  // ended because of that close, not because the side broke.
  std::atomic<bool> closedA{false}, closedB{false};
  // Each task sends one result into a buffer of one, so it can finish even when the cancelled path
  // never receives it.
  Chan<copyResult> res1{1}, res2{1};

  void closeA() {
    closedA = true;
    a->Close();
  }
  void closeB() {
    closedB = true;
    b->Close();
  }
  // The end of one direction: a side that can half-close stops writing
  // only; any other is closed.
  void halfCloseA() {
    if (auto* cw = dynamic_cast<net::CloseWriter*>(a.get()))
      cw->CloseWrite();
    else
      closeA();
  }
  void halfCloseB() {
    if (auto* cw = dynamic_cast<net::CloseWriter*>(b.get()))
      cw->CloseWrite();
    else
      closeB();
  }
};

// Bytes are handled before the error that came with them: a read of 100 bytes plus EOF writes the
// 100, then returns 100 with no error. Only written bytes count, and a write error ends the copy
// at once.
copyResult copyAll(net::Conn& dst, net::Conn& src, std::atomic<int64_t>& counter) {
  std::vector<uint8_t> buf(kSpliceBuffer);
  for (;;) {
    net::IOResult r = src.Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (r.n > 0) {
      net::IOResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.n > 0) counter += static_cast<int64_t>(w.n);
      if (!w.err.ok()) return {counter, w.err};
    }
    if (!r.err.ok()) return {counter, r.err.Is(ErrEOF) ? Error() : r.err};
  }
}

// The end of one direction: a failure unless it is the end of the stream
// or the copy gave up because the splice had closed one of its sides.
bool failed(const std::optional<copyResult>& r, bool closedBySplice) {
  if (!r.has_value() || r->err.ok()) return false;
  return !closedBySplice;
}

}  // namespace

SpliceResult SpliceBidirectional(const Context& ctx, net::ConnPtr a, net::ConnPtr b) {
  auto st = std::make_shared<spliceState>();
  st->a = std::move(a);
  st->b = std::move(b);
  Signal done1 = Go("splice-a-to-b", [st] {
    copyResult r = copyAll(*st->b, *st->a, st->aToB);
    st->res1.TrySend(r);
  });
  Signal done2 = Go("splice-b-to-a", [st] {
    copyResult r = copyAll(*st->a, *st->b, st->bToA);
    st->res2.TrySend(r);
  });
  // The waits come before the loads because a running task could still raise its counter. Callers
  // must have made both copies end first, or this blocks.
  auto finish = [&](std::string reason) {
    done1.Wait();
    done2.Wait();
    return SpliceResult{st->aToB.load(), st->bToA.load(), std::move(reason)};
  };
  // Closing both sides is what gets the tasks out of blocking reads and writes, so that finish can
  // return.
  auto cancelled = [&] {
    st->closeA();
    st->closeB();
    return finish("ctx_cancelled");
  };

  std::optional<copyResult> r1, r2;
  std::vector<SelectCase> first = {SelectCase::Recv(st->res1, &r1), SelectCase::Recv(st->res2, &r2),
                                   SelectCase::On(ctx.Done())};
  // The result is an index into `first`: 0 when a-to-b ended, 1 when b-to-a ended, 2 on
  // cancellation.
  int which = Select(first, std::nullopt);
  // A cancelled proxy also closes the browser connection, which may end a
  // copy a moment before the cancellation itself is seen.
  if (which == 2 || !ctx.Err().ok()) return cancelled();
  bool fatalAB = false, fatalBA = false;
  if (which == 0) {
    if (failed(r1, st->closedA || st->closedB)) {
      fatalAB = true;
      // Closing both sides ends the other copy too. The flags are then set, so its error is not
      // counted and the reason stays "fatal_a_to_b".
      st->closeA();
      st->closeB();
    } else {
      // Example: the browser sends EOF and b is a spliceSide, which is no CloseWriter, so b is
      // closed and closedB set. If the b-to-a read then fails, failed() ignores it and the reason
      // is "both_eof". With a b that can half-close, the flags stay false and a later b-to-a error
      // is fatal.
      st->halfCloseB();
    }
    std::vector<SelectCase> second = {SelectCase::Recv(st->res2, &r2), SelectCase::On(ctx.Done())};
    if (Select(second, std::nullopt) == 1 || !ctx.Err().ok()) return cancelled();
    fatalBA = failed(r2, st->closedA || st->closedB);
  } else {
    // The mirror of the branch above, with b-to-a ending first.
    if (failed(r2, st->closedA || st->closedB)) {
      fatalBA = true;
      st->closeA();
      st->closeB();
    } else {
      st->halfCloseA();
    }
    std::vector<SelectCase> second = {SelectCase::Recv(st->res1, &r1), SelectCase::On(ctx.Done())};
    if (Select(second, std::nullopt) == 1 || !ctx.Err().ok()) return cancelled();
    fatalAB = failed(r1, st->closedA || st->closedB);
  }
  return finish(fatalAB ? "fatal_a_to_b" : fatalBA ? "fatal_b_to_a" : "both_eof");
}

void Forwarder::handleWebSocketOneShot(const Context& ctx, net::ConnPtr browser, RequestReaderPtr reader,
                                       http::Request& req, StreamOpener& opener, const ProxyDeps& deps,
                                       const RequestRoute& route) {
  EventEmitter* emitter = deps.emitter.get();
  const bool stepUpClass = route.cls == pc::kClassStepUpRequired;
  // Only a ws request of the step-up class needs a ticket here. Without one the browser gets a 503
  // before any upstream stream is opened.
  if (stepUpClass && route.kind == requestKind::ws &&
      !tunnelproxy::ensureAndInjectWSTicket(ctx, req, route.sessionID, deps.tickets.get(),
                                            deps.wssConnID.get(), opts_.ticketTimeout)) {
    emit1(emitter, "tunnel:step_up_required", "");
    respondHTTPWithHeaders(*browser, 503, "step-up required", {{"Retry-After", {"5"}}});
    return;
  }

  Result<innerTLS> opened = openInnerTLSWithRetry(ctx, req, opener, deps.tlsConfig, emitter);
  if (!opened.ok()) {
    emitAcquireOrDialError(emitter, opened.err());
    respondHTTP(*browser, 502, "upstream unavailable");
    return;
  }
  innerTLS inner = *opened;
  // Runs on every return below, closing TLS before the stream that carries it.
  struct closer {
    innerTLS& t;
    ~closer() {
      t.tls->Close();
      t.stream->Close();
    }
  } closeInner{inner};

  emit1(emitter, "tunnel:e2e_ready", deps.e2eServerName);
  // Has to precede WriteRequest, since it changes the request that is about to be sent.
  if (stepUpClass)
    applyAuthInjection(req, route.kind, route.sessionID, deps.stepUp.get(), deps.tickets.get(),
                       deps.wssConnID.get());

  if (Error err = http::WriteRequest(*inner.tls, req); !err.ok()) {
    emit1(emitter, "tunnel:proxy_replay_error", err.Text());
    respondHTTP(*browser, 502, "upstream unavailable");
    return;
  }
  // This reader may take in bytes that follow the response head, such as the first WebSocket
  // frames. The splice therefore has to read through it and not from inner.tls directly.
  auto upstreamReader = std::make_shared<net::BufReader>(*inner.tls, net::BufReader::kDefaultSize);
  Result<http::Response> read = http::ReadResponse(*upstreamReader, &req);
  if (!read.ok()) {
    emit1(emitter, "tunnel:proxy_response_error", read.err().Text());
    respondHTTP(*browser, 502, "upstream unavailable");
    return;
  }
  http::Response& resp = *read;

  if (resp.status_code == 101) {
    stripStepUpRotationHeaders(resp.header);
    resp.close = false;
    Error err = opts_.writeResponse(*browser, resp);
    if (resp.body) resp.body->Close();
    if (!err.ok()) {
      emit1(emitter, "tunnel:proxy_response_write_error", err.Text());
      return;
    }
    // Side a is the browser and b the upstream, so aToB is reported as bytes_out and bToA as
    // bytes_in. Reading through reader->Buf() keeps frames the browser sent early.
    auto a = std::make_shared<spliceSide>(browser, reader->Buf(), reader);
    auto b = std::make_shared<spliceSide>(inner.tls, *upstreamReader, upstreamReader);
    if (deps.tracker) deps.tracker->IncOpenWS();
    SpliceResult s = SpliceBidirectional(ctx, a, b);
    if (deps.tracker) deps.tracker->DecOpenWS();
    emit1(emitter, "tunnel:bytes_out", s.aToB);
    emit1(emitter, "tunnel:bytes_in", s.bToA);
    emit1(emitter, "tunnel:session_done", browser->RemoteAddr().String() + "|" + s.reason);
    return;
  }

  // Declared after closeInner and so destroyed before it: the body is closed while its TLS
  // connection is still open.
  struct bodyCloser {
    http::Response& r;
    ~bodyCloser() {
      if (r.body) r.body->Close();
    }
  } closeBody{resp};
  // The call is made for every class, but its result matters only for step-up requests, where a
  // true result skips the 401 handling. When that handling returns false, nothing more is written
  // or emitted here.
  const bool rotated = harvestAndStripStepUpRotationHeaders(&resp, {}, nullptr, nullptr);
  if (stepUpClass && !rotated &&
      !handle401ForOneShot(*browser, resp, emitter, deps.stepUp.get(), deps.tickets.get(), {}, route.kind,
                           route.sessionID, route.requestURI))
    return;
  // Without a 101 there is no tunnel, so the browser is told that the connection ends with this
  // response.
  resp.header.Set("Connection", "close");
  resp.close = true;
  if (Error err = opts_.writeResponse(*browser, resp); !err.ok())
    emit1(emitter, "tunnel:proxy_response_write_error", err.Text());
  emit1(emitter, "tunnel:proxy_fake_upgrade_neutralized", std::to_string(resp.status_code));
}

}  // namespace brm::tunnelproxy
