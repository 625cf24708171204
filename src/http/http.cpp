#include "http/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace brm::net::http {

namespace bhttp = boost::beast::http;

namespace {

// RFC 9110 tchar.
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChar = MakeTokenTable();

bool IsToken(std::string_view s) {
  // Without this test an empty name or method would pass the loop below.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokenChar[c]) return false;
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True if any comma-separated element of any value equals token, ignoring case.
bool ValuesHaveToken(const std::vector<std::string>& values, std::string_view token) {
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      // With no comma left, substr(0, npos) is the whole rest, so the last element is compared
      // too.
      if (EqualFold(TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Go's shouldClose: HTTP/1.0 closes unless it asks for keep-alive; 1.1 closes
// only when asked.
bool ShouldClose(int major, int minor, const Header& h) {
  if (major < 1) return true;
  std::vector<std::string> conn = h.Values("Connection");
  // If a 1.0 peer sends both tokens, close wins.
  if (major == 1 && minor == 0) return ValuesHaveToken(conn, "close") || !ValuesHaveToken(conn, "keep-alive");
  return ValuesHaveToken(conn, "close");
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

Error BeastError(const boost::system::error_code& ec) { return Error::New("http: " + ec.message()); }

inline const Error ErrChunkLineTooLarge = Error::New("http: chunk line or trailer too large");

// Feeds a Beast parser from a BufReader without taking bytes that belong to
// the next message. Bytes the parser has looked at but could not use yet
// (an incomplete head, chunk line or trailer) are moved out of the reader
// into `pending_` so the reader can fill again; such bytes always belong to
// the current message, because the parser only asks for more while the
// element they start is unfinished.
template <bool isRequest>
class Feeder {
 public:
  using Parser = bhttp::parser<isRequest, bhttp::buffer_body>;

  Feeder(BufReader& br, const Limits& limits) : br_(br), limits_(limits) {
    // Without eager mode the parser stops after each structured element, such as the head, so body
    // data waits until Read supplies a buffer.
    parser_.eager(false);
    // Beast takes a 32-bit limit; a larger size_t is clamped, since a plain cast would turn 2^32
    // into 0.
    parser_.header_limit(static_cast<uint32_t>(std::min<size_t>(limits.header_limit, UINT32_MAX)));
    // No limit has to be set explicitly as boost::none, because Beast otherwise applies a default
    // of its own.
    if (limits.body_limit)
      parser_.body_limit(*limits.body_limit);
    else
      parser_.body_limit(boost::none);
  }

  Parser& parser() { return parser_; }

  // One step: returns once the parser consumed bytes, completed, or failed.
  // ErrEOF only when the stream ended before any byte of the message.
  Error Step() {
    // Each round offers the parser everything buffered, behind the pending bytes if there are any.
    // It returns on progress and repeats only when the parser consumed nothing and wants more.
    for (;;) {
      std::string_view view;
      if (size_t avail = br_.Buffered(); avail > 0) view = br_.Peek(avail).bytes;
      boost::system::error_code ec;
      size_t n = 0;
      if (!pending_.empty()) {
        const size_t old = pending_.size();
        pending_.append(view);
        n = parser_.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
        // put saw the pending bytes and the view joined, but only n - old of them came from the
        // reader. With 10 pending, 30 buffered and n = 25, Discard(15) leaves the other 15 for the
        // next element.
        if (n >= old) {
          br_.Discard(n - old);
          pending_.clear();
        } else {
          // The view is cut off again because it is still in the reader and would otherwise be
          // parsed twice; then the consumed front of the old bytes is dropped.
          pending_.resize(old);
          pending_.erase(0, n);
        }
      } else if (!view.empty()) {
        n = parser_.put(boost::asio::buffer(view.data(), view.size()), ec);
        br_.Discard(n);
      } else {
        ec = bhttp::error::need_more;
      }
      // need_buffer means that the caller's body buffer is full, which is progress and not a
      // failure.
      if (ec == bhttp::error::need_buffer) return {};
      if (ec && ec != bhttp::error::need_more) return BeastError(ec);
      if (!ec || n > 0) return {};

      // The parser needs more than is buffered: keep what it has seen, read more.
      if (!view.empty()) {
        // Beast limits the head itself. After the head, an unfinished chunk line or trailer is
        // held to the same limit here, so pending_ cannot grow without bound.
        if (parser_.is_header_done() && pending_.size() + view.size() > limits_.header_limit)
          return ErrChunkLineTooLarge;
        pending_.append(view);
        br_.Discard(view.size());
      }
      // Makes the reader fetch at least one more byte without consuming it; the next round takes a
      // fresh view of the buffer.
      auto pr = br_.Peek(1);
      if (pr.err.ok()) continue;
      if (pr.bytes.size() > 0) continue;
      if (!pr.err.Is(ErrEOF)) return pr.err;
      // An end before the first byte is how a kept-alive connection normally finishes, so it gets
      // its own error, distinct from a message that was cut off.
      if (pending_.empty() && !parser_.got_some()) return ErrEOF;
      // A body with neither length nor chunking is ended by the close itself, so put_eof completes
      // the message.
      if (parser_.is_header_done() && parser_.need_eof()) {
        parser_.put_eof(ec);
        if (ec) return BeastError(ec);
        return {};
      }
      return ErrUnexpectedEOF;
    }
  }

  // Reads the head; afterwards the fields of the head are in the parser.
  Error ReadHeader() {
    while (!parser_.is_header_done()) {
      if (Error e = Step(); !e.ok()) return e;
    }
    return {};
  }

 private:
  BufReader& br_;
  Limits limits_;
  Parser parser_;
  std::string pending_;
};

// Streams a body from the parser into the caller's buffer. Results stick: once err_ is set, be it
// a failure or the normal ErrEOF, later reads return it without touching the parser.
template <bool isRequest>
class ParsedBody : public Body {
 public:
  ParsedBody(std::unique_ptr<Feeder<isRequest>> f, size_t header_fields)
      : f_(std::move(f)), header_fields_(header_fields) {}

  IOResult Read(std::span<uint8_t> buf) override {
    if (closed_) return {0, ErrBodyReadAfterClose};
    if (!err_.ok()) return {0, err_};
    if (buf.empty()) return {0, {}};
    auto& p = f_->parser();
    while (!p.is_done()) {
      // The parser writes straight into buf and lowers size to the room left: with 4096 bytes
      // offered and 3096 left after Step, n is 1000.
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      Error e = f_->Step();
      size_t n = buf.size() - p.get().body().size;
      // buf belongs to the caller, so the parser must not keep the pointer after this call.
      p.get().body().data = nullptr;
      if (!e.ok()) {
        // Within a body the end of the stream means a cut-off message; passing ErrEOF on would
        // make it look complete.
        err_ = e.Is(ErrEOF) ? ErrUnexpectedEOF : e;
        // Bytes that arrived before the error are delivered first; the next Read reports err_.
        if (n > 0) return {n, {}};
        return {0, err_};
      }
      // Zero bytes without an error means that Step consumed framing, such as a chunk line, so the
      // loop goes on.
      if (n > 0) return {n, {}};
    }
    Finish();
    err_ = ErrEOF;
    return {0, ErrEOF};
  }

  Error Close() override {
    // Close does not drain the body: unread bytes stay ahead of the next message in the reader.
    closed_ = true;
    return {};
  }

  // Null until Read has reached the end of the body, and also when no trailer fields arrived.
  const Header* Trailer() const override { return trailer_.empty() ? nullptr : &trailer_; }

 private:
  // Trailer fields arrive in the parser's field list behind the head's.
  void Finish() {
    size_t i = 0;
    for (const auto& field : f_->parser().get()) {
      if (i++ < header_fields_) continue;
      trailer_.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                   std::string(field.value()));
    }
  }

  std::unique_ptr<Feeder<isRequest>> f_;
  size_t header_fields_;
  Header trailer_;
  Error err_;
  bool closed_ = false;
};

struct HeadFields {
  Header header;
  std::vector<std::string> transfer_encoding;
  size_t count = 0;
};

template <class Message>
Result<HeadFields> ConvertFields(const Message& m) {
  HeadFields out;
  std::vector<std::string> te;
  for (const auto& field : m) {
    // Counted before Transfer-Encoding is filtered out, because Finish skips head fields by their
    // position in the parser's list, which still holds that one.
    ++out.count;
    std::string name =
        CanonicalHeaderKey(std::string_view(field.name_string().data(), field.name_string().size()));
    std::string value(field.value());
    if (name == "Transfer-Encoding") {
      te.push_back(value);
      continue;
    }
    out.header.Add(name, std::move(value));
  }
  if (!te.empty()) {
    // Only plain "chunked" is framed the same way on both sides of a relay;
    // anything else would be re-framed wrongly when forwarded.
    std::string raw;
    for (const auto& v : te) raw += (raw.empty() ? "" : ", ") + v;
    // Refuses "gzip, chunked" in one field as well as "chunked" sent in two fields.
    if (te.size() != 1 || !EqualFold(TrimSpace(te[0]), "chunked"))
      return Error::New(fmt::format("http: unsupported transfer encoding: {}", Quote(raw)));
    out.transfer_encoding = {"chunked"};
  }
  return out;
}

std::string ProtoText(int major, int minor) { return fmt::format("HTTP/{}.{}", major, minor); }

Error CheckVersion(unsigned version) {
  // Beast packs the version as major * 10 + minor: 11 is HTTP/1.1 and passes, 20 fails as
  // HTTP/2.0.
  if (version / 10 != 1)
    return Error::New(
        fmt::format("http: unsupported protocol version {}", ProtoText(version / 10, version % 10)));
  return {};
}

}  // namespace

// Raises the first letter and each letter after a hyphen and lowers the others: "content-TYPE"
// becomes "Content-Type". A name with a character outside the token set comes back unchanged.
// Header uses the result as its map key, which makes its lookups ignore case.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!kTokenChar[c]) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// An unlisted code yields an empty text, for which WriteResponse substitutes a generic phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- Header ----

std::string Header::Get(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  // An absent field and an empty value look alike here; Has tells them apart.
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = m_.find(CanonicalHeaderKey(name));
  if (it == m_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view name) const { return m_.find(CanonicalHeaderKey(name)) != m_.end(); }

void Header::Set(std::string_view name, std::string value) {
  auto& v = m_[CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  m_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) {
  auto it = m_.find(CanonicalHeaderKey(name));
  if (it != m_.end()) m_.erase(it);
}

// ---- bodies ----

IOResult StringBody::Read(std::span<uint8_t> buf) {
  if (closed_) return {0, ErrBodyReadAfterClose};
  if (pos_ >= bytes_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), bytes_.size() - pos_);
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Error StringBody::Close() {
  closed_ = true;
  return {};
}

std::string_view StringBody::Remaining() const { return std::string_view(bytes_).substr(pos_); }

// Clamping keeps pos_ within the string, because substr in Remaining throws for a position past
// the end.
void StringBody::Consume(size_t n) { pos_ = std::min(bytes_.size(), pos_ + n); }

namespace {
// Reads up to max bytes; stops early at the end of the body.
BoundedBody ReadUpTo(Body& body, size_t max) {
  BoundedBody out;
  uint8_t chunk[16384];
  // When the body is exactly max bytes long, the loop ends before ErrEOF is seen and truncated is
  // set all the same, so both callers judge by size instead.
  while (out.bytes.size() < max) {
    size_t want = std::min(sizeof(chunk), max - out.bytes.size());
    IOResult r = body.Read(std::span<uint8_t>(chunk, want));
    out.bytes.append(reinterpret_cast<const char*>(chunk), r.n);
    if (!r.err.ok()) {
      if (!r.err.Is(ErrEOF)) out.err = r.err;
      return out;
    }
  }
  out.truncated = true;  // max reached; the caller decides what that means
  return out;
}
}  // namespace

Result<std::string> ReadBody(const BodyPtr& body, size_t limit) {
  if (!body) return std::string();
  // One byte beyond the limit is requested to tell a body that fits from a longer one: with limit
  // 10, ten bytes pass and an eleventh gives ErrBodyTooLarge. SIZE_MAX is kept as it is, since
  // adding one would wrap to 0.
  size_t max = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  BoundedBody b = ReadUpTo(*body, max);
  if (!b.err.ok()) return b.err;
  if (b.bytes.size() > limit) return ErrBodyTooLarge;
  return std::move(b.bytes);
}

BoundedBody ReadBodyBounded(const BodyPtr& body, size_t limit) {
  BoundedBody out;
  if (!body) return out;
  size_t max = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  out = ReadUpTo(*body, max);
  // Replaces ReadUpTo's flag with the real test, then cuts off the probe byte. After a read error
  // the bytes received so far are kept beside err.
  out.truncated = out.bytes.size() > limit;
  if (out.truncated) out.bytes.resize(limit);
  return out;
}

bool Request::Chunked() const {
  // Only the last coding counts, since chunked frames the message only as the outermost one.
  return !transfer_encoding.empty() && EqualFold(transfer_encoding.back(), "chunked");
}

void Request::SetBody(std::string bytes) {
  content_length = static_cast<int64_t>(bytes.size());
  transfer_encoding.clear();
  // get_body shares ownership of the bytes, so it can supply a fresh body from the start after the
  // first one has been consumed.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  body = std::make_shared<StringBody>(*shared);
  get_body = [shared]() -> Result<BodyPtr> { return BodyPtr(std::make_shared<StringBody>(*shared)); };
}

std::string Response::Status() const {
  std::string_view reason_text = reason.empty() ? StatusText(status_code) : std::string_view(reason);
  return fmt::format("{} {}", status_code, reason_text);
}

bool Response::Chunked() const {
  return !transfer_encoding.empty() && EqualFold(transfer_encoding.back(), "chunked");
}

void Response::SetBody(std::string bytes) {
  content_length = static_cast<int64_t>(bytes.size());
  transfer_encoding.clear();
  body = std::make_shared<StringBody>(std::move(bytes));
}

// ---- reading ----

Result<Request> ReadRequest(BufReader& br, const Limits& limits) {
  // The Feeder is on the heap because a ParsedBody may take it over and outlive this call.
  auto f = std::make_unique<Feeder<true>>(br, limits);
  if (Error e = f->ReadHeader(); !e.ok()) return e;
  auto& p = f->parser();
  const auto& m = p.get();
  if (Error e = CheckVersion(m.version()); !e.ok()) return e;

  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  req.proto_major = static_cast<int>(m.version() / 10);
  req.proto_minor = static_cast<int>(m.version() % 10);
  req.proto = ProtoText(req.proto_major, req.proto_minor);

  auto fields = ConvertFields(m);
  if (!fields.ok()) return fields.err();
  req.header = std::move(fields->header);
  req.transfer_encoding = std::move(fields->transfer_encoding);

  // A CONNECT target is an authority ("host:port"), not a path.
  bool just_authority = req.method == "CONNECT" && !HasPrefix(req.target, "/");
  // An authority such as host:443 does not parse as a URL by itself, so a scheme is put in front
  // and cleared again afterwards.
  auto url = ParseRequestURI(just_authority ? "http://" + req.target : req.target);
  if (!url.ok()) return url.err();
  req.url = std::move(*url);
  if (just_authority) req.url.scheme.clear();

  // A host in the request target takes precedence over the Host field. The field is removed either
  // way, leaving req.host as the one place that holds it.
  req.host = req.url.host;
  if (req.host.empty()) req.host = req.header.Get("Host");
  req.header.Del("Host");
  req.close = ShouldClose(req.proto_major, req.proto_minor, req.header);

  // Chunked is tested before the length, and -1 stands for unknown. With neither, a request has no
  // body, unlike a response, whose body then runs to the end of the connection.
  if (p.chunked()) {
    req.content_length = -1;
  } else if (auto cl = p.content_length()) {
    req.content_length = static_cast<int64_t>(*cl);
  } else {
    req.content_length = 0;
  }
  // A message already complete after its head keeps a null body; otherwise the Feeder moves into
  // the body together with its pending bytes.
  if (!p.is_done()) req.body = std::make_shared<ParsedBody<true>>(std::move(f), fields->count);
  return req;
}

Result<Response> ReadResponse(BufReader& br, const Request* req, const Limits& limits) {
  auto f = std::make_unique<Feeder<false>>(br, limits);
  auto& p = f->parser();
  const bool head = req != nullptr && req->method == "HEAD";
  // An answer to HEAD may announce a length but sends no body; without skip the parser would wait
  // for those bytes. It has to be set before the head is parsed.
  if (head) p.skip(true);
  if (Error e = f->ReadHeader(); !e.ok()) return e;
  const auto& m = p.get();
  if (Error e = CheckVersion(m.version()); !e.ok()) return e;

  Response resp;
  resp.status_code = static_cast<int>(m.result_int());
  // Three digits are not enough: "002" is no status any writer can send on.
  if (resp.status_code < 100)
    return Error::New(
        fmt::format("http: malformed HTTP status code {}", Quote(fmt::format("{:03d}", resp.status_code))));
  resp.reason = std::string(m.reason());
  resp.proto_major = static_cast<int>(m.version() / 10);
  resp.proto_minor = static_cast<int>(m.version() % 10);
  resp.proto = ProtoText(resp.proto_major, resp.proto_minor);
  if (req != nullptr) resp.request_method = req->method;

  auto fields = ConvertFields(m);
  if (!fields.ok()) return fields.err();
  resp.header = std::move(fields->header);
  resp.transfer_encoding = std::move(fields->transfer_encoding);
  resp.close = ShouldClose(resp.proto_major, resp.proto_minor, resp.header);

  auto cl = p.content_length();
  if (head) {
    // Reports the announced length although no body follows; -1 if there was none.
    resp.content_length = cl ? static_cast<int64_t>(*cl) : -1;
  } else if (!BodyAllowedForStatus(resp.status_code)) {
    resp.content_length = 0;
  } else if (p.chunked()) {
    resp.content_length = -1;
  } else if (cl) {
    resp.content_length = static_cast<int64_t>(*cl);
  } else {
    // The body ends with the connection.
    resp.content_length = -1;
    // The connection cannot carry another message, since its end marks the end of this body.
    resp.close = true;
  }
  if (!p.is_done()) resp.body = std::make_shared<ParsedBody<false>>(std::move(f), fields->count);
  return resp;
}

// ---- writing ----

namespace {

constexpr size_t kInlineBodyMax = 64 * 1024;

void AppendDecimal(std::string& out, int64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

// A header value cannot break out of its line: blanks around it go, CR and
// LF inside it become spaces. Appended in place, without a string of its
// own: every message written goes through here once per field.
void AppendCleanValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  const size_t start = out.size();
  out.append(v);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

Error AppendFields(std::string& out, const Header& h, std::initializer_list<std::string_view> exclude) {
  for (const auto& [name, values] : h) {
    if (std::find(exclude.begin(), exclude.end(), name) != exclude.end()) continue;
    if (!IsToken(name)) return Error::New(fmt::format("http: invalid header field name {}", Quote(name)));
    for (const auto& v : values) {
      out.append(name);
      out.append(": ");
      AppendCleanValue(out, v);
      out.append("\r\n");
    }
  }
  return {};
}

Error WriteAll(Conn& conn, std::string_view bytes) {
  if (bytes.empty()) return {};
  return WriteString(conn, bytes).err;
}

// Says how the receiver finds the end of the body. With neither chunked nor send_length, there is
// no body or it ends with the connection.
struct Framing {
  bool chunked = false;
  bool send_length = false;
  bool has_body = false;  // body bytes go on the wire
};

// Copies the body to the connection, chunked or exactly `length` bytes.
// `head` is sent first, together with the first bytes where possible.
Error WriteBody(Conn& conn, std::string head, Body* body, const Framing& fr, int64_t length,
                const Header& trailer) {
  if (!fr.has_body || body == nullptr) {
    if (fr.chunked) head += "0\r\n\r\n";
    return WriteAll(conn, head);
  }
  auto finish_chunked = [&](std::string& out) -> Error {
    out += "0\r\n";
    const Header* tr = trailer.empty() ? body->Trailer() : &trailer;
    if (tr != nullptr)
      if (Error e = AppendFields(out, *tr, {"Content-Length", "Transfer-Encoding", "Trailer"}); !e.ok())
        return e;
    out += "\r\n";
    return {};
  };

  // Small in-memory bodies: one write for everything.
  if (auto* sb = dynamic_cast<StringBody*>(body); sb != nullptr && sb->Remaining().size() <= kInlineBodyMax) {
    std::string_view rest = sb->Remaining();
    if (!fr.chunked) {
      if (length >= 0 && static_cast<int64_t>(rest.size()) != length)
        return Error::New(fmt::format("http: ContentLength={} with Body length {}", length, rest.size()));
      head.append(rest);
    } else {
      if (!rest.empty()) fmt::format_to(std::back_inserter(head), "{:x}\r\n{}\r\n", rest.size(), rest);
      if (Error e = finish_chunked(head); !e.ok()) return e;
    }
    sb->Consume(rest.size());
    return WriteAll(conn, head);
  }

  if (Error e = WriteAll(conn, head); !e.ok()) return e;
  // Room for a chunk line in front of the data and CR LF behind it, so each
  // chunk is one write. A body that keeps filling the buffer gets a larger
  // one: each write below is a trip through every layer underneath (TLS
  // records, multiplexer frames, WebSocket messages, a system call), and a
  // large download pays per trip.
  constexpr size_t kFirstChunk = 32 * 1024, kMaxChunk = 256 * 1024, kFront = 16;
  size_t chunk = kFirstChunk;
  std::vector<uint8_t> buf(kFront + chunk + 2);
  const bool bounded = !fr.chunked && length >= 0;
  int64_t sent = 0;
  for (;;) {
    size_t want = chunk;
    if (bounded && length - sent < static_cast<int64_t>(want)) want = static_cast<size_t>(length - sent);
    if (bounded && want == 0) break;
    IOResult r = body->Read(std::span<uint8_t>(buf.data() + kFront, want));
    if (r.n > 0) {
      size_t start = kFront, end = kFront + r.n;
      if (fr.chunked) {
        std::string line = fmt::format("{:x}\r\n", r.n);
        start -= line.size();
        std::memcpy(buf.data() + start, line.data(), line.size());
        buf[end++] = '\r';
        buf[end++] = '\n';
      }
      if (Error e = conn.Write(std::span<const uint8_t>(buf.data() + start, end - start)).err; !e.ok())
        return e;
      sent += static_cast<int64_t>(r.n);
      if (r.n == chunk && chunk < kMaxChunk) {
        chunk *= 2;
        buf.resize(kFront + chunk + 2);
      }
    }
    if (!r.err.ok()) {
      if (!r.err.Is(ErrEOF)) return r.err;
      break;
    }
  }
  if (fr.chunked) {
    std::string tail;
    if (Error e = finish_chunked(tail); !e.ok()) return e;
    return WriteAll(conn, tail);
  }
  if (length >= 0) {
    if (sent < length)
      return Error::New(fmt::format("http: ContentLength={} with Body length {}", length, sent));
    // A body longer than announced would be read as the start of the next message.
    uint8_t extra;
    IOResult r = body->Read(std::span<uint8_t>(&extra, 1));
    if (r.n > 0)
      return Error::New(fmt::format("http: ContentLength={} with Body length {}", length, sent + 1));
    if (!r.err.ok() && !r.err.Is(ErrEOF)) return r.err;
  }
  return {};
}

bool ValidHost(std::string_view h) {
  // An empty host passes. Controls, spaces and URL delimiters are refused, since they would change
  // how the Host line or a target is read.
  for (unsigned char c : h)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
  return true;
}

}  // namespace

Error WriteRequest(Conn& conn, const Request& req) {
  if (!IsToken(req.method)) return Error::New(fmt::format("http: invalid method {}", Quote(req.method)));
  std::string host = req.host.empty() ? req.url.host : req.host;
  if (!ValidHost(host)) return Error::New("http: invalid Host header");
  std::string target;
  if (req.method == "CONNECT" && req.url.path.empty())
    target = host;
  else
    target = req.url.RequestURI();
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f)
      return Error::New(fmt::format("http: invalid request target {}", Quote(target)));

  std::string head;
  head.reserve(256);
  head.append(req.method)
      .append(" ")
      .append(target)
      .append(" HTTP/1.1\r\nHost: ")
      .append(host)
      .append("\r\n");
  std::string ua(kDefaultUserAgent);
  if (req.header.Has("User-Agent")) ua = req.header.Get("User-Agent");
  if (!ua.empty()) {
    head.append("User-Agent: ");
    AppendCleanValue(head, ua);
    head.append("\r\n");
  }

  Framing fr;
  fr.has_body = req.body != nullptr;
  int64_t length = req.content_length;
  if (req.Chunked() || (fr.has_body && length < 0)) {
    fr.chunked = true;
  } else if (length > 0) {
    fr.send_length = true;
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    fr.send_length = true;  // many servers insist on a length for these
    length = std::max<int64_t>(length, 0);
  } else {
    length = 0;
  }
  if (!fr.chunked && length == 0) fr.has_body = false;
  if (!fr.chunked && length > 0 && req.body == nullptr)
    return Error::New(fmt::format("http: ContentLength={} with Body length 0", length));
  if (fr.chunked) head += "Transfer-Encoding: chunked\r\n";
  if (fr.send_length) {
    head.append("Content-Length: ");
    AppendDecimal(head, length);
    head.append("\r\n");
  }
  if (fr.chunked && !req.trailer.empty()) {
    std::string names;
    for (const auto& [name, values] : req.trailer) names += (names.empty() ? "" : ",") + name;
    fmt::format_to(std::back_inserter(head), "Trailer: {}\r\n", names);
  }
  if (req.close && !ValuesHaveToken(req.header.Values("Connection"), "close"))
    head += "Connection: close\r\n";
  if (Error e = AppendFields(head, req.header,
                             {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
      !e.ok())
    return e;
  head += "\r\n";
  return WriteBody(conn, std::move(head), req.body.get(), fr, length, req.trailer);
}

Error WriteResponse(Conn& conn, const Response& resp) {
  if (resp.status_code < 100 || resp.status_code > 999)
    return Error::New(fmt::format("http: invalid status code {}", resp.status_code));
  std::string text = resp.reason;
  if (text.empty()) text = std::string(StatusText(resp.status_code));
  if (text.empty()) text = fmt::format("status code {}", resp.status_code);
  int major = resp.proto_major, minor = resp.proto_minor;
  if (major == 0 && minor == 0) major = minor = 1;
  std::string head;
  head.reserve(256);
  head.append("HTTP/");
  AppendDecimal(head, major);
  head.push_back('.');
  AppendDecimal(head, minor);
  head.push_back(' ');
  AppendDecimal(head, resp.status_code);  // 100 to 999: always three digits
  head.push_back(' ');
  AppendCleanValue(head, text);
  head.append("\r\n");

  Framing fr;
  int64_t length = resp.content_length;
  bool close = resp.close;
  const bool head_answer = resp.request_method == "HEAD";
  if (!BodyAllowedForStatus(resp.status_code)) {
    length = 0;
  } else if (head_answer) {
    fr.send_length = length > 0;
  } else if (resp.Chunked()) {
    fr.chunked = fr.has_body = true;
    length = -1;
  } else if (length >= 0) {
    if (length > 0 && resp.body == nullptr)
      return Error::New(fmt::format("http: ContentLength={} with Body length 0", length));
    fr.send_length = true;
    fr.has_body = length > 0;
  } else {
    // Unknown length without chunking: the body ends with the connection.
    fr.has_body = resp.body != nullptr;
    close = true;
  }
  if (close && !ValuesHaveToken(resp.header.Values("Connection"), "close")) head += "Connection: close\r\n";
  if (fr.send_length) {
    head.append("Content-Length: ");
    AppendDecimal(head, length);
    head.append("\r\n");
  }
  if (fr.chunked) head += "Transfer-Encoding: chunked\r\n";
  if (fr.chunked && !resp.trailer.empty()) {
    std::string names;
    for (const auto& [name, values] : resp.trailer) names += (names.empty() ? "" : ",") + name;
    fmt::format_to(std::back_inserter(head), "Trailer: {}\r\n", names);
  }
  if (Error e = AppendFields(head, resp.header, {"Content-Length", "Transfer-Encoding", "Trailer"}); !e.ok())
    return e;
  head += "\r\n";
  return WriteBody(conn, std::move(head), resp.body.get(), fr, length, resp.trailer);
}

// ---- one exchange ----

ExchangeResult Exchange(Conn& conn, const Request& req, const ExchangeOptions& opts) {
  ExchangeResult out;
  if (Error e = WriteRequest(conn, req); !e.ok()) {
    out.failed = ExchangeResult::Stage::kWriteRequest;
    out.err = e;
    return out;
  }
  // The reader lives only for this call, so the body is read in full below and any bytes buffered
  // beyond the response are dropped with it.
  BufReader br(conn);
  auto resp = ReadResponse(br, &req, opts.limits);
  if (!resp.ok()) {
    out.failed = ExchangeResult::Stage::kReadResponse;
    out.err = resp.err();
    return out;
  }
  out.response = std::move(*resp);
  BoundedBody b = ReadBodyBounded(out.response.body, opts.body_limit);
  if (out.response.body) out.response.body->Close();
  // With opts.truncate a cut body counts as success, and out.truncated reports the cut.
  if (b.err.ok() && b.truncated && !opts.truncate) b.err = ErrBodyTooLarge;
  if (!b.err.ok()) {
    // The response head is already in out, so callers can still use the status; out.body stays
    // empty.
    out.failed = ExchangeResult::Stage::kReadBody;
    out.err = b.err;
    return out;
  }
  out.body = std::move(b.bytes);
  out.truncated = b.truncated;
  // The parsed body refers to br, which ends with this function, so a body over the collected
  // bytes replaces it. The length and transfer coding are adjusted to match, which lets the
  // response be written again as it stands.
  out.response.body = std::make_shared<StringBody>(out.body);
  out.response.content_length = static_cast<int64_t>(out.body.size());
  out.response.transfer_encoding.clear();
  return out;
}

}  // namespace brm::net::http
