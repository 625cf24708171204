// Byte relays between two connections.
#pragma once

#include <cstdint>

#include "net/conn.h"

namespace brm::devstack {

struct RelayCounts {
  uint64_t a_to_b = 0;
  uint64_t b_to_a = 0;
};

// Copies both ways until both directions ended. The end of one direction is
// passed on as a half close, so each side can still answer after the other
// stopped sending; both connections are closed at the end.
RelayCounts Splice(const net::ConnPtr& a, const net::ConnPtr& b);

// Copies from src to dst until src ends, then half-closes dst.
uint64_t Copy(net::Conn& dst, net::Conn& src);

}  // namespace brm::devstack
