// Errors of the broker-authentication client.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "http/http.h"

namespace brm::brokerauth {

// A non-200 answer of the backend, found with err.As<BackendError>(). Its
// text is "brokerauth: HTTP <status> <reason>", with " (retry after <d>)"
// when RetryAfter is positive; Message is never part of the text.
struct BackendError {
  int Status = 0;
  std::string Reason;
  Duration RetryAfter{0};
  std::string Message;
};

// The error value of a non-200 response: Retry-After in decimal seconds
// (other forms ignored), "reason" or else "error" of a JSON object body,
// else the status's reason phrase (or the code).
Error decodeBackendError(int status, const net::http::Header& header, std::string_view body);

// A failure before anything reached the connection: "<stage>: <cause>",
// unwrapping to the cause. Only these are ever sent again.
struct brokerAuthPreReplayError {
  std::string stage;
  Error err;
};
Error newPreReplayError(std::string stage, const Error& cause);

// Whether err is a pre-replay error worth another attempt: its cause is not
// the pool's acquire time-out, a cancellation or a deadline expiry.
bool isRetryablePreReplay(const Error& err);

}  // namespace brm::brokerauth
