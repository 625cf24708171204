// The one connection interface every layer stacks on.
//
// TCP and Unix sockets, multiplexer streams, TLS connections, the WebSocket
// byte stream and buffered connections all implement Conn. Read returns the
// bytes read and ErrEOF at the end of the stream; Write writes everything or
// returns an error with the count written so far. A deadline moved into the
// past wakes a blocked call at once with ErrDeadlineExceeded (Timeout()).
// Close may be called from any thread while another thread is blocked in
// Read or Write; the blocked call then returns ErrNetClosed (or the
// implementation's own closed error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace brm::net {

struct Addr {
  std::string network;  // "tcp", "unix", "yamux", ...
  std::string address;  // "127.0.0.1:8080", a socket path, ...
  const std::string& String() const { return address; }
};

struct IOResult {
  size_t n = 0;
  Error err;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual IOResult Read(std::span<uint8_t> buf) = 0;
  virtual IOResult Write(std::span<const uint8_t> buf) = 0;
  virtual Error Close() = 0;
  virtual Error SetDeadline(Deadline t) {
    Error e = SetReadDeadline(t);
    Error w = SetWriteDeadline(t);
    return e ? e : w;
  }
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};

// Optional capability: shut down the writing direction only (half close).
class CloseWriter {
 public:
  virtual ~CloseWriter() = default;
  virtual Error CloseWrite() = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Convenience wrappers over Conn for text and full reads.
inline IOResult WriteString(Conn& c, std::string_view s) {
  return c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline IOResult ReadSome(Conn& c, std::string& buf, size_t max) {
  buf.resize(max);
  IOResult r = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), max));
  buf.resize(r.n);
  return r;
}
// Reads exactly buf.size() bytes; ErrUnexpectedEOF if the stream ends early
// (ErrEOF if it ends before the first byte).
IOResult ReadFull(Conn& c, std::span<uint8_t> buf);
// Reads until ErrEOF (which is not reported as an error) or an error.
Result<std::string> ReadAll(Conn& c, size_t limit = SIZE_MAX);
// Half-closes c if it supports it; ErrUnsupported-like error otherwise.
Error CloseWrite(Conn& c);

}  // namespace brm::net
