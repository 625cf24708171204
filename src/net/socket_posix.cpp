// POSIX sockets under socket.cpp. Blocking calls wait in ppoll() together
// with an eventfd, which a write makes readable.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/socket.h"
#include "net/socket_sys.h"

namespace brm::net {
namespace sys {

namespace {

#ifdef MSG_NOSIGNAL
// Writing to a stream whose peer has gone then fails with EPIPE instead of raising SIGPIPE, which
// by default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void SetNoSigPipe([[maybe_unused]] Socket s) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

}  // namespace

void Start() {}
int LastError() { return errno; }

Socket FromInt(int fd) { return fd; }
int ToInt(Socket s) { return s; }

Socket NewSocket(int family, int type, int proto) {
  Socket s = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (s >= 0) SetNoSigPipe(s);
  return s;
}

// Each flag word is read first and written back with one bit added, so flags set elsewhere
// survive; a failed read (-1) skips the write.
void Adopt(Socket s) {
  int fl = ::fcntl(s, F_GETFL);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(s, F_SETFL, fl | O_NONBLOCK);
  int fdfl = ::fcntl(s, F_GETFD);
  if (fdfl >= 0 && !(fdfl & FD_CLOEXEC)) ::fcntl(s, F_SETFD, fdfl | FD_CLOEXEC);
  SetNoSigPipe(s);
}

int Release(Socket s) { return ::close(s); }

void SetListenOptions(Socket s, int family) {
  int one = 1, zero = 0;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set explicitly because the default for new IPv6 sockets is a system setting.
  if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
}

void SetNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

long long Recv(Socket s, void* buf, size_t len, bool peek) {
  return ::recv(s, buf, len, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
}

long long Send(Socket s, const void* buf, size_t len) {
  return ::send(s, buf, len, kSendFlags | MSG_DONTWAIT);
}

long long SendGather(Socket s, std::span<const std::span<const uint8_t>> bufs) {
  // The first few buffers per call; the caller comes back for the rest.
  constexpr size_t kMax = 64;
  iovec iov[kMax];
  // With 100 buffers this call offers the first 64. The result counts bytes, not buffers, and may
  // end in the middle of one.
  size_t n = std::min(bufs.size(), kMax);
  for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  return ::sendmsg(s, &msg, kSendFlags | MSG_DONTWAIT);
}

int ShutdownWrite(Socket s) { return ::shutdown(s, SHUT_WR); }

// Accepted sockets don't take these flags from the listener on Linux, and accept4 sets them with
// no gap in which a fork and exec could leak the descriptor.
Socket Accept(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

int StartConnect(Socket s, const SockAddr& sa) {
  return ::connect(s, reinterpret_cast<const sockaddr*>(&sa.ss), sa.len) == 0 ? 0 : errno;
}

int PendingError(Socket s) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Reading SO_ERROR also clears it, so a second call can return 0 after a failed connect.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  return soerr;
}

std::string LookupErrorText(int rc) {
  return (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
}

void RemovePath(const std::string& path) { ::unlink(path.c_str()); }

// If eventfd fails, h_ is -1: Wake and Drain do nothing, and ppoll skips the negative descriptor
// in Wait.
WakeFD::WakeFD() : h_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFD::~WakeFD() {
  if (h_ >= 0) ::close(h_);
}

void WakeFD::Wake() const {
  uint64_t one = 1;
  if (h_ >= 0) (void)!::write(h_, &one, sizeof one);
}

void WakeFD::Drain() const {
  uint64_t v;
  // One read resets the counter to zero, however many Wakes came before; until then each Wait
  // returns at once with woken set.
  if (h_ >= 0) (void)!::read(h_, &v, sizeof v);
}

Ready Wait(Socket s, bool write, const WakeFD& wake, Deadline dl) {
  pollfd fds[2] = {{s, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wake.handle(), POLLIN, 0}};
  timespec ts{};
  timespec* tsp = nullptr;
  if (dl) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*dl - Now()).count();
    // A deadline already past becomes a zero timeout, so the descriptors are still polled once;
    // ppoll rejects a negative time.
    if (left < 0) left = 0;
    // 1.5 s left is 1500000000 ns: tv_sec 1, tv_nsec 500000000.
    ts.tv_sec = static_cast<time_t>(left / 1000000000);
    ts.tv_nsec = static_cast<long>(left % 1000000000);
    tsp = &ts;
  }
  Ready r;
  int rc = ::ppoll(fds, 2, tsp, nullptr);
  if (rc < 0) {
    // A signal leaves every field unset, just like a timeout, so the caller must check its
    // deadline itself.
    if (errno != EINTR) r.err = errno;
    return r;
  }
  // Any event counts, including POLLERR and POLLHUP, which arrive unrequested.
  r.sock = rc > 0 && fds[0].revents != 0;
  // poll reports a connection attempt that has ended, either way, as an
  // event on the socket; SO_ERROR tells which way.
  r.done = r.sock;
  r.woken = rc > 0 && (fds[1].revents & POLLIN) != 0;
  return r;
}

}  // namespace sys

Result<ConnPair> SocketPair() {
  int fds[2];
  // The type flags give both ends NewSocket's settings within the creating call.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
    return SysError("socketpair", "", errno);
  return ConnPair{SocketConn::FromFD(fds[0], "unix"), SocketConn::FromFD(fds[1], "unix")};
}

}  // namespace brm::net
