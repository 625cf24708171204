// The conformance suite of the connection contract in net/conn.h: every
// connection type of the program must pass it, with the per-type choices
// the contract names (half or full Close, what a second Close reports, what
// a timed-out read leaves). A test file gives its types as a list of Kind and
// instantiates the suite with them:
//
//   INSTANTIATE_TEST_SUITE_P(Every, ConnContract, ::testing::ValuesIn(MyKinds()),
//                            brm::net::conformance::KindName);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "net/conn.h"
#include "net/socket.h"
#include "tests/testing/platform.h"

namespace brm::net::conformance {

using namespace std::chrono_literals;

// Long enough that only a hang reaches it; a wrong result fails at once.
inline constexpr Duration kHang = 20s;

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Pattern(size_t n, uint8_t seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

inline std::string ReadN(Conn& c, size_t n) {
  std::string out(n, 0);
  IOResult r = ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(r.n);
  return out;
}

// Reads to the end; every read that returns bytes must return them without
// an error (the end of the stream comes alone).
struct Drained {
  std::string data;
  Error err;
  bool eof_with_data = false;
};
inline Drained Drain(Conn& c) {
  Drained d;
  uint8_t buf[8192];
  for (;;) {
    IOResult r = c.Read(buf);
    d.data.append(reinterpret_cast<const char*>(buf), r.n);
    if (!r.err.ok()) {
      d.eof_with_data = r.n > 0 && r.err.Is(ErrEOF);
      d.err = r.err;
      return d;
    }
  }
}

// A call run on its own thread, so that a test can block it and then wake it.
template <class T>
class Async {
 public:
  explicit Async(std::function<T()> fn) {
    auto p = std::make_shared<std::promise<T>>();
    fut_ = p->get_future();
    th_ = std::thread([p, fn = std::move(fn)] { p->set_value(fn()); });
  }
  ~Async() {
    if (th_.joinable()) th_.join();
  }
  // The result, or nullopt if the call is still blocked after kHang.
  std::optional<T> Wait() {
    if (fut_.wait_for(kHang) != std::future_status::ready) return std::nullopt;
    th_.join();
    return fut_.get();
  }
  bool Done() { return fut_.wait_for(0s) == std::future_status::ready; }

 private:
  std::future<T> fut_;
  std::thread th_;
};

// Gives a call that is about to block a moment to get there. A call that has
// not blocked yet must behave the same, so this decides no test.
inline void LetItBlock() { std::this_thread::sleep_for(30ms); }

// Two connected ends and whatever carries them.
struct Ends {
  ConnPtr a, b;
  std::vector<std::function<void()>> teardown;  // run in reverse order
};

// The per-type choices the contract leaves open.
struct Kind {
  std::string name;
  std::function<Ends()> make;
  // Close ends only the writing direction: reading goes on to the peer's end.
  bool close_is_half = false;
  // A second Close reports the closed error (otherwise it reports success).
  bool second_close_reports_closed = true;
  // After a read ends at its deadline, a later read (deadline cleared) works.
  bool read_timeout_leaves_usable = true;
  // A write whose deadline has passed fails even when it need not wait.
  bool write_deadline_checked_first = true;
  // The carrier is a Unix-domain socket (skipped where the system lacks them).
  bool unix_sockets = false;
  // After a write ends at its deadline, exactly the bytes it counted went
  // out and a later write (deadline cleared) works; otherwise later writes
  // fail.
  bool write_timeout_leaves_usable = true;
  // Offers CloseWriter.
  bool close_writer = true;
  // Close aborts the connection (a reset): the peer's reads fail instead of
  // ending with ErrEOF, and it may lose what it has not read yet.
  bool close_resets = false;
};

// Connected ends over loopback TCP and over a Unix socket in a fresh folder.
inline Ends TCPEnds() {
  auto ln = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln.ok()) << ln.err().Text();
  Async<Result<ConnPtr>> accepted([l = *ln] { return l->Accept(); });
  auto a = DialTCP(Context::Background(), (*ln)->Address().address);
  EXPECT_TRUE(a.ok()) << a.err().Text();
  auto b = accepted.Wait();
  (*ln)->Close();
  EXPECT_TRUE(b && b->ok());
  return Ends{*a, **b, {}};
}

inline Ends UnixEnds() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brm-conformance-XXXXXX").string();
  std::vector<char> dir(tmpl.begin(), tmpl.end());
  dir.push_back(0);
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = std::string(dir.data()) + "/s.sock";
  auto ln = ListenUnix(path);
  EXPECT_TRUE(ln.ok()) << ln.err().Text();
  Async<Result<ConnPtr>> accepted([l = *ln] { return l->Accept(); });
  auto a = DialUnix(Context::Background(), path);
  EXPECT_TRUE(a.ok()) << a.err().Text();
  auto b = accepted.Wait();
  (*ln)->Close();
  EXPECT_TRUE(b && b->ok());
  std::string d = dir.data();
  return Ends{*a, **b, {[d] { std::filesystem::remove_all(d); }}};
}

