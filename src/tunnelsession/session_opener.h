// The opener of "session" substreams: proxied HTTP traffic and the broker
// API, for direct callers and for the "session" substream pool.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session.h"

namespace brm::tunnelsession {

inline constexpr const char* kSessionClass = "session";

// Holds nothing but its session; any number of threads may use one opener.
class SessionOpener : public EntryOpener {
 public:
  explicit SessionOpener(SessionPtr s) : s_(std::move(s)) {}

  // A stream whose {"class":"session"} preface has been written, or the
  // session's substream error (time-out, closed session, revocation, ...).
  Result<mux::StreamPtr> Open(const Context& ctx);
  // The same stream as a generic connection, for the pool.
  Result<net::ConnPtr> OpenPoolEntry(const Context& ctx) override;

 private:
  SessionPtr s_;
};

std::shared_ptr<SessionOpener> NewSessionOpener(SessionPtr session);

}  // namespace brm::tunnelsession
