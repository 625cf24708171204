#include "net/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "net/addr.h"
#include "tests/testing/platform.h"

namespace brm::net {
namespace {

void closeSocket(int fd) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd));
#else
  ::close(fd);
#endif
}

using std::chrono::milliseconds;

double MsSince(TimePoint t) { return std::chrono::duration<double, std::milli>(Now() - t).count(); }

// How long a blocked call may take to notice a wake-up. The wake is an
// event, not a periodic re-check: measured figures are well under a
// millisecond (see the wake_ms properties). The bound only has to tell "woke"
// from "stayed blocked", so it is seconds: a sanitizer build on a loaded
// two-core machine may leave the woken thread unscheduled for a while, and a
// pass/fail bound must not flake on that.
constexpr double kWakeMs = 5000;

std::span<uint8_t> Bytes(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

enum class Kind { kTCP, kUnixPair };

struct Pair {
  ConnPtr a, b;
};

Pair MakePair(Kind kind) {
  if (kind == Kind::kUnixPair) {
    auto p = SocketPair();
    EXPECT_TRUE(p.ok());
    return {p->a, p->b};
  }
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.err().Text();
  auto c = DialTCP(Context::Background(), (*l)->Address().address);
  EXPECT_TRUE(c.ok()) << c.err().Text();
  auto s = (*l)->Accept();
  EXPECT_TRUE(s.ok()) << s.err().Text();
  (*l)->Close();
  return {*c, *s};
}

class ConnKinds : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Sockets, ConnKinds, ::testing::Values(Kind::kTCP, Kind::kUnixPair),
                         [](const auto& info) { return info.param == Kind::kTCP ? "TCP" : "UnixPair"; });

TEST_P(ConnKinds, PastDeadlineWakesBlockedReadAtOnce) {
  Pair p = MakePair(GetParam());
  std::atomic<TimePoint> changed{};
  IOResult got;
  double late = -1;
  std::thread reader([&] {
    uint8_t buf[16];
    got = p.a->Read(buf);
    late = MsSince(changed.load());
  });
  std::this_thread::sleep_for(milliseconds(50));
  changed = Now();
  ASSERT_TRUE(p.a->SetReadDeadline(Now() - milliseconds(1)).ok());
  reader.join();
  EXPECT_TRUE(got.err.Is(ErrDeadlineExceeded)) << got.err.Text();
  EXPECT_TRUE(got.err.Timeout());
  EXPECT_LT(late, kWakeMs);
  RecordProperty("wake_ms", std::to_string(late));

  // Still past: fails at once even with data waiting, as Go does.
  ASSERT_TRUE(WriteString(*p.b, "hello").err.ok());
  std::string buf;
  EXPECT_TRUE(ReadSome(*p.a, buf, 16).err.Timeout());
  // Cleared: the data is there.
  ASSERT_TRUE(p.a->SetReadDeadline(std::nullopt).ok());
  IOResult r = ReadSome(*p.a, buf, 16);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(buf, "hello");

  // A deadline in the future expires by itself, and only the read side.
  // The clock is read before the deadline is set: a pause between the two
  // (a loaded machine) must not make the wait look short.
  TimePoint t0 = Now();
  p.a->SetReadDeadline(Now() + milliseconds(30));
  r = ReadSome(*p.a, buf, 16);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded));
  EXPECT_GE(MsSince(t0), 29);
  EXPECT_TRUE(WriteString(*p.a, "w").err.ok());
  p.a->Close();
  p.b->Close();
}