inline void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }
inline std::string KindName(const ::testing::TestParamInfo<Kind>& i) { return i.param.name; }

class ConnContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam().unix_sockets) BRM_SKIP_WITHOUT_UNIX_SOCKETS();
    e_ = GetParam().make();
    ASSERT_TRUE(e_.a && e_.b);
  }
  void TearDown() override {
    // A skipped or failed set-up leaves no ends to close.
    if (!e_.a || !e_.b) return;
    // Threads of a test have ended by now (Async joins); closing both ends
    // first lets every carrier shut down without waiting for a peer.
    Async<Error> ca([a = e_.a] { return a->Close(); });
    Async<Error> cb([b = e_.b] { return b->Close(); });
    EXPECT_TRUE(ca.Wait().has_value()) << "Close of end a hung";
    EXPECT_TRUE(cb.Wait().has_value()) << "Close of end b hung";
    for (auto it = e_.teardown.rbegin(); it != e_.teardown.rend(); ++it) (*it)();
  }
  Conn& A() { return *e_.a; }
  Conn& B() { return *e_.b; }
  const Kind& K() { return GetParam(); }

  // Writes to `c` until a write fails (nobody reads the other end, so the
  // writer ends up blocked); returns that write's error.
  static Async<Error> BlockedWriter(ConnPtr c) {
    return Async<Error>([c] {
      std::string chunk = Pattern(256 * 1024, 1);
      for (;;) {
        IOResult r = c->Write(Bytes(chunk));
        if (!r.err.ok()) return r.err;
      }
    });
  }
  static Async<IOResult> BlockedReader(ConnPtr c) {
    return Async<IOResult>([c] {
      uint8_t buf[64];
      return c->Read(buf);
    });
  }

  Ends e_;
};

TEST_P(ConnContract, BasicIOBothWays) {
  ASSERT_TRUE(WriteString(A(), "hello from a").err.ok());
  EXPECT_EQ(ReadN(B(), 12), "hello from a");
  ASSERT_TRUE(WriteString(B(), "and from b").err.ok());
  EXPECT_EQ(ReadN(A(), 10), "and from b");
  // A zero-length read returns at once and takes nothing.
  IOResult z = A().Read({});
  EXPECT_EQ(z.n, 0u);
  EXPECT_TRUE(z.err.ok()) << z.err.Text();
  EXPECT_FALSE(A().LocalAddr().network.empty());
  EXPECT_FALSE(B().RemoteAddr().network.empty());
}

