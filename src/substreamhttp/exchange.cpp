/*
 * Runs one HTTP exchange over a connection supplied by the caller and reports the stage at which
 * it failed. Do builds and writes the request, parses the reply and reads the body through
 * ReadBounded, while contextHook cuts blocked I/O short by moving the deadline when the context
 * ends. Once the hook is set, each return goes through finish, which withdraws it and then settles
 * whether the connection may be reused.
 */
#include "substreamhttp/exchange.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/signal.h"
#include "base/strings.h"
#include "net/bufio.h"
#include "url/url.h"

namespace brm::substreamhttp {

namespace http = net::http;

// Do reports this stage only before it calls WriteRequest, so true means that no byte of the
// request was sent.
bool BeforeWrite(std::string_view stage) { return stage == kStageBuildRequest; }

brm::Error NewStageError(std::string_view stage, const brm::Error& cause) {
  std::string text = cause.ok() ? fmt::format("substreamhttp: {}", stage)
                                : fmt::format("substreamhttp: {}: {}", stage, cause.Text());
  return brm::Error::Typed(Error{std::string(stage), cause}, std::move(text), cause);
}

// Compares whole comma-separated pieces, ignoring case: "keep-alive, Close" contains "close", but
// "closed" does not.
bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (EqualFold(piece, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

BoundedRead ReadBounded(const http::BodyPtr& reader, int64_t limit, BodyMode mode) {
  BoundedRead out;
  if (limit < 0) {
    out.Err = brm::Error::New(fmt::format("substreamhttp: negative body limit {}", limit));
    return out;
  }
  if (reader) {
    // One byte beyond the limit tells a full body from an oversized one: with limit 10, an 11th
    // byte proves the excess without reading the rest. The unsigned type keeps the addition from
    // overflowing at the largest int64_t.
    const uint64_t want = static_cast<uint64_t>(limit) + 1;
    uint8_t buf[4096];
    while (out.Bytes.size() < want) {
      size_t room = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.Bytes.size()));
      net::IOResult r = reader->Read(std::span<uint8_t>(buf, room));
      // Appended before the error is looked at, so bytes delivered together with ErrEOF are kept.
      out.Bytes.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err.Is(ErrEOF)) break;
      if (!r.err.ok()) {
        out.Err = r.err;
        // A failed read returns no partial body, even in truncate mode.
        out.Bytes.clear();
        return out;
      }
    }
  }
  // A null reader also ends here and counts as an empty body.
  if (out.Bytes.size() <= static_cast<uint64_t>(limit)) return out;
  switch (mode) {
    case BodyModeReject:
      out.Bytes.clear();
      out.Err = ErrBodyExceedsLimit;
      return out;
    case BodyModeTruncate:
      out.Bytes.resize(static_cast<size_t>(limit));
      out.Truncated = true;
      return out;
  }
  // Reached only with a mode value outside the two cases above.
  out.Bytes.clear();
  out.Err = brm::Error::New(fmt::format("substreamhttp: unknown body mode {}", static_cast<int>(mode)));
  return out;
}

namespace {

// RFC 7230 token characters.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Refuses control characters, space, DEL and non-ASCII bytes, so a method cannot break up the
    // request line.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

Result<http::Request> buildRequest(std::string_view method, std::string_view url, std::string_view body,
                                   bool has_body, const HeaderFields& header) {
  if (!isToken(method)) {
    return brm::Error::New(fmt::format("net/http: invalid method {}", Quote(method)));
  }
  auto u = net::ParseURL(url);
  if (!u.ok()) return u.err();
  if (u->host.empty()) return brm::Error::New(fmt::format("http: no Host in request URL {}", Quote(url)));
  http::Request req;
  req.method = std::string(method);
  req.url = *u;
  req.target = u->RequestURI();
  req.host = u->host;
  // has_body, not the length of body, decides this: an empty body can still be set explicitly.
  if (has_body) {
    req.SetBody(std::string(body));
  } else {
    req.content_length = 0;
  }
  for (const auto& [name, value] : header) req.header.Set(http::CanonicalHeaderKey(name), value);
  // Comes after the caller's fields are copied, so that a Connection field among them is removed
  // too.
  req.header.Del("Connection");
  req.close = false;
  return req;
}

// The context hook of one exchange: moves the connection's deadline to now
// when the context ends, and lets Do wait until it has done so.
class contextHook {
 public:
  contextHook(const Context& ctx, net::Conn& conn) {
    auto done = done_;
    net::Conn* c = &conn;
    // The callback holds a raw pointer to the connection, which must outlive the hook. It closes
    // the signal last, so a waiter returns only after the deadline has been moved.
    handle_ = AfterFunc(ctx, [c, done] {
      c->SetDeadline(Now());
      done.Close();
    });
  }
  // Withdraws the hook; if it had already begun, waits until it finished.
  void Withdraw() {
    if (withdrawn_) return;
    withdrawn_ = true;
    // When Stop comes too late, waiting keeps a delayed SetDeadline from striking a later exchange
    // on the same connection.
    if (!handle_.Stop()) done_.Wait();
  }

