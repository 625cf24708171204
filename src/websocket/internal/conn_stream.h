// The adapter between a Conn and Boost.Beast, private to the WebSocket
// library: callers of websocket.h never see Asio or Beast.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "net/conn.h"

namespace brm::net {

// A Conn as a Beast/Asio stream, in two modes.
//
// Synchronous (SyncReadStream and SyncWriteStream), for the HTTP upgrade and
// for Beast's HTTP functions over a Conn: read_some and write_some block on
// the Conn; one thread at a time. Read errors of the Conn become Asio error
// codes (ErrEOF → boost::asio::error::eof, a deadline → timed_out, anything
// else → connection_aborted); the Conn's own error behind the last failure
// stays available as ReadErr()/WriteErr().
//
// Asynchronous (AsyncReadStream and AsyncWriteStream), once a Driver is set:
// async_read_some and async_write_some never block and never touch the Conn;
// they hand the request to the driver, which performs the blocking call on a
// thread of its choosing and completes the handler through the executor.
// This is what lets one Beast stream serve a reader and a writer at once by
// Beast's own rules: every Beast operation runs its handlers on one executor
// that only one thread drives at a time, and Beast itself keeps at most one
// read and one write outstanding on this layer.
class ConnStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, size_t)>;

  class Driver {
   public:
    virtual ~Driver() = default;
    // The buffers stay valid until the handler runs.
    virtual void StartRead(boost::asio::mutable_buffer buf, Handler h) = 0;
    virtual void StartWrite(std::vector<boost::asio::const_buffer> bufs, Handler h) = 0;
  };

  // Until a driver is set the executor is a process-wide io_context that
  // never runs. Beast's stream binds its timer (unused: no time-outs are set)
  // to whatever executor it finds at construction; kept away from the
  // driver's executor, the timer adds no reactor for that one to poll.
  explicit ConnStream(ConnPtr conn) : conn_(std::move(conn)), ex_(IdleContext().get_executor()) {}

  executor_type get_executor() noexcept { return ex_; }
  Conn& conn() { return *conn_; }
  const ConnPtr& conn_ptr() const { return conn_; }
  // Asynchronous operations started from now on run on ex.
  void set_driver(Driver* d, executor_type ex) {
    driver_ = d;
    ex_ = ex;
  }
  // Bytes handed to one Conn::Write at most; larger buffers go out in
  // several writes (Asio's write loop).
  static constexpr size_t kMaxWrite = 256 * 1024;

  const Error& ReadErr() const { return read_err_; }
  const Error& WriteErr() const { return write_err_; }

  static boost::system::error_code ToErrorCode(const Error& e) {
    if (e.Is(ErrEOF)) return boost::asio::error::eof;
    if (e.Timeout()) return boost::asio::error::timed_out;
    return boost::asio::error::connection_aborted;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    boost::asio::mutable_buffer b = First(buffers);
    if (b.size() == 0) {
      ec = {};
      return 0;
    }
    IOResult r;
    if (!pending_read_err_.ok()) {
      r.err = std::move(pending_read_err_);
      pending_read_err_ = {};
    } else {
      r = conn_->Read({static_cast<uint8_t*>(b.data()), b.size()});
    }
    // Asio callers treat bytes that come with an error as lost; deliver them
    // now and the error with the next call.
    if (!r.err.ok() && r.n > 0) {
      pending_read_err_ = std::move(r.err);
      r.err = {};
    }
    if (!r.err.ok()) {
      read_err_ = r.err;
      ec = ToErrorCode(r.err);
    } else {
      ec = {};
    }
    return r.n;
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
    // One gather write: a frame header and its payload go out together.
    std::vector<std::span<const uint8_t>> parts;
    size_t taken = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && taken < kMaxWrite; ++it) {
      boost::asio::const_buffer b(*it);
      size_t take = std::min(b.size(), kMaxWrite - taken);
      if (take == 0) continue;
      parts.emplace_back(static_cast<const uint8_t*>(b.data()), take);
      taken += take;
    }
    IOResult r = conn_->WriteGather(parts);
    if (!r.err.ok()) {
      write_err_ = r.err;
      ec = ToErrorCode(r.err);
    } else {
      ec = {};
    }
    return r.n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          driver_->StartRead(b, Handler(std::move(handler)));
        },
        token, First(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> bufs;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) bufs.push_back(b);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, std::vector<boost::asio::const_buffer> bs) {
          driver_->StartWrite(std::move(bs), Handler(std::move(handler)));
        },
        token, std::move(bufs));
  }

 private:
  static boost::asio::io_context& IdleContext() {
    // Never run and never destroyed: timers of streams that outlive static
    // destruction must still find it.
    static auto* io = new boost::asio::io_context();
    return *io;
  }

  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer First(const MutableBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  ConnPtr conn_;
  executor_type ex_;
  Driver* driver_ = nullptr;
  Error read_err_;
  Error pending_read_err_;
  Error write_err_;
};

}  // namespace brm::net
