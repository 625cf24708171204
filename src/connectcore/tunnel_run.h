// The engine's default proxy runs: the local tunnel proxy with the
// connection's opener, providers and tracker, without or with the
// "session" pool.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace brm::connectcore {

struct TunnelRunArgs;

Error defaultTunnelRun(const Context& ctx, const TunnelRunArgs& args);
Error defaultTunnelRunWithPool(const Context& ctx, const TunnelRunArgs& args);

}  // namespace brm::connectcore