TEST_P(ConnContract, PingPong) {
  Async<Error> echo([b = e_.b] {
    uint8_t x;
    for (int i = 0; i < 200; ++i) {
      IOResult r = ReadFull(*b, std::span<uint8_t>(&x, 1));
      if (!r.err.ok()) return r.err;
      x = static_cast<uint8_t>(x + 1);
      if (IOResult w = b->Write(std::span<const uint8_t>(&x, 1)); !w.err.ok()) return w.err;
    }
    return Error();
  });
  uint8_t v = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(A().Write(std::span<const uint8_t>(&v, 1)).err.ok());
    uint8_t got = 0;
    ASSERT_TRUE(ReadFull(A(), std::span<uint8_t>(&got, 1)).err.ok());
    ASSERT_EQ(got, static_cast<uint8_t>(v + 1));
    v = static_cast<uint8_t>(got + 1);
  }
  auto err = echo.Wait();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->ok()) << err->Text();
}

// One reader and one writer on each end at the same time, in uneven chunks,
// with more data than any window or buffer holds.
TEST_P(ConnContract, ConcurrentReaderAndWriterLargeTransfer) {
  constexpr size_t kSize = 3 * 1024 * 1024 + 123;
  const std::string ab = Pattern(kSize, 3), ba = Pattern(kSize, 5);
  auto writer = [](ConnPtr c, const std::string* data) {
    return Async<Error>([c, data] {
      size_t off = 0, step = 1;
      while (off < data->size()) {
        size_t n = std::min(data->size() - off, step);
        IOResult r = c->Write(Bytes(std::string_view(*data).substr(off, n)));
        if (!r.err.ok()) return r.err;
        if (r.n != n) return Error::New("short write without an error");
        off += n;
        step = step * 3 % 200003 + 1;
      }
      return Error();
    });
  };
  auto reader = [](ConnPtr c) { return Async<std::string>([c] { return ReadN(*c, kSize); }); };
  auto wa = writer(e_.a, &ab), wb = writer(e_.b, &ba);
  auto ra = reader(e_.a), rb = reader(e_.b);
  auto gotB = rb.Wait(), gotA = ra.Wait();
  auto ea = wa.Wait(), eb = wb.Wait();
  ASSERT_TRUE(gotA && gotB && ea && eb) << "transfer hung";
  EXPECT_TRUE(ea->ok()) << ea->Text();
  EXPECT_TRUE(eb->ok()) << eb->Text();
  EXPECT_TRUE(*gotB == ab) << "a to b: " << gotB->size() << " bytes, content differs";
  EXPECT_TRUE(*gotA == ba) << "b to a: " << gotA->size() << " bytes, content differs";
}

TEST_P(ConnContract, ReadDeadlineInThePastFailsAtOnce) {
  // A type that promises resumable reads must be one whose reads survive.
  if (A().ReadsSurviveTimeouts()) {
    EXPECT_TRUE(K().read_timeout_leaves_usable);
  }
  ASSERT_TRUE(A().SetReadDeadline(Now() - 1s).ok());
  uint8_t buf[16];
  IOResult r = A().Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Text();
  EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
  if (K().read_timeout_leaves_usable) {
    ASSERT_TRUE(A().SetReadDeadline(std::nullopt).ok());
    ASSERT_TRUE(WriteString(B(), "after").err.ok());
    // The read after the time-out gets the same buffer, as resumable reads
    // require; the rest may come in any.
    IOResult first = A().Read(buf);
    ASSERT_TRUE(first.err.ok()) << first.err.Text();
    ASSERT_GT(first.n, 0u);
    std::string got(reinterpret_cast<const char*>(buf), first.n);
    if (got.size() < 5) got += ReadN(A(), 5 - got.size());
    EXPECT_EQ(got, "after");
  }
}

TEST_P(ConnContract, ReadDeadlineInTheFutureEndsTheRead) {
  const TimePoint start = Now();
  ASSERT_TRUE(A().SetReadDeadline(start + 60ms).ok());
  uint8_t buf[16];
  IOResult r = A().Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Text();
  EXPECT_TRUE(r.err.Timeout());
  // Never early; how late depends on the machine's load.
  EXPECT_GE(Now() - start, 55ms);
}