TEST_P(ConnKinds, PastDeadlineWakesBlockedWriteWithCount) {
  Pair p = MakePair(GetParam());
  std::string big(64 << 20, 'x');  // far more than the socket buffers hold
  std::atomic<TimePoint> changed{};
  IOResult got;
  double late = -1;
  std::thread writer([&] {
    got = p.a->Write(Bytes(big));
    late = MsSince(changed.load());
  });
  std::this_thread::sleep_for(milliseconds(100));
  changed = Now();
  ASSERT_TRUE(p.a->SetWriteDeadline(Now() - milliseconds(1)).ok());
  writer.join();
  EXPECT_TRUE(got.err.Is(ErrDeadlineExceeded)) << got.err.Text();
  EXPECT_GT(got.n, 0u);
  EXPECT_LT(got.n, big.size());
  EXPECT_LT(late, kWakeMs);
  RecordProperty("wake_ms", std::to_string(late));
  // Reads are not affected by the write deadline.
  p.a->SetReadDeadline(Now() + milliseconds(20));
  std::string buf;
  EXPECT_TRUE(ReadSome(*p.a, buf, 4).err.Timeout());
  p.a->Close();
  p.b->Close();
}

TEST_P(ConnKinds, CloseWakesBlockedReadAndWrite) {
  Pair p = MakePair(GetParam());
  std::string big(64 << 20, 'x');
  std::atomic<TimePoint> closed{};
  IOResult rres, wres;
  double rlate = -1, wlate = -1;
  std::thread reader([&] {
    uint8_t buf[16];
    rres = p.a->Read(buf);
    rlate = MsSince(closed.load());
  });
  std::thread writer([&] {
    wres = p.a->Write(Bytes(big));
    wlate = MsSince(closed.load());
  });
  std::this_thread::sleep_for(milliseconds(100));
  closed = Now();
  ASSERT_TRUE(p.a->Close().ok());
  reader.join();
  writer.join();
  EXPECT_TRUE(rres.err.Is(ErrNetClosed)) << rres.err.Text();
  EXPECT_TRUE(wres.err.Is(ErrNetClosed)) << wres.err.Text();
  EXPECT_LT(rlate, kWakeMs);
  EXPECT_LT(wlate, kWakeMs);
  EXPECT_EQ(rres.err.Text().find("read"), 0u);

  uint8_t buf[4];
  EXPECT_TRUE(p.a->Read(buf).err.Is(ErrNetClosed));
  EXPECT_TRUE(p.a->Close().Is(ErrNetClosed));
  EXPECT_TRUE(p.a->SetDeadline(Now()).Is(ErrNetClosed));
  // The peer sees the end of the stream once the last call has left.
  p.b->SetReadDeadline(Now() + std::chrono::seconds(5));
  auto rest = ReadAll(*p.b);
  EXPECT_TRUE(rest.ok() || SysErrno(rest.err()) == ECONNRESET) << rest.err().Text();
  p.b->Close();
}

TEST_P(ConnKinds, HalfCloseAndEOF) {
  Pair p = MakePair(GetParam());
  ASSERT_TRUE(WriteString(*p.a, "request").err.ok());
  ASSERT_TRUE(CloseWrite(*p.a).ok());
  auto req = ReadAll(*p.b);
  ASSERT_TRUE(req.ok()) << req.err().Text();
  EXPECT_EQ(*req, "request");
  // A zero-byte read of an ended stream reports the end too.
  EXPECT_TRUE(p.b->Read({}).err.Is(ErrEOF));
  // The other direction still works.
  ASSERT_TRUE(WriteString(*p.b, "response").err.ok());
  // A zero-byte read with data waiting is not an error.
  std::this_thread::sleep_for(milliseconds(10));
  IOResult zero = p.a->Read({});
  EXPECT_TRUE(zero.err.ok());
  EXPECT_EQ(zero.n, 0u);
  p.b->Close();
  auto resp = ReadAll(*p.a);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(*resp, "response");
  uint8_t buf[4];
  EXPECT_TRUE(p.a->Read(buf).err.SameAs(ErrEOF));
  // Writing after the half close fails without killing the process (SIGPIPE).
  IOResult w = WriteString(*p.a, "late");
  EXPECT_FALSE(w.err.ok());
  EXPECT_EQ(SysErrno(w.err), EPIPE) << w.err.Text();
  p.a->Close();
}

