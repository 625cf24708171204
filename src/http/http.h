// HTTP/1.1 messages: header fields, requests and responses, their wire form.
//
// Everything lives in brm::net::http. Messages are parsed with Boost.Beast's
// parser (a hand-written parser is where request smuggling lives), fed from a
// BufReader so that bytes behind a message stay in the reader for the next
// message of a keep-alive connection. Bodies are streams (Body); small ones
// are usually StringBody, large ones (downloads) are read piece by piece
// straight from the connection and never held whole in memory.
//
// The semantics follow Go's net/http where callers rely on them: canonical
// header names, the standard reason phrases, the close rule, which answers
// carry no body (HEAD, 1xx, 204, 304), and how the writers frame a body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/bufio.h"
#include "net/conn.h"
#include "url/url.h"

namespace brm::net::http {

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and every letter
// after a hyphen upper case, the others lower case ("content-type" →
// "Content-Type"). A name with a byte that is not a token character (a space,
// a colon, a non-ASCII byte, ...) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code (Go's http.StatusText), "" for
// codes that have none.
std::string_view StatusText(int code);

// Header fields: several values per name, names kept in canonical form.
// Iteration is in byte order of the names, values in the order they were
// added, so written messages are stable.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  // All values of the field, empty when absent.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces all values of the field by one.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  Header Clone() const { return *this; }

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  const Map& All() const { return m_; }

 private:
  Map m_;
};

// A message body: a byte stream that ends with ErrEOF. Read returns at least
// one byte or an error. A body is used by one thread at a time. Trailer() gives the trailer fields of a
// chunked body once it has been read to the end (nullptr when the body has none).
class Body {
 public:
  virtual ~Body() = default;
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
  // Further reads fail with ErrBodyReadAfterClose. Closing does not drain:
  // a body not read to its end leaves the connection unfit for another
  // message.
  virtual Error Close() = 0;
  virtual const Header* Trailer() const { return nullptr; }
};
using BodyPtr = std::shared_ptr<Body>;

// A body over bytes in memory. The writers send the bytes that have not been
// read yet in the same write as the message head when they are few.
class StringBody : public Body {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  IOResult Read(std::span<uint8_t> buf) override;
  Error Close() override;
  // The bytes not yet read; Consume marks them read.
  std::string_view Remaining() const;
  void Consume(size_t n);

 private:
  std::string bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

inline const Error ErrBodyReadAfterClose = Error::New("http: invalid Read on closed Body");
// A limited body read found more bytes than allowed.
inline const Error ErrBodyTooLarge = Error::New("http: body too large");

// Reads a body to its end into memory. With a limit, more than `limit`
// bytes fail with ErrBodyTooLarge (reading stops at limit + 1 bytes). An
// empty pointer reads as empty.
Result<std::string> ReadBody(const BodyPtr& body, size_t limit = SIZE_MAX);

// Like ReadBody, but keeps the first `limit` bytes and reports whether more
// followed instead of failing (the rest is not read).
struct BoundedBody {
  std::string bytes;
  bool truncated = false;
  Error err;
};
BoundedBody ReadBodyBounded(const BodyPtr& body, size_t limit);

struct Request {
  std::string method = "GET";
  // The request target as received ("/a?b", "*", "host:443" for CONNECT);
  // informational: the writer sends url.RequestURI().
  std::string target;
  URL url;
  // As received; the writer always sends HTTP/1.1.
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // Header fields as received, without Host and Transfer-Encoding (they
  // live in `host` and `transfer_encoding`). The writer takes the framing
  // from the fields below and ignores Content-Length, Transfer-Encoding and
  // Trailer in the header.
  Header header;
  // The Host header (or the host of an absolute target).
  std::string host;
  // -1: unknown (chunked); 0: no body; otherwise the body's length.
  int64_t content_length = 0;
  std::vector<std::string> transfer_encoding;  // {"chunked"} or empty
  // The sender asks to close the connection after this exchange (HTTP/1.0
  // without keep-alive, or "Connection: close"). The writer sends
  // "Connection: close" when set.
  bool close = false;
  BodyPtr body;  // empty: no body
  // A fresh reader over the same body, for sending a request again.
  std::function<Result<BodyPtr>()> get_body;
  // Trailer fields to send after a chunked body. When empty, the writer
  // forwards the trailers of the body itself (Body::Trailer) if it has any.
  Header trailer;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  bool Chunked() const;
  // Sets a body over the bytes, its length, and a re-opener.
  void SetBody(std::string bytes);
};

struct Response {
  int status_code = 200;
  // The reason phrase as received; the writer uses StatusText when empty.
  std::string reason;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // Header fields as received, without Transfer-Encoding.
  Header header;
  // -1: unknown (chunked, or read to the end of the stream); else the length.
  int64_t content_length = 0;
  std::vector<std::string> transfer_encoding;
  // The connection closes after this response (the close rule, or a body
  // that ends with the stream). The writer sends "Connection: close" when
  // set.
  bool close = false;
  BodyPtr body;
  Header trailer;
  // Method of the request this answers ("HEAD": the writer sends the length
  // but no body; the reader expects none).
  std::string request_method;

