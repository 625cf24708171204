/*
 * Opens credential_grade substreams on one session; the pool entry point goes through Open, so
 * both kinds of caller get identically made streams.
 */
#include "tunnelsession/credentialgrade_opener.h"

namespace brm::tunnelsession {

Result<mux::StreamPtr> CredentialGradeOpener::Open(const Context& ctx) {
  // A null session is reported as closed instead of being dereferenced.
  if (!s_) return ErrSessionClosed;
  return s_->openSubstream(ctx, kCredentialGradeClass);
}

Result<net::ConnPtr> CredentialGradeOpener::OpenPoolEntry(const Context& ctx) {
  auto st = Open(ctx);
  if (!st.ok()) return st.err();
  return net::ConnPtr(*st);
}

std::shared_ptr<CredentialGradeOpener> NewCredentialGradeOpener(SessionPtr session) {
  return std::make_shared<CredentialGradeOpener>(std::move(session));
}

}  // namespace brm::tunnelsession
