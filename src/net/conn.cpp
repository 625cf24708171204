#include "net/conn.h"

#include <vector>

namespace brm::net {

IOResult Conn::WriteGather(std::span<const std::span<const uint8_t>> bufs) {
  if (bufs.size() == 1) return Write(bufs[0]);
  std::vector<uint8_t> joined;
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  joined.reserve(total);
  for (const auto& b : bufs) joined.insert(joined.end(), b.begin(), b.end());
  return Write(joined);
}

IOResult ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IOResult r = c.Read(buf.subspan(got));
    got += r.n;
    if (!r.err.ok()) {
      // With 8 bytes wanted, 3 followed by ErrEOF give {3, ErrUnexpectedEOF}; an error arriving
      // with the eighth byte is dropped.
      if (r.err.Is(ErrEOF) && got > 0 && got < buf.size()) return {got, ErrUnexpectedEOF};
      if (got == buf.size()) return {got, {}};
      return {got, r.err};
    }
  }
  return {got, {}};
}

Result<std::string> ReadAll(Conn& c, size_t limit) {
  std::string out;
  uint8_t chunk[16384];
  while (out.size() < limit) {
    size_t want = std::min(sizeof chunk, limit - out.size());
    IOResult r = c.Read(std::span<uint8_t>(chunk, want));
    out.append(reinterpret_cast<const char*>(chunk), r.n);
    if (!r.err.ok()) {
      if (r.err.Is(ErrEOF)) return out;
      return r.err;
    }
  }
  return out;
}

Error CloseWrite(Conn& c) {
  if (auto* cw = dynamic_cast<CloseWriter*>(&c)) return cw->CloseWrite();
  return Error::New("close write: not supported by this connection");
}

}  // namespace brm::net