TEST_P(ConnContract, DeadlineMovedIntoThePastWakesBlockedRead) {
  uint8_t buf[64];
  Async<IOResult> reader([c = e_.a, &buf] { return c->Read(buf); });
  LetItBlock();
  EXPECT_FALSE(reader.Done());
  ASSERT_TRUE(A().SetReadDeadline(Now() - 1ms).ok());
  auto r = reader.Wait();
  ASSERT_TRUE(r.has_value()) << "the read was not woken";
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->err.Is(ErrDeadlineExceeded)) << r->err.Text();
  EXPECT_TRUE(r->err.Timeout());
  // Another thread takes the read over: with the deadline gone, the same
  // buffer gets the bytes written after the interrupt.
  if (A().ReadsSurviveTimeouts()) {
    ASSERT_TRUE(A().SetReadDeadline(std::nullopt).ok());
    ASSERT_TRUE(WriteString(B(), "taken over").err.ok());
    IOResult first = A().Read(buf);
    ASSERT_TRUE(first.err.ok()) << first.err.Text();
    ASSERT_GT(first.n, 0u);
    std::string got(reinterpret_cast<const char*>(buf), first.n);
    if (got.size() < 10) got += ReadN(A(), 10 - got.size());
    EXPECT_EQ(got, "taken over");
  }
}

TEST_P(ConnContract, WriteDeadlineInThePast) {
  ASSERT_TRUE(A().SetWriteDeadline(Now() - 1s).ok());
  IOResult w = WriteString(A(), "late");
  if (K().write_deadline_checked_first) {
    EXPECT_LT(w.n, 4u);
    EXPECT_TRUE(w.err.Is(ErrDeadlineExceeded)) << w.err.Text();
    EXPECT_TRUE(w.err.Timeout());
  } else {
    // The deadline bounds only waiting: with room to send, the write goes out.
    EXPECT_TRUE(w.err.ok()) << w.err.Text();
    EXPECT_EQ(ReadN(B(), 4), "late");
  }
}

TEST_P(ConnContract, DeadlineMovedIntoThePastWakesBlockedWrite) {
  auto writer = BlockedWriter(e_.a);
  LetItBlock();
  ASSERT_TRUE(A().SetWriteDeadline(Now() - 1ms).ok());
  auto err = writer.Wait();
  ASSERT_TRUE(err.has_value()) << "the write was not woken";
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded)) << err->Text();
  EXPECT_TRUE(err->Timeout());
}

TEST_P(ConnContract, WriteDeadlineInTheFutureEndsABlockedWrite) {
  const TimePoint start = Now();
  ASSERT_TRUE(A().SetWriteDeadline(start + 60ms).ok());
  auto writer = BlockedWriter(e_.a);
  auto err = writer.Wait();
  ASSERT_TRUE(err.has_value()) << "the write did not end at its deadline";
  EXPECT_TRUE(err->Is(ErrDeadlineExceeded)) << err->Text();
  EXPECT_TRUE(err->Timeout());
  EXPECT_GE(Now() - start, 55ms);
}

