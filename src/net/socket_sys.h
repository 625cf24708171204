// The system calls under socket.cpp: what POSIX sockets and Winsock do
// differently (descriptor types, flags, error codes, waiting, wake-ups).
// socket_posix.cpp and socket_win.cpp implement it; socket.cpp holds all
// that both share. Errors are errno values on both systems, so error texts
// and the error kinds callers test read the same everywhere.
#pragma once

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "net/conn.h"

namespace brm::net::sys {

#ifdef _WIN32
using Socket = SOCKET;
using SockLen = int;
inline const Socket kNoSocket = INVALID_SOCKET;
// Windows has no abstract socket names: a path is a file.
inline constexpr bool kAbstractUnixNames = false;
#else
using Socket = int;
using SockLen = socklen_t;
inline constexpr Socket kNoSocket = -1;
// A leading '@' names Linux's abstract namespace.
inline constexpr bool kAbstractUnixNames = true;
#endif

struct SockAddr {
  sockaddr_storage ss{};
  SockLen len = 0;
  int family() const { return ss.ss_family; }
};

// Once per process before the first socket call (Winsock's start-up).
void Start();
// The errno value of the last failed socket call.
int LastError();

// The socket behind the int of SocketConn::FromFD and fd(), and back.
Socket FromInt(int fd);
int ToInt(Socket s);

// A new socket, non-blocking and not handed down to child processes.
Socket NewSocket(int family, int type, int proto);
// Makes a socket from elsewhere what NewSocket makes.
void Adopt(Socket s);
// Closes the socket as it is (no draining).
int Release(Socket s);
// Options of a socket that will listen: an address that is ours alone, and
// IPv6 sockets that take IPv4 too.
void SetListenOptions(Socket s, int family);
void SetNoDelay(Socket s);

// Non-blocking calls: the byte count, 0 at the end of the stream, -1 with
// LastError() set (EWOULDBLOCK when they would wait).
long long Recv(Socket s, void* buf, size_t len, bool peek);
long long Send(Socket s, const void* buf, size_t len);
// Send of the buffers one after another in one call (sendmsg, WSASend);
// none of them is empty.
long long SendGather(Socket s, std::span<const std::span<const uint8_t>> bufs);
int ShutdownWrite(Socket s);
// A connection waiting on the listener, or kNoSocket with LastError() set.
Socket Accept(Socket listener);
// Starts a connection: 0 once connected, EINPROGRESS while it is under
// way, another errno value when it failed.
int StartConnect(Socket s, const SockAddr& sa);
// The outcome of a connection under way (SO_ERROR): 0 once connected.
int PendingError(Socket s);

// Why a name lookup (getaddrinfo) failed, for error texts.
std::string LookupErrorText(int rc);
// Removes a Unix socket's file.
void RemovePath(const std::string& path);

// Something a blocked wait watches next to its socket; Wake makes the
// waiter return so that it re-checks closed state and deadlines.
class WakeFD {
 public:
  WakeFD();
  ~WakeFD();
  WakeFD(const WakeFD&) = delete;
  WakeFD& operator=(const WakeFD&) = delete;
  void Wake() const;
  void Drain() const;
  Socket handle() const { return h_; }

 private:
  Socket h_ = kNoSocket;
};

struct Ready {
  bool sock = false;   // the socket reported an event
  bool done = false;   // for a connect: the attempt has ended (see PendingError)
  bool woken = false;  // the wake handle fired
  int err = 0;         // the wait itself failed (an errno value)
};
// Waits until s is readable (or writable, with `write`), the wake handle
// fires, or the deadline passes.
Ready Wait(Socket s, bool write, const WakeFD& wake, Deadline dl);

// Connects s to sa, waiting without blocking out cancellation: a context
// that ends wakes the wait at once. In socket.cpp.
Error Connect(const Context& ctx, Socket s, const SockAddr& sa);
// The two ends' address texts, as Addr holds them. In socket.cpp.
std::string LocalName(Socket s);
std::string PeerName(Socket s);

}  // namespace brm::net::sys
