// What tests reach of a broker session beyond its openers.
#pragma once

#include <string_view>

#include "tunnelsession/session.h"

namespace brm::tunnelsession {

struct SessionTestAccess {
  static Result<mux::StreamPtr> OpenSubstream(Session& s, const Context& ctx, std::string_view className) {
    return s.openSubstream(ctx, className);
  }
  static sessionState State(Session& s) { return s.stateForTest(); }
};

}  // namespace brm::tunnelsession
