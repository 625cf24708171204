// A buffered reader over a Conn (Go's bufio.Reader).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace brm::net {

class BufReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  // Does not own conn; the caller keeps it alive.
  explicit BufReader(Conn& conn, size_t size = kDefaultSize);

  // Reads up to buf.size() bytes: buffered bytes first, else one read of the
  // connection (straight into buf when it is at least as large as the buffer).
  IOResult Read(std::span<uint8_t> buf);
  Result<uint8_t> ReadByte();
  // The next n bytes without consuming them; fewer plus the error if the
  // stream ends or fails first, or ErrBufferFull if n exceeds the buffer.
  struct PeekResult {
    std::string_view bytes;
    Error err;
  };
  PeekResult Peek(size_t n);
  // Bytes up to and including delim; ErrBufferFull if the buffer fills
  // first (the full buffer is returned, and consumed).
  PeekResult ReadSlice(char delim);
  // Reads up to and including delim without a size limit other than `max`;
  // returns what was read with the error if the stream ended first, or the
  // first `max` bytes (consumed) with ErrBufferFull if delim is not among them.
  struct StringResult {
    std::string text;
    Error err;
  };
  StringResult ReadString(char delim, size_t max = SIZE_MAX);
  // Skips n bytes; fewer if the stream ends or fails first (the error is
  // then reported by the next read).
  size_t Discard(size_t n);
  size_t Buffered() const { return w_ - r_; }
  size_t Size() const { return buf_.size(); }
  Conn& Underlying() { return conn_; }

 private:
  Error Fill();
  Conn& conn_;
  std::string buf_;
  size_t r_ = 0, w_ = 0;
  Error err_;
};

inline const Error ErrBufferFull = Error::New("bufio: buffer full");

}  // namespace brm::net
