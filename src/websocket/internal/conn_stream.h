// The adapter between a Conn and Boost.Beast, private to the WebSocket
// library: callers of websocket.h never see Asio or Beast.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "net/conn.h"

namespace brm::net {

// A Conn as a Beast/Asio SyncReadStream and SyncWriteStream. Read errors of
// the Conn become Asio error codes (ErrEOF → boost::asio::error::eof, a
// deadline → timed_out, anything else → connection_aborted); the Conn's own
// error behind the last failure stays available as ReadErr()/WriteErr(). The
// executor belongs to a process-wide io_context that never runs; it exists
// because Beast's stream wants one for its (unused) timer.
//
// Usable on its own for Beast's HTTP functions over a Conn; one thread at a
// time.
class ConnStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Where WebSocketConn hooks its locking in; nullptr: plain calls.
  class Gate {
   public:
    virtual ~Gate() = default;
    virtual IOResult Read(Conn& c, std::span<uint8_t> buf) = 0;
    virtual IOResult Write(Conn& c, std::span<const uint8_t> buf) = 0;
  };

  explicit ConnStream(ConnPtr conn) : conn_(std::move(conn)) {}

  executor_type get_executor() noexcept;
  Conn& conn() { return *conn_; }
  const ConnPtr& conn_ptr() const { return conn_; }
  void set_gate(Gate* g) { gate_ = g; }
  // Bytes handed to one Conn::Write at most; larger buffers go out in
  // several writes (Asio's write loop).
  static constexpr size_t kMaxWrite = 256 * 1024;

  const Error& ReadErr() const { return read_err_; }
  const Error& WriteErr() const { return write_err_; }
  void ClearReadErr() { read_err_ = {}; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return ReadInto(static_cast<uint8_t*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    auto begin = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    // One buffer and no gate: straight from the caller's memory.
    if (gate_ == nullptr && std::next(begin) == end) {
      boost::asio::const_buffer b(*begin);
      return WriteFrom(static_cast<const uint8_t*>(b.data()), std::min(b.size(), kMaxWrite), ec);
    }
    // Gathered into one write: a frame header and its payload should be one
    // TLS record, and under a gate Beast's memory must not be used once the
    // state lock is released.
    std::vector<uint8_t>& scratch = Scratch();
    scratch.clear();
    for (auto it = begin; it != end && scratch.size() < kMaxWrite; ++it) {
      boost::asio::const_buffer b(*it);
      size_t take = std::min(b.size(), kMaxWrite - scratch.size());
      const auto* p = static_cast<const uint8_t*>(b.data());
      scratch.insert(scratch.end(), p, p + take);
    }
    return WriteFrom(scratch.data(), scratch.size(), ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t ReadInto(uint8_t* p, size_t n, boost::system::error_code& ec);
  size_t WriteFrom(const uint8_t* p, size_t n, boost::system::error_code& ec);
  static std::vector<uint8_t>& Scratch();

  ConnPtr conn_;
  Gate* gate_ = nullptr;
  Error read_err_;
  Error pending_read_err_;
  Error write_err_;  // without a gate only; the gate keeps its own
};

}  // namespace brm::net
