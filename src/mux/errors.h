// Error values of the multiplexer, compared by identity (err.Is(...)).
#pragma once

#include "base/error.h"

namespace brm::mux {

// The record behind errors that carry network-style flags. ErrTimeout holds
// one with timeout = true, so callers that look for time-outs find it both
// through Error::Timeout() and through As<NetError>().
struct NetError {
  bool timeout = false;
  bool temporary = false;
  bool Timeout() const { return timeout; }
  bool Temporary() const { return temporary; }
};

inline const Error ErrInvalidVersion = Error::New("invalid protocol version");
inline const Error ErrInvalidMsgType = Error::New("invalid msg type");
inline const Error ErrSessionShutdown = Error::New("session shutdown");
inline const Error ErrStreamsExhausted = Error::New("streams exhausted");
inline const Error ErrDuplicateStream = Error::New("duplicate stream initiated");
inline const Error ErrRecvWindowExceeded = Error::New("recv window exceeded");
// Also counts as net's ErrDeadlineExceeded, so code written against the
// generic connection contract recognises a stream deadline.
inline const Error ErrTimeout =
    Error::Typed(NetError{true, false}, "i/o deadline reached").MarkTimeout().Aliasing(ErrDeadlineExceeded);
// Also counts as net's ErrNetClosed: the one closed error of every Conn.
inline const Error ErrStreamClosed = Error::New("stream closed").Aliasing(ErrNetClosed);
inline const Error ErrUnexpectedFlag = Error::New("unexpected flag");
inline const Error ErrRemoteGoAway = Error::New("remote end is not accepting connections");
inline const Error ErrConnectionReset = Error::New("connection reset");
inline const Error ErrConnectionWriteTimeout = Error::New("connection write timeout");
inline const Error ErrKeepAliveTimeout = Error::New("keepalive timeout");
inline const Error ErrBoundedWriteTimeout =
    Error::New("yamux: bounded streams require positive ConnectionWriteTimeout");

// Errors that end the session after a go-away from the peer.
inline const Error ErrGoAwayProtocol = Error::New("yamux protocol error");
inline const Error ErrGoAwayInternal = Error::New("remote yamux internal error");
inline const Error ErrGoAwayUnexpected = Error::New("unexpected go away received");

}  // namespace brm::mux
