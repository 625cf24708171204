#include "tunnelproxy/framing.h"

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace brm::tunnelproxy {

namespace http = net::http;

namespace {

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  // The index goes through unsigned char because a plain char may be signed, and a byte above 127
  // would then index below the array. Such bytes stay false and are no token characters.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChar = makeTokenTable();

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// strconv.ParseInt(s, 16, 64): an optional sign, then hexadecimal digits.
Result<int64_t> parseHexInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return ErrInvalidChunkSize;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return ErrInvalidChunkSize;
    // 2^63 / 16 is 2^59, so a value that passes gives at most 2^63 + 15 after the next digit,
    // which still fits 64 unsigned bits. The check after the multiplication then refuses what lies
    // above 2^63.
    if (v > (uint64_t{1} << 63) / 16) return ErrInvalidChunkSize;
    v = v * 16 + static_cast<uint64_t>(d);
    if (v > (uint64_t{1} << 63)) return ErrInvalidChunkSize;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return ErrInvalidChunkSize;
  // 2^63 has no positive int64_t counterpart, so it maps straight to INT64_MIN; casting and
  // negating it would overflow.
  if (neg) return v == 0 ? int64_t{0} : (v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v));
  return static_cast<int64_t>(v);
}

// A quoted extension value starting at text[pos] == '"'; the index behind the
// closing quote, or npos.
size_t consumeQuotedChunkExtension(std::string_view text, size_t pos) {
  for (size_t i = pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') return std::string_view::npos;
    if (c == '\\') {
      // A backslash takes the next byte with it, so in "a\"b" the middle quote does not end the
      // value. A backslash with nothing or a line end behind it leaves the string unterminated.
      if (++i >= text.size() || text[i] == '\r' || text[i] == '\n') return std::string_view::npos;
      continue;
    }
    if (c == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Reads exactly n bytes (io.ReadFull: ErrEOF before the first byte,
// ErrUnexpectedEOF after some). Memory grows with the bytes that arrive, not
// with the length a client announces.
Error readFull(net::BufReader& br, std::string& out, size_t n) {
  constexpr size_t kStep = 64 * 1024;
  size_t got = 0;
  while (got < n) {
    size_t start = out.size();
    size_t want = std::min(kStep, n - got);
    out.resize(start + want);
    net::IOResult r = br.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + start, want));
    // Cuts the buffer back to what arrived: a read of 1000 bytes into a 65536 byte step leaves
    // start + 1000. Without this, zero bytes would stand between this read and the next.
    out.resize(start + r.n);
    got += r.n;
    // An error that comes together with the last wanted byte is dropped, since the n bytes are
    // complete.
    if (!r.err.ok() && got < n) {
      if (r.err.Is(ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return r.err;
    }
  }
  return {};
}

// One line up to and including LF into out, within the body budget.
Error readLine(net::BufReader& br, std::string& out, int64_t& budget) {
  // A negative budget becomes 0 here; cast directly it would turn into a huge limit.
  size_t max = static_cast<size_t>(std::max<int64_t>(budget, 0));
  net::BufReader::StringResult line = br.ReadString('\n', max);
  // The text is kept and charged to the budget before the error is looked at, so a partial line
  // counts too.
  out.append(line.text);
  budget -= static_cast<int64_t>(line.text.size());
  // A full buffer here means that no LF came within the remaining budget, so it is reported as a
  // body over the cap.
  if (line.err.Is(net::ErrBufferFull)) return ErrRequestBodyTooLarge;
  if (!line.err.ok()) return line.err;
  return {};
}

// Whether a client that sent "Expect: 100-continue" is to get the interim
// answer: only HTTP/1.1 knows it (an HTTP/1.0 expectation is ignored), only a
// body is worth waiting for, and a body over the cap gets the 413 at once.
bool wantsContinue(std::string_view head, const RawFraming& f, const IntakeLimits& limits) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.ends_with(" HTTP/1.1")) return false;
  // An announced length is checked against the cap before the client is invited to send. A chunked
  // body announces none, so its cap takes effect only while it is being read.
  if (f.has_content_length) return f.content_length > 0 && f.content_length <= limits.max_body;
  return f.chunked;
}

std::string_view trimRightCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool isHTTPToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokenChar[c]) return false;
  return true;
}

int intakeErrorStatus(const Error& err) { return err.Is(ErrRequestBodyTooLarge) ? 413 : 400; }

