// The buffered reader through which the proxy reads one browser connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net/bufio.h"
#include "net/conn.h"

namespace brm::tunnelproxy {

class RequestReader;
using RequestReaderPtr = std::shared_ptr<RequestReader>;

// A 4096-byte buffered reader that may first replay bytes the intake has
// already taken from the connection. Each request's intake hands the HTTP
// reader a new RequestReader whose stream starts with exactly the raw bytes it
// read; the new reader then serves the rest of the connection. Replacing a
// reader never nests: the new one takes over the old one's unread bytes and
// reads the connection directly behind them, so a keep-alive connection does
// not pile up layers. Used by one thread at a time.
class RequestReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // Reads conn, which the caller keeps open while the reader is used.
  static RequestReaderPtr New(net::ConnPtr conn);

  // A reader whose stream is `replay` followed by everything `prev` has not
  // handed out yet. `prev` gives up its unread bytes and must not be read
  // again.
  static RequestReaderPtr Replaying(std::string replay, RequestReader& prev);

  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  net::BufReader& Buf() { return *buf_; }
  // Bytes already received from the connection and not handed out yet.
  size_t Buffered() const;
  net::Conn& Conn() { return *conn_; }

  struct Replay;

 private:
  RequestReader() = default;
  net::ConnPtr conn_;
  // The connection's own reader, shared by every reader that replaces it.
  std::shared_ptr<net::BufReader> base_;
  std::unique_ptr<Replay> replay_;
  // base_ itself, or the reader over replay_.
  std::shared_ptr<net::BufReader> buf_;
};

}  // namespace brm::tunnelproxy