TEST_P(ConnContract, TimedOutWriteLeavesWhatTheTypeSays) {
  const std::string chunk = Pattern(256 * 1024, 1);
  // The first write is small enough for every carrier's buffers; once it
  // has returned, the deadline finds the writer under way, in a write or
  // blocked in one, never before its first byte.
  constexpr size_t kFirst = 1000;
  size_t total = 0;
  std::promise<void> first;
  std::future<void> first_done = first.get_future();
  Async<Error> writer([c = e_.a, &chunk, &total, &first] {
    IOResult r = c->Write(Bytes(std::string_view(chunk).substr(0, kFirst)));
    total += r.n;
    first.set_value();
    while (r.err.ok()) {
      r = c->Write(Bytes(chunk));
      total += r.n;
    }
    return r.err;
  });
  const bool started = first_done.wait_for(kHang) == std::future_status::ready;
  if (started) LetItBlock();
  // Set in any case, so that a writer still blocked ends and can be joined.
  ASSERT_TRUE(A().SetWriteDeadline(Now() - 1ms).ok());
  ASSERT_TRUE(started) << "the first write did not return";
  auto err = writer.Wait();
  ASSERT_TRUE(err.has_value()) << "the write was not woken";
  ASSERT_TRUE(err->Is(ErrDeadlineExceeded)) << err->Text();
  ASSERT_TRUE(A().SetWriteDeadline(std::nullopt).ok());
  if (!K().write_timeout_leaves_usable) {
    EXPECT_FALSE(WriteString(A(), "after").err.ok());
    return;
  }
  Async<std::string> reader([b = e_.b, n = total + 5] { return ReadN(*b, n); });
  ASSERT_TRUE(WriteString(A(), "after").err.ok());
  auto got = reader.Wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), total + 5);
  // The first write's bytes, then whole chunks and the last one's counted part.
  auto sent = [&chunk](size_t i) { return i < kFirst ? chunk[i] : chunk[(i - kFirst) % chunk.size()]; };
  size_t bad = total;
  for (size_t i = 0; i < total && bad == total; ++i)
    if ((*got)[i] != sent(i)) bad = i;
  EXPECT_EQ(bad, total) << "the counted bytes differ from what was written";
  EXPECT_EQ(got->substr(total), "after");
}

TEST_P(ConnContract, CloseWakesBlockedWrite) {
  auto writer = BlockedWriter(e_.a);
  LetItBlock();
  Async<Error> closing([a = e_.a] { return a->Close(); });
  auto err = writer.Wait();
  ASSERT_TRUE(err.has_value()) << "the write was not woken by Close";
  EXPECT_TRUE(err->Is(ErrNetClosed)) << err->Text();
  ASSERT_TRUE(closing.Wait().has_value()) << "Close hung";
}

TEST_P(ConnContract, CloseWakesBlockedReadOrLeavesItToThePeer) {
  auto reader = BlockedReader(e_.a);
  LetItBlock();
  Async<Error> closing([a = e_.a] { return a->Close(); });
  if (!K().close_is_half) {
    auto r = reader.Wait();
    ASSERT_TRUE(r.has_value()) << "the read was not woken by Close";
    EXPECT_EQ(r->n, 0u);
    EXPECT_TRUE(r->err.Is(ErrNetClosed)) << r->err.Text();
    ASSERT_TRUE(closing.Wait().has_value());
    return;
  }
  // A half close leaves the reading direction open: the read still gets what
  // the peer sends, then the peer's end.
  auto closed = closing.Wait();
  ASSERT_TRUE(closed.has_value()) << "Close hung";
  EXPECT_TRUE(closed->ok()) << closed->Text();
  EXPECT_FALSE(reader.Done());
  Drained d = Drain(B());
  EXPECT_TRUE(d.err.Is(ErrEOF)) << d.err.Text();
  ASSERT_TRUE(WriteString(B(), "late").err.ok());
  auto r = reader.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->err.ok()) << r->err.Text();
  EXPECT_EQ(r->n, 4u);
  ASSERT_TRUE(B().Close().ok());
  Drained rest = Drain(A());
  EXPECT_TRUE(rest.err.Is(ErrEOF)) << rest.err.Text();
}