std::string Sha256(const std::vector<uint8_t>& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::vector<uint8_t> Pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

TEST(TCPConn, ConcurrentReaderAndWriter64MiBEachWay) {
  Pair p = MakePair(Kind::kTCP);
  constexpr size_t kSize = 64 << 20;
  const std::vector<uint8_t> ab = Pattern(kSize, 1), ba = Pattern(kSize, 2);
  auto send = [](ConnPtr c, const std::vector<uint8_t>& data) {
    size_t off = 0, chunk = 1;
    while (off < data.size()) {
      // Odd chunk sizes, so that writes and reads never line up.
      chunk = chunk * 7 % 300007 + 1;
      size_t n = std::min(chunk, data.size() - off);
      IOResult r = c->Write(std::span<const uint8_t>(data.data() + off, n));
      ASSERT_TRUE(r.err.ok()) << r.err.Text();
      ASSERT_EQ(r.n, n);
      off += n;
    }
  };
  auto recv = [](ConnPtr c, std::vector<uint8_t>& out) {
    out.resize(kSize);
    IOResult r = ReadFull(*c, out);
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
  };
  std::vector<uint8_t> got_ab, got_ba;
  TimePoint t0 = Now();
  std::thread w1(send, p.a, std::cref(ab)), w2(send, p.b, std::cref(ba));
  std::thread r1(recv, p.b, std::ref(got_ab)), r2(recv, p.a, std::ref(got_ba));
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  double ms = MsSince(t0);
  EXPECT_EQ(Sha256(got_ab), Sha256(ab));
  EXPECT_EQ(Sha256(got_ba), Sha256(ba));
  RecordProperty("transfer_ms", std::to_string(static_cast<int>(ms)));
  p.a->Close();
  p.b->Close();
}

TEST(TCPListener, AddressAcceptAndCloseWakesAccept) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.err().Text();
  Addr a = (*l)->Address();
  EXPECT_EQ(a.network, "tcp");
  auto hp = SplitHostPort(a.address);
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->host, "127.0.0.1");
  EXPECT_NE(hp->port, "0");

  auto c = DialTCP(Context::Background(), a.address);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*c)->RemoteAddr().address, a.address);
  EXPECT_EQ((*s)->LocalAddr().address, a.address);
  EXPECT_EQ((*s)->RemoteAddr().address, (*c)->LocalAddr().address);
  EXPECT_EQ((*c)->LocalAddr().network, "tcp");

  std::atomic<TimePoint> closed{};
  Result<ConnPtr> acc = Error::New("not run");
  double late = -1;
  std::thread acceptor([&] {
    acc = (*l)->Accept();
    late = MsSince(closed.load());
  });
  std::this_thread::sleep_for(milliseconds(50));
  closed = Now();
  ASSERT_TRUE(((*l)->Close()).ok());
  acceptor.join();
  EXPECT_TRUE(acc.err().Is(ErrNetClosed)) << acc.err().Text();
  EXPECT_LT(late, kWakeMs);
  RecordProperty("wake_ms", std::to_string(late));
  EXPECT_TRUE((*l)->Accept().err().Is(ErrNetClosed));
  (*c)->Close();
  (*s)->Close();
}

