/*
 * Requests substreams of the "session" class from the shared Session and passes the same streams
 * to the pool as generic connections.
 */
#include "tunnelsession/session_opener.h"

namespace brm::tunnelsession {

Result<mux::StreamPtr> SessionOpener::Open(const Context& ctx) {
  // A null session counts as a closed one.
  if (!s_) return ErrSessionClosed;
  return s_->openSubstream(ctx, kSessionClass);
}

Result<net::ConnPtr> SessionOpener::OpenPoolEntry(const Context& ctx) {
  auto st = Open(ctx);
  if (!st.ok()) return st.err();
  return net::ConnPtr(*st);
}

std::shared_ptr<SessionOpener> NewSessionOpener(SessionPtr session) {
  return std::make_shared<SessionOpener>(std::move(session));
}

}  // namespace brm::tunnelsession
