#include "devstack/relay.h"

#include <vector>

#include "base/task.h"

namespace brm::devstack {

uint64_t Copy(net::Conn& dst, net::Conn& src) {
  std::vector<uint8_t> buf(32 * 1024);
  uint64_t total = 0;
  for (;;) {
    net::IOResult r = src.Read(buf);
    if (r.n > 0) {
      net::IOResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      total += w.n;
      if (!w.err.ok()) return total;
    }
    if (!r.err.ok()) {
      // Only a clean end is passed on as a half close; anything else ends
      // both directions (see Splice).
      if (!r.err.Is(ErrEOF)) return total;
      break;
    }
  }
  net::CloseWrite(dst);
  return total;
}

namespace {
// Copy, but a failed direction closes both connections so the other
// direction cannot stay blocked.
uint64_t CopyOrAbort(const net::ConnPtr& dst, const net::ConnPtr& src) {
  std::vector<uint8_t> buf(32 * 1024);
  uint64_t total = 0;
  for (;;) {
    net::IOResult r = src->Read(buf);
    if (r.n > 0) {
      net::IOResult w = dst->Write(std::span<const uint8_t>(buf.data(), r.n));
      total += w.n;
      if (!w.err.ok()) break;
    }
    if (!r.err.ok()) {
      if (r.err.Is(ErrEOF)) {
        net::CloseWrite(*dst);
        return total;
      }
      break;
    }
  }
  src->Close();
  dst->Close();
  return total;
}
}  // namespace

RelayCounts Splice(const net::ConnPtr& a, const net::ConnPtr& b) {
  RelayCounts counts;
  auto back = std::make_shared<uint64_t>(0);
  Signal done = Go("devstack-splice", [a, b, back] { *back = CopyOrAbort(a, b); });
  counts.a_to_b = CopyOrAbort(b, a);
  done.Wait();
  counts.b_to_a = *back;
  a->Close();
  b->Close();
  return counts;
}

}  // namespace brm::devstack