TEST(TCPListener, ErrorsReadLikeGo) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Address().address;

  auto again = ListenTCP(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().Text(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(SysErrno(again.err()), EADDRINUSE);

  (*l)->Close();
  auto refused = DialTCP(Context::Background(), addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err().Text(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(SysErrno(refused.err()), ECONNREFUSED);

  EXPECT_EQ(DialTCP(Context::Background(), "127.0.0.1").err().Text(),
            "dial tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(ListenTCP("127.0.0.1:99999").err().Text(), "listen tcp: address 99999: invalid port");

  // "localhost" resolves.
  auto lh = ListenTCP("localhost:0");
  ASSERT_TRUE(lh.ok()) << lh.err().Text();
  auto port = SplitHostPort((*lh)->Address().address)->port;
  auto c = DialTCP(Context::Background(), "localhost:" + port);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  (*c)->Close();
  (*lh)->Close();
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// dial to it stays in progress until its context ends.
struct Blackhole {
  int fd = -1;
  std::string addr;
  std::vector<ConnPtr> fillers;
  Blackhole() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd, 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    for (int i = 0; i < 8; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
      auto c = DialTCP(ctx, addr);
      cancel();
      if (!c.ok()) break;
      fillers.push_back(*c);
    }
  }
  ~Blackhole() {
    for (auto& c : fillers) c->Close();
    closeSocket(fd);
  }
};

TEST(DialTCP, HonoursContext) {
  Blackhole bh;
  ASSERT_LT(bh.fillers.size(), 8u) << "the accept queue never filled";

  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<TimePoint> cancelled{};
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(milliseconds(50));
      cancelled = Now();
      c();
    });
    auto r = DialTCP(ctx, bh.addr);
    double late = MsSince(cancelled.load());
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Is(context::Canceled)) << r.err().Text();
    EXPECT_EQ(r.err().Text(), "dial tcp " + bh.addr + ": context canceled");
    EXPECT_LT(late, kWakeMs);
    RecordProperty("wake_ms", std::to_string(late));
  }
  {
    // The clock starts before the context does, so the lower bound cannot
    // count time that passed before the deadline was set.
    TimePoint t0 = Now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(40));
    auto r = DialTCP(ctx, bh.addr);
    cancel();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err().Is(context::DeadlineExceeded)) << r.err().Text();
    EXPECT_TRUE(r.err().Timeout());
    EXPECT_GE(MsSince(t0), 39);
    EXPECT_LT(MsSince(t0), 40 + kWakeMs);
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(DialTCP(ctx, bh.addr).err().Is(context::Canceled));
  }
}

class UnixSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    BRM_SKIP_WITHOUT_UNIX_SOCKETS();
    std::string tmpl = (std::filesystem::temp_directory_path() / "brm-net-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(UnixSockets, ListenDialAndAddressInUse) {
  std::string path = dir_ + "/control.sock";
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.err().Text();
  EXPECT_EQ((*l)->Address().address, path);
  EXPECT_EQ((*l)->Address().network, "unix");

  auto again = ListenUnix(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.err().Text(), "listen unix " + path + ": bind: address already in use");
  // The failed listen leaves the live socket alone.
  EXPECT_TRUE(std::filesystem::exists(path));

  std::thread server([&] {
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok()) << s.err().Text();
    auto line = ReadAll(**s);
    ASSERT_TRUE(line.ok());
    WriteString(**s, "got " + *line);
    (*s)->Close();
  });
  auto c = DialUnix(Context::Background(), path);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  EXPECT_EQ((*c)->RemoteAddr().address, path);
  WriteString(**c, "link");
  CloseWrite(**c);
  auto reply = ReadAll(**c);
  server.join();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "got link");
  (*c)->Close();

  // Closing the listener removes the socket file it created.
  ASSERT_TRUE(((*l)->Close()).ok());
  EXPECT_FALSE(std::filesystem::exists(path));

  // A stale file (nobody listening) is not removed by a listen.
  std::string stale = dir_ + "/stale.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    closeSocket(fd);
  }
  auto d = DialUnix(Context::Background(), stale);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.err().Text(), "dial unix " + stale + ": connect: connection refused");
  auto s2 = ListenUnix(stale);
  ASSERT_FALSE(s2.ok());
  EXPECT_NE(s2.err().Text().find("address already in use"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(stale));

  auto missing = DialUnix(Context::Background(), dir_ + "/none.sock");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err().Is(ErrNotExist));
  EXPECT_EQ(missing.err().Text(), "dial unix " + dir_ + "/none.sock: connect: no such file or directory");
}

}  // namespace
}  // namespace brm::net