TEST_P(ConnContract, UseAfterCloseAndSecondClose) {
  Async<Error> peer([b = e_.b] { return Drain(*b).err; });  // answers a closing handshake
  ASSERT_TRUE(A().Close().ok());
  IOResult w = WriteString(A(), "x");
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.Is(ErrNetClosed)) << w.err.Text();
  if (!K().close_is_half) {
    uint8_t buf[4];
    IOResult r = A().Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.Is(ErrNetClosed)) << r.err.Text();
  }
  Error again = A().Close();
  if (K().second_close_reports_closed)
    EXPECT_TRUE(again.Is(ErrNetClosed)) << again.Text();
  else
    EXPECT_TRUE(again.ok()) << again.Text();
  auto end = peer.Wait();
  ASSERT_TRUE(end.has_value());
  if (K().close_resets)
    EXPECT_FALSE(end->ok() || end->Is(ErrEOF)) << end->Text();
  else
    EXPECT_TRUE(end->Is(ErrEOF)) << end->Text();
}

TEST_P(ConnContract, EOFAfterThePeersCloseComesAfterAllData) {
  const std::string data = Pattern(300 * 1024, 9);
  auto reader = Async<Drained>([b = e_.b] { return Drain(*b); });
  ASSERT_TRUE(WriteString(A(), data).err.ok());
  ASSERT_TRUE(A().Close().ok());
  auto d = reader.Wait();
  ASSERT_TRUE(d.has_value());
  if (K().close_resets) {
    // An abort: the end is an error, never a clean ErrEOF after cut data.
    EXPECT_FALSE(d->err.ok() || d->err.Is(ErrEOF)) << d->err.Text();
    EXPECT_TRUE(data.starts_with(d->data));
    return;
  }
  EXPECT_TRUE(d->err.Is(ErrEOF)) << d->err.Text();
  EXPECT_FALSE(d->eof_with_data);
  EXPECT_TRUE(d->data == data) << d->data.size() << " of " << data.size() << " bytes";
  // The end stays the end.
  uint8_t buf[4];
  EXPECT_TRUE(B().Read(buf).err.Is(ErrEOF));
}

// Input this side never read must not cost the peer what this side wrote
// before closing (a kernel answers such a close with a reset unless the
// input is discarded first).
TEST_P(ConnContract, CloseWithUnreadInputStillDeliversEverything) {
  if (K().close_resets) return;  // an abort drops data by definition
  ASSERT_TRUE(WriteString(B(), "never read by a").err.ok());
  const std::string data = Pattern(1024 * 1024, 11);
  ASSERT_TRUE(WriteString(A(), data.substr(0, 1024)).err.ok());
  ASSERT_EQ(ReadN(B(), 1024), data.substr(0, 1024));  // b's write has returned: its bytes wait in a's input
  auto reader = Async<Drained>([b = e_.b] { return Drain(*b); });
  ASSERT_TRUE(WriteString(A(), std::string_view(data).substr(1024)).err.ok());
  ASSERT_TRUE(A().Close().ok());
  auto d = reader.Wait();
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->err.Is(ErrEOF)) << d->err.Text();
  EXPECT_TRUE(d->data == data.substr(1024)) << d->data.size() << " of " << data.size() - 1024 << " bytes";
}

TEST_P(ConnContract, HalfCloseThroughCloseWriter) {
  auto* cw = dynamic_cast<CloseWriter*>(&A());
  if (!K().close_writer) {
    EXPECT_EQ(cw, nullptr);
    EXPECT_FALSE(CloseWrite(A()).ok());
    return;
  }
  ASSERT_NE(cw, nullptr);
  ASSERT_TRUE(WriteString(A(), "request").err.ok());
  ASSERT_TRUE(cw->CloseWrite().ok());
  Drained d = Drain(B());
  EXPECT_EQ(d.data, "request");
  EXPECT_TRUE(d.err.Is(ErrEOF)) << d.err.Text();
  EXPECT_FALSE(WriteString(A(), "more").err.ok());
  // The other direction is untouched.
  ASSERT_TRUE(WriteString(B(), "answer").err.ok());
  ASSERT_TRUE(CloseWrite(B()).ok());
  Drained back = Drain(A());
  EXPECT_EQ(back.data, "answer");
  EXPECT_TRUE(back.err.Is(ErrEOF)) << back.err.Text();
}

}  // namespace brm::net::conformance