 private:
  Signal done_;
  AfterFuncHandle handle_;
  bool withdrawn_ = false;
};

}  // namespace

DoResult Do(const Context& ctx, net::Conn& conn, int64_t body_limit, BodyMode mode, std::string_view method,
            std::string_view url, std::string_view body, bool has_body, const HeaderFields& header) {
  DoResult out;
  // A context that has already ended is reported before the hook can touch the connection's
  // deadline.
  if (brm::Error err = ctx.Err(); !err.ok()) {
    out.Err = NewStageError(kStageBuildRequest, err);
    return out;
  }
  contextHook hook(ctx, conn);
  auto finish = [&](DoResult r) {
    // Withdrawing comes first: if the callback ran, the context has ended and the check below
    // marks the connection as not reusable; otherwise the deadline was left alone.
    hook.Withdraw();
    if (brm::Error cerr = ctx.Err(); !cerr.ok()) {
      r.Result.Reusable = false;
      // An earlier stage error is kept. After an otherwise complete exchange the plain context
      // error is set, without a stage, and the result stays filled in.
      if (r.Err.ok()) r.Err = cerr;
    }
    return r;
  };

  auto req = buildRequest(method, url, body, has_body, header);
  if (!req.ok()) {
    out.Err = NewStageError(kStageBuildRequest, req.err());
    return finish(std::move(out));
  }
  if (brm::Error err = http::WriteRequest(conn, *req); !err.ok()) {
    out.Err = NewStageError(kStageWriteRequest, err);
    return finish(std::move(out));
  }
  // A reader for this exchange only: bytes it might read beyond the
  // response are not kept for a later exchange.
  net::BufReader br(conn, 4096);
  auto resp = http::ReadResponse(br, &*req);
  if (!resp.ok()) {
    out.Err = NewStageError(kStageReadResponse, resp.err());
    return finish(std::move(out));
  }
  BoundedRead b = ReadBounded(resp->body, body_limit, mode);
  if (resp->body) resp->body->Close();
  if (!b.Err.ok()) {
    out.Err = NewStageError(kStageReadBody, b.Err);
    return finish(std::move(out));
  }
  ExchangeResult& r = out.Result;
  r.StatusCode = resp->status_code;
  r.Status = resp->Status();
  r.Header = resp->header;
  r.Body = std::move(b.Bytes);
  r.Truncated = b.Truncated;
  r.ConnectionClose = resp->close;
  for (const auto& v : resp->header.Values("Connection")) r.ConnectionClose |= headerHasToken(v, "close");
  // A truncated body leaves unread bytes on the connection, which the next exchange would take for
  // the start of its own reply.
  r.Reusable = !r.ConnectionClose && !ctx.IsDone() && !r.Truncated;
  // Moved last, because the lines above still read from resp.
  r.Response = std::move(*resp);
  // The body from the connection has been read and closed, so Response gets one in memory with the
  // same, possibly truncated, bytes.
  r.Response.body = std::make_shared<http::StringBody>(r.Body);
  return finish(std::move(out));
}

}  // namespace brm::substreamhttp
