// A browser connection whose next bytes may already sit in the intake's read
// buffer: reads drain the buffer first, everything else goes straight to the
// connection. A splice reads through this so that no buffered byte is lost.
#pragma once

#include "net/conn.h"
#include "tunnelproxy/request_reader.h"

namespace brm::tunnelproxy {

class bufferedConn : public net::Conn, public net::CloseWriter {
 public:
  bufferedConn(net::ConnPtr conn, RequestReaderPtr r) : conn_(std::move(conn)), r_(std::move(r)) {}

  net::IOResult Read(std::span<uint8_t> buf) override { return r_->Buf().Read(buf); }
  net::IOResult Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return net::CloseWrite(*conn_); }
  Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  const net::ConnPtr& Conn() const { return conn_; }

 private:
  net::ConnPtr conn_;
  RequestReaderPtr r_;
};

}  // namespace brm::tunnelproxy
