// Strict intake of browser requests: a request is accepted only when its
// framing is unambiguous.
//
// The intake reads the raw head and body bytes itself and checks them (one
// way to tell where the body ends, nothing pipelined behind a body of known
// length, well-formed chunk lines and extensions); only then does the HTTP
// layer's request reader parse the request from exactly those bytes. A
// second check on the parsed request buffers the body in memory so that the
// request can be sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/http.h"
#include "tunnelproxy/request_reader.h"

namespace brm::tunnelproxy {

// Largest raw header block before the byte that completes it.
inline constexpr size_t kMaxRawHeaderBytes = 1048576;
// Largest chunk size accepted (2^63 - 3): size + 2 still fits a signed 64-bit count.
inline constexpr int64_t kMaxChunkSize = INT64_MAX - 2;
// Default cap on the bytes of one request body the intake holds in memory.
inline constexpr int64_t kDefaultMaxRequestBody = int64_t{64} << 20;

inline const Error ErrRequestHeaderTooLarge = Error::New("request header too large");
inline const Error ErrDuplicateContentLength = Error::New("ambiguous duplicate content-length");
inline const Error ErrInvalidContentLength = Error::New("invalid content-length");
inline const Error ErrContentLengthAndTransferEncoding =
    Error::New("ambiguous content-length and transfer-encoding");
inline const Error ErrBodyExceedsContentLength = Error::New("body exceeds content-length");
inline const Error ErrChunkTooLarge = Error::New("chunk too large");
inline const Error ErrInvalidChunkTerminator = Error::New("invalid chunk terminator");
inline const Error ErrChunkedLeftovers = Error::New("ambiguous chunked leftovers");
inline const Error ErrInvalidChunkSize = Error::New("invalid chunk size");
inline const Error ErrInvalidChunkExtension = Error::New("invalid chunk extension");
// The body is larger than the cap. The intake stops reading at the cap (it
// never takes the excess from the connection); the driver answers 413.
inline const Error ErrRequestBodyTooLarge = Error::New("request body too large");

struct IntakeLimits {
  // Bytes of one request body held in memory, counted as they arrive (for a
  // chunked body: chunk lines, data and trailer section).
  int64_t max_body = kDefaultMaxRequestBody;
};

// Framing facts of a raw header.
struct RawFraming {
  bool has_content_length = false;
  int64_t content_length = 0;
  bool has_transfer_encoding = false;
  bool chunked = false;
  // "Expect: 100-continue": the client waits for an interim answer before it
  // sends the body.
  bool expect_continue = false;
};

struct ProxyRequest {
  net::http::Request req;
  // The reader for the rest of the connection: the new one on success, the
  // caller's own on error.
  RequestReaderPtr reader;
  Error err;
};

// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads one request: the raw pre-read and its checks, then the HTTP reader's
// parse over exactly the raw bytes. An HTTP/1.1 client that expects
// "100 Continue" before its body gets it once the head passed and the
// announced body fits the cap (none when it has sent body bytes already, or
// when it asks for more than the cap: that gets the 413 instead); the
// expectation is met here, so the request is handed on without it. ErrEOF when the connection ends before the
// first byte; any other read error unchanged; one of the errors above; or the
// HTTP reader's own error.
ProxyRequest readRequestForProxy(const RequestReaderPtr& reader, const IntakeLimits& limits = {});

// The second check on a parsed request; on success the body is in memory and
// can be re-opened (req.get_body). Status 0 without error, otherwise 400 (413
// for a body over the cap) with the error.
struct FramingVerdict {
  int status = 0;
  Error err;
};
FramingVerdict validateRequestFraming(net::http::Request& req, RequestReader& reader,
                                      const IntakeLimits& limits = {});

// The status the driver answers an intake error with: 413 for a body over the
// cap, 400 for everything else.
int intakeErrorStatus(const Error& err);

// True if any comma-separated element of value, trimmed of white space,
// equals token ignoring case.
bool headerHasToken(std::string_view value, std::string_view token);

// The steps of the intake, exposed for tests and fuzzing.
struct RawBytes {
  std::string bytes;
  Error err;
};
RawBytes readRawRequestHeader(net::BufReader& r);
Result<RawFraming> inspectRawRequestFraming(std::string_view header);
RawBytes readRawRequestBodyForFraming(RequestReader& r, const RawFraming& framing, int64_t max_body);
RawBytes readRawChunkedRequestBody(RequestReader& r, int64_t max_body);
Result<int64_t> parseRawChunkLine(std::string_view line);
Error validateChunkExtensions(std::string_view text);
bool isHTTPToken(std::string_view s);

}  // namespace brm::tunnelproxy
