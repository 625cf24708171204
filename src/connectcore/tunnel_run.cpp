#include "connectcore/tunnel_run.h"

#include "connectcore/engine.h"

namespace brm::connectcore {

Error defaultTunnelRun(const Context&, const TunnelRunArgs&) {
  return Error::New("connectcore: local proxy unavailable");
}

Error defaultTunnelRunWithPool(const Context&, const TunnelRunArgs&) {
  return Error::New("connectcore: local proxy unavailable");
}

}  // namespace brm::connectcore