bool headerHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // Without a comma, substr takes the whole rest, so the last element needs no special case.
    // "gzip, chunked" is compared as "gzip" and then "chunked"; a longer word that merely contains
    // the token does not match.
    if (EqualFold(trimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

RawBytes readRawRequestHeader(net::BufReader& r) {
  // Takes whatever the reader holds up to the next line feed at a time (a
  // head ends only at one), never past the byte limit, so that bytes behind
  // the head stay in the reader for the body and the next request.
  RawBytes out;
  for (;;) {
    if (out.bytes.size() > kMaxRawHeaderBytes) {
      out.err = ErrRequestHeaderTooLarge;
      return out;
    }
    net::BufReader::PeekResult first = r.Peek(1);
    if (first.bytes.empty()) {
      out.err = first.err.ok() ? ErrUnexpectedEOF : first.err;
      return out;
    }
    std::string_view avail = r.Peek(r.Buffered()).bytes;
    avail = avail.substr(0, kMaxRawHeaderBytes + 1 - out.bytes.size());
    const size_t nl = avail.find('\n');
    const size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    out.bytes.append(avail.data(), take);
    r.Discard(take);
    if (nl == std::string_view::npos) continue;
    std::string_view s = out.bytes;
    if (s.ends_with("\r\n\r\n") || s.ends_with("\n\n")) return out;
  }
}

Result<RawFraming> inspectRawRequestFraming(std::string_view header) {
  RawFraming f;
  size_t nl = header.find('\n');
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
  while (!rest.empty()) {
    nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimSpace(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    if (EqualFold(name, "content-length")) {
      if (f.has_content_length) return ErrDuplicateContentLength;
      Result<int64_t> n = ParseInt64(trimSpace(value));
      if (!n.ok() || *n < 0) return ErrInvalidContentLength;
      f.has_content_length = true;
      f.content_length = *n;
    } else if (EqualFold(name, "transfer-encoding")) {
      f.has_transfer_encoding = true;
      if (headerHasToken(value, "chunked")) f.chunked = true;
    } else if (EqualFold(name, "expect")) {
      if (headerHasToken(value, "100-continue")) f.expect_continue = true;
    }
  }
  if (f.has_content_length && f.has_transfer_encoding) return ErrContentLengthAndTransferEncoding;
  return f;
}

RawBytes readRawRequestBodyForFraming(RequestReader& r, const RawFraming& framing, int64_t max_body) {
  RawBytes out;
  if (framing.has_content_length) {
    // Compared before anything is read, so an oversized announcement costs no memory.
    if (framing.content_length > max_body) {
      out.err = ErrRequestBodyTooLarge;
      return out;
    }
    if (framing.content_length > 0) {
      out.err = readFull(r.Buf(), out.bytes, static_cast<size_t>(framing.content_length));
      if (!out.err.ok()) return out;
    }
    // Sees only bytes that the reader already holds; it does not wait on the connection for more.
    if (r.Buffered() > 0) out.err = ErrBodyExceedsContentLength;
    return out;
  }
  if (framing.chunked) return readRawChunkedRequestBody(r, max_body);
  return out;
}

RawBytes readRawChunkedRequestBody(RequestReader& r, int64_t max_body) {
  RawBytes out;
  // The budget pays for framing as well as data: "5\r\nhello\r\n0\r\n\r\n" costs 3 + 7 + 3 + 2 =
  // 15 bytes. With a cap of 5, the first line leaves 2, and the 7 bytes of data and line end are
  // refused.
  int64_t budget = max_body;
  net::BufReader& br = r.Buf();
  for (;;) {
    size_t line_start = out.bytes.size();
    if (out.err = readLine(br, out.bytes, budget); !out.err.ok()) return out;
    // The view points into out.bytes and is valid only until the next append, so the line is
    // parsed to a number at once.
    Result<int64_t> size = parseRawChunkLine(trimRightCRLF(std::string_view(out.bytes).substr(line_start)));
    if (!size.ok()) {
      out.err = size.err();
      return out;
    }
    if (*size == 0) {
      // Trailer lines are kept up to the blank line that ends the body. They draw on the same
      // budget, so endless trailers run into the cap.
      for (;;) {
        size_t start = out.bytes.size();
        if (out.err = readLine(br, out.bytes, budget); !out.err.ok()) return out;
        std::string_view line = std::string_view(out.bytes).substr(start);
        if (line == "\r\n" || line == "\n") break;
      }
      if (r.Buffered() > 0) out.err = ErrChunkedLeftovers;
      return out;
    }
    // Must come before the addition below, which could otherwise overflow.
    if (*size > kMaxChunkSize) {
      out.err = ErrChunkTooLarge;
      return out;
    }
    int64_t want = *size + 2;
    if (want > budget) {
      out.err = ErrRequestBodyTooLarge;
      return out;
    }
    size_t data_start = out.bytes.size();
    if (out.err = readFull(br, out.bytes, static_cast<size_t>(want)); !out.err.ok()) return out;
    budget -= want;
    // The data must be followed by exactly CR LF; a bare LF, accepted at the end of chunk lines,
    // is refused here.
    if (std::string_view(out.bytes).substr(data_start + static_cast<size_t>(*size)) != "\r\n") {
      out.err = ErrInvalidChunkTerminator;
      return out;
    }
  }
}

Result<int64_t> parseRawChunkLine(std::string_view line) {
  size_t semi = line.find(';');
  std::string_view size_text = line.substr(0, semi);
  // White space around the size is refused, not trimmed: "5 ;a" fails although "5;a" passes.
  if (size_text.empty() || trimSpace(size_text) != size_text) return ErrInvalidChunkSize;
  Result<int64_t> size = parseHexInt64(size_text);
  if (!size.ok() || *size < 0) return ErrInvalidChunkSize;
  if (semi != std::string_view::npos && semi + 1 < line.size()) {
    // The text is handed over with its leading ";", which the validator expects in front of each
    // extension.
    if (Error e = validateChunkExtensions(line.substr(semi)); !e.ok()) return e;
  } else if (semi != std::string_view::npos) {
    // A lone trailing ";" is an extension without a name.
    return ErrInvalidChunkExtension;
  }
  return *size;
}

Error validateChunkExtensions(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  // Each round takes one ";name" or ";name=value". For ";a=1;b" the first round stops at index 4,
  // on the second ";", and the next one ends with the name "b" at the end of the text.
  while (i < n) {
    if (text[i] != ';') return ErrInvalidChunkExtension;
    ++i;
    size_t name_start = i;
    while (i < n && kTokenChar[static_cast<unsigned char>(text[i])]) ++i;
    if (i == name_start) return ErrInvalidChunkExtension;
    if (i == n || text[i] == ';') continue;
    if (text[i] != '=') return ErrInvalidChunkExtension;
    ++i;
    if (i == n) return ErrInvalidChunkExtension;
    if (text[i] == '"') {
      i = consumeQuotedChunkExtension(text, i);
      if (i == std::string_view::npos) return ErrInvalidChunkExtension;
    } else {
      size_t value_start = i;
      while (i < n && kTokenChar[static_cast<unsigned char>(text[i])]) ++i;
      if (i == value_start) return ErrInvalidChunkExtension;
    }
    // Catches what trails a finished value, such as the y in ;a="x"y.
    if (i < n && text[i] != ';') return ErrInvalidChunkExtension;
  }
  return {};
}

ProxyRequest readRequestForProxy(const RequestReaderPtr& reader, const IntakeLimits& limits) {
  ProxyRequest out;
  out.reader = reader;
  RawBytes head = readRawRequestHeader(reader->Buf());
  if (!head.err.ok()) {
    out.err = head.err;
    return out;
  }
  Result<RawFraming> framing = inspectRawRequestFraming(head.bytes);
  if (!framing.ok()) {
    out.err = framing.err();
    return out;
  }
  if (framing->expect_continue && wantsContinue(head.bytes, *framing, limits) && reader->Buffered() == 0) {
    // Without it the client holds its body back until its own wait runs out
    // (curl: one second).
    if (Error e = net::WriteString(reader->Conn(), kContinueResponse).err; !e.ok()) {
      out.err = e;
      return out;
    }
  }
  RawBytes body = readRawRequestBodyForFraming(*reader, *framing, limits.max_body);
  if (!body.err.ok()) {
    out.err = body.err;
    return out;
  }
  head.bytes += body.bytes;
  RequestReaderPtr next = RequestReader::Replaying(std::move(head.bytes), *reader);
  http::Limits parse_limits;
  // The raw pass already bounded the head; the HTTP reader must never be the
  // one to refuse a head the raw pass accepted.
  parse_limits.header_limit = kMaxRawHeaderBytes + 64;
  parse_limits.body_limit = static_cast<uint64_t>(std::max<int64_t>(limits.max_body, 0));
  Result<http::Request> req = http::ReadRequest(next->Buf(), parse_limits);
  if (!req.ok()) {
    out.err = req.err();
    return out;
  }
  out.req = std::move(*req);
  // The raw bytes still carry the header, so it can be removed only from the parsed request.
  if (framing->expect_continue) out.req.header.Del("Expect");
  // Done last, so that every error return above leaves the caller's reader in the result.
  out.reader = std::move(next);
  return out;
}

FramingVerdict validateRequestFraming(http::Request& req, RequestReader& reader, const IntakeLimits& limits) {
  if (req.header.Values("Content-Length").size() > 1) return {400, ErrDuplicateContentLength};
  // A negative content_length stands for a request without that header.
  if (req.content_length >= 0 && !req.transfer_encoding.empty())
    return {400, ErrContentLengthAndTransferEncoding};
  if (!req.body) return {};
  Result<std::string> bytes =
      http::ReadBody(req.body, static_cast<size_t>(std::max<int64_t>(limits.max_body, 0)));
  // Closed before the result is judged, so the error paths close it too.
  req.body->Close();
  if (!bytes.ok()) {
    if (bytes.err().Is(http::ErrBodyTooLarge)) return {413, ErrRequestBodyTooLarge};
    return {400, bytes.err()};
  }
  // Means something only after the body has been read to its end; earlier, the buffered bytes
  // could be the body itself.
  if (!req.transfer_encoding.empty() && reader.Buffered() > 0) return {400, ErrChunkedLeftovers};
  // Replaces the body just drained, which could not be read a second time.
  req.SetBody(std::move(*bytes));
  return {};
}

}  // namespace brm::tunnelproxy
