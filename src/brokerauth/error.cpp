/*
 * Builds the client's two typed errors and decides which may be retried. A non-200 answer becomes
 * a BackendError; a failure before sending is tagged by newPreReplayError, and
 * isRetryablePreReplay looks for that tag and then at the cause underneath.
 */
#include "brokerauth/error.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "tunnelsession/pool.h"

namespace brm::brokerauth {

namespace {
constexpr size_t kBackendErrorBodyLimit = 16384;
}

Error decodeBackendError(int status, const net::http::Header& header, std::string_view body) {
  BackendError be;
  be.Status = status;
  if (auto secs = ParseInt64(header.Get("Retry-After")); secs.ok() && *secs > 0) {
    be.RetryAfter = std::chrono::seconds(*secs);
  }
  // Cut before parsing, so a JSON document longer than 16384 bytes normally loses its end, fails
  // to parse and falls back to the status text.
  body = body.substr(0, std::min(body.size(), kBackendErrorBodyLimit));
  if (!body.empty()) {
    auto doc = ParseJSON(body);
    if (doc.ok() && doc->is_object()) {
      auto text = [&](const char* key) -> std::string {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_string()) return "";
        return it->get<std::string>();
      };
      be.Reason = text("reason");
      // An empty "reason" counts as missing too.
      if (be.Reason.empty()) be.Reason = text("error");
      be.Message = text("message");
    }
  }
  if (be.Reason.empty()) {
    be.Reason = std::string(net::http::StatusText(status));
    if (be.Reason.empty()) be.Reason = std::to_string(status);
  }
  std::string text = fmt::format("brokerauth: HTTP {} {}", status, be.Reason);
  if (be.RetryAfter > Duration::zero())
    text += fmt::format(" (retry after {})", FormatDuration(be.RetryAfter));
  return Error::Typed(std::move(be), std::move(text));
}

Error newPreReplayError(std::string stage, const Error& cause) {
  // Composed before stage is moved into the error value below.
  std::string text = stage + ": " + cause.Text();
  return Error::Typed(brokerAuthPreReplayError{std::move(stage), cause}, std::move(text), cause);
}

bool isRetryablePreReplay(const Error& err) {
  if (err.As<brokerAuthPreReplayError>() == nullptr) return false;
  // These tests work because newPreReplayError attaches the cause to the tagged error.
  return !err.Is(tunnelsession::ErrPoolAcquireTimeout) && !err.Is(context::Canceled) &&
         !err.Is(context::DeadlineExceeded);
}

}  // namespace brm::brokerauth
