// Exactly one HTTP/1.1 request and response on a connection the caller
// already holds (in practice the end-to-end TLS connection of a leased
// substream).
//
// Do never dials, never retries and never closes the connection. It says how
// far a failed exchange got (its Stage), whether the connection may carry
// another exchange (Reusable), and hands back the response with its body read
// into memory under a limit. Only a failure in the "build_request" stage
// happened before anything was written, so only then may the caller send the
// request again elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "net/conn.h"

namespace brm::substreamhttp {

// How far an exchange got when it failed.
using Stage = std::string;
inline constexpr std::string_view kStageBuildRequest = "build_request";
inline constexpr std::string_view kStageWriteRequest = "write_request";
inline constexpr std::string_view kStageReadResponse = "read_response";
inline constexpr std::string_view kStageReadBody = "read_body";

// True only for "build_request": nothing reached the connection.
bool BeforeWrite(std::string_view stage);

// The typed record of a failed exchange, found with err.As<Error>(). Its
// text is "substreamhttp: <stage>: <cause>" (or without the cause when there
// is none); the error unwraps to the cause.
struct Error {
  std::string Stage;
  brm::Error Err;
};
brm::Error NewStageError(std::string_view stage, const brm::Error& cause);

// What to do with a body longer than the limit.
enum BodyMode : int {
  BodyModeReject = 0,    // fail with ErrBodyExceedsLimit
  BodyModeTruncate = 1,  // keep the first limit bytes, mark truncated
};

// One shared value so callers can compare against it.
inline const brm::Error ErrBodyExceedsLimit = brm::Error::New("substreamhttp: response body exceeds limit");

struct ExchangeResult {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  net::http::Header Header;
  std::string Body;  // at most the limit
  bool Truncated = false;
  bool Reusable = false;
  bool ConnectionClose = false;
  // The parsed response; its body is an in-memory reader over Body.
  net::http::Response Response;
};

// The result and the error of Do: a failed exchange carries a Stage error
// (and an empty result); an exchange that completed while the context ended
// carries the result together with the context's error, bare.
struct DoResult {
  ExchangeResult Result;
  brm::Error Err;
};

// Header fields as the caller gives them: each name is sent in canonical
// form with one value; a name given several times sends its last value.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Runs one exchange on conn. url is absolute ("https://host/path?q"); its
// host becomes the Host header. With has_body set the body's length is sent
// as Content-Length (zero included for POST, PUT and PATCH); otherwise the
// request has no body. Any "Connection" field of the caller is dropped: every
// request goes out as HTTP/1.1 keep-alive.
//
// conn must support deadlines: if ctx ends during the exchange, its deadline
// is moved to now so that the blocked call fails at once; that change is
// complete before Do returns, and such a connection is never Reusable.
// The caller guarantees that no other exchange uses conn meanwhile.
DoResult Do(const Context& ctx, net::Conn& conn, int64_t body_limit, BodyMode mode, std::string_view method,
            std::string_view url, std::string_view body, bool has_body, const HeaderFields& header);

// Reads at most limit + 1 bytes of reader (an empty pointer reads as empty).
// A negative limit fails with "substreamhttp: negative body limit N"; a read
// error is returned as it is.
struct BoundedRead {
  std::string Bytes;
  bool Truncated = false;
  brm::Error Err;
};
BoundedRead ReadBounded(const net::http::BodyPtr& reader, int64_t limit, BodyMode mode);

// Whether a comma-separated header value holds token (any letter case).
bool headerHasToken(std::string_view value, std::string_view token);

}  // namespace brm::substreamhttp