  // "201 Created": the code and the reason phrase.
  std::string Status() const;
  bool Chunked() const;
  void SetBody(std::string bytes);
};

struct Limits {
  // Largest header block (request or status line, fields, empty line); also
  // bounds a chunk line and a trailer block.
  size_t header_limit = 1 << 20;
  // Largest body; nullopt for no limit (streamed downloads).
  std::optional<uint64_t> body_limit;
};

// Reads one request head from br; the body (if any) is returned as a stream
// that reads from br. The caller keeps br alive while the body is in use and
// reads the body to its end before reading the next request from br.
// ErrEOF (the sentinel itself) when the stream ends before the first byte;
// ErrUnexpectedEOF when it ends inside the head; read errors of the
// connection unchanged; "http: <reason>" for a malformed message.
Result<Request> ReadRequest(BufReader& br, const Limits& limits = {});

// Reads one response; req (may be null) is the request it answers, so a
// response to HEAD is read without a body.
Result<Response> ReadResponse(BufReader& br, const Request* req, const Limits& limits = {});

// The default User-Agent of written requests; a request whose header has a
// "User-Agent" field sends that instead (an empty value sends none).
inline constexpr std::string_view kDefaultUserAgent = "brindlemark-connect/1.1";

// Writes the request in wire form: request line with url.RequestURI(),
// Host, User-Agent, the framing (Content-Length, or "Transfer-Encoding:
// chunked" for a body of unknown length; POST, PUT and PATCH always carry a
// length), "Connection: close" when req.close is set, the header fields in
// name order, then the body. The body is not closed.
Error WriteRequest(Conn& conn, const Request& req);

// Writes the response: status line ("HTTP/1.1 201 Created"), the framing
// ("Connection: close" when resp.close is set; Content-Length, or chunked
// when transfer_encoding says so, or no length and a body that ends with the
// connection), the header fields in name order, then the body. 1xx, 204 and
// 304 answers carry no body and no length; an answer to HEAD carries the
// length but no body.
Error WriteResponse(Conn& conn, const Response& resp);

// One request and its response over an established connection: write the
// request, read the response through a fresh BufReader and its body into
// memory. The reader lives for this exchange only: a peer that answers
// strictly one response per request leaves nothing behind it, so the
// connection can carry the next exchange unless response.close is set or the
// body was truncated.
struct ExchangeOptions {
  // Largest body kept; see `truncate`.
  size_t body_limit = 1 << 20;
  // Over the limit: false fails with ErrBodyTooLarge, true keeps the first
  // body_limit bytes and sets `truncated`.
  bool truncate = false;
  Limits limits;
};
struct ExchangeResult {
  enum class Stage { kNone, kWriteRequest, kReadResponse, kReadBody };
  Response response;  // response.body is a StringBody over `body`
  std::string body;
  bool truncated = false;
  Stage failed = Stage::kNone;  // where it failed, when err is set
  Error err;
};
ExchangeResult Exchange(Conn& conn, const Request& req, const ExchangeOptions& opts = {});

}  // namespace brm::net::http
