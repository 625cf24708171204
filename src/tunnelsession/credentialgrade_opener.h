// The opener of "credential_grade" substreams: password and one-time-code
// checks, for direct callers and for the "credential_grade" substream pool.
// The broker tells these apart from ordinary traffic by their class alone.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "mux/stream.h"
#include "net/conn.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session.h"

namespace brm::tunnelsession {

inline constexpr const char* kCredentialGradeClass = "credential_grade";

// Holds nothing but its session; any number of threads may use one opener.
class CredentialGradeOpener : public EntryOpener {
 public:
  explicit CredentialGradeOpener(SessionPtr s) : s_(std::move(s)) {}

  // A stream whose {"class":"credential_grade"} preface has been written,
  // or the session's substream error.
  Result<mux::StreamPtr> Open(const Context& ctx);
  // The same stream as a generic connection, for the pool.
  Result<net::ConnPtr> OpenPoolEntry(const Context& ctx) override;

 private:
  SessionPtr s_;
};

std::shared_ptr<CredentialGradeOpener> NewCredentialGradeOpener(SessionPtr session);

}  // namespace brm::tunnelsession
