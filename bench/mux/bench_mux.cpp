// Multiplexer throughput: our client and server in one process over loopback
// TCP, beside the Go reference figure of the independent yamux peer run with
// the same parameters; then plain streams, bounded streams and TLS
// connections over bounded streams (1 and 8 at a time) in the same run.
//
//   bench_mux [MiB per stream, default 256] [bytes per Write call, default 65536] [modes|ours]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "mux/tls_conn.h"
#include "net/socket.h"
#include "tests/mux/peer.h"
#include "tests/net/testcerts.h"

namespace {

using namespace brm;

constexpr uint32_t kWindow = 1 << 20;
size_t gWriteSize = 65536;

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "bench_mux: %s\n", what.c_str());
  exit(1);
}

void Line(const char* who, int streams, int64_t bytes, double seconds) {
  printf("%-5s streams=%d bytes=%lld seconds=%.3f mbps=%.1f\n", who, streams, static_cast<long long>(bytes),
         seconds, static_cast<double>(bytes) * streams / seconds / 1e6);
  fflush(stdout);
}

// User and system time of this process so far.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Our client and server sessions over one loopback TCP connection.
std::pair<mux::SessionPtr, mux::SessionPtr> Sessions() {
  auto l = net::ListenTCP("127.0.0.1:0");
  if (!l.ok()) Fail("listen: " + l.err().Text());
  Result<net::ConnPtr> accepted = Error::New("not accepted");
  std::thread t([&] { accepted = (*l)->Accept(); });
  auto dialed = net::DialTCP(Context::Background(), (*l)->Address().address);
  t.join();
  (*l)->Close();
  if (!dialed.ok() || !accepted.ok()) Fail("connect failed");
  auto config = mux::DefaultConfig();
  config->MaxStreamWindowSize = kWindow;
  config->LogOutput = mux::DiscardLogOutput();
  auto client = mux::Client(*dialed, config);
  auto server = mux::Server(*accepted, config);
  if (!client.ok() || !server.ok()) Fail("session start failed");
  return {*client, *server};
}

// Sends `bytes` on each of `streams` parallel streams from client to server;
// returns the seconds until the server has read everything.
double RunOurs(int streams, int64_t bytes) {
  // Named copies, not a structured binding: clang 14 does not let the
  // lambdas below capture a binding.
  auto pair = Sessions();
  auto client = pair.first;
  auto server = pair.second;
  auto start = Now();
  std::vector<std::thread> readers;
  std::thread acceptor([&] {
    for (int i = 0; i < streams; ++i) {
      auto s = server->AcceptStream();
      if (!s.ok()) Fail("accept: " + s.err().Text());
      readers.emplace_back([s = *s, bytes] {
        std::vector<uint8_t> buf(1 << 16);
        int64_t got = 0;
        for (;;) {
          auto r = s->Read(buf);
          got += static_cast<int64_t>(r.n);
          if (!r.err.ok()) break;
        }
        if (got != bytes) Fail("short transfer");
        s->Close();
      });
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < streams; ++i) {
    writers.emplace_back([&] {
      auto s = client->OpenStream();
      if (!s.ok()) Fail("open: " + s.err().Text());
      std::vector<uint8_t> chunk(gWriteSize, 0x5a);
      for (int64_t left = bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        auto w = (*s)->Write(std::span<const uint8_t>(chunk.data(), n));
        if (!w.err.ok()) Fail("write: " + w.err.Text());
        left -= static_cast<int64_t>(n);
      }
      (*s)->Close();
    });
  }
  for (auto& w : writers) w.join();
  acceptor.join();
  for (auto& r : readers) r.join();
  double seconds = std::chrono::duration<double>(Now() - start).count();
  client->Close();
  server->Close();
  return seconds;
}

// Sends `bytes` over each of `streams` connections built by `wrap` on each
// side of one stream apiece, all on one session; returns the seconds until
// every reader has everything.
template <class Wrap>
double RunEach(int streams, int64_t bytes, bool bounded, Wrap wrap) {
  auto [client, server] = Sessions();
  std::vector<std::shared_ptr<net::Conn>> readers(streams), writers(streams);
  std::thread acceptor([&, server = server] {
    for (int i = 0; i < streams; ++i) {
      auto s = bounded ? server->AcceptStreamContext(Context::Background()) : server->AcceptStream();
      if (!s.ok()) Fail("accept: " + s.err().Text());
      readers[i] = wrap(*s, false);
    }
  });
  for (int i = 0; i < streams; ++i) {
    auto s = bounded ? client->OpenStreamContext(Context::Background()) : client->OpenStream();
    if (!s.ok()) Fail("open: " + s.err().Text());
    writers[i] = wrap(*s, true);
  }
  acceptor.join();
  auto start = Now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, reader = readers[i]] {
      std::vector<uint8_t> buf(1 << 16);
      int64_t got = 0;
      for (;;) {
        auto n = reader->Read(buf);
        got += static_cast<int64_t>(n.n);
        if (!n.err.ok()) break;
      }
      if (got != bytes) Fail("short transfer");
    });
    threads.emplace_back([&, writer = writers[i]] {
      std::vector<uint8_t> chunk(gWriteSize, 0x5a);
      for (int64_t left = bytes; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        auto w = writer->Write(std::span<const uint8_t>(chunk.data(), n));
        if (!w.err.ok()) Fail("write: " + w.err.Text());
        left -= static_cast<int64_t>(n);
      }
      writer->Close();
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Now() - start).count();
  client->Close();
  server->Close();
  return seconds;
}

// Plain streams, bounded streams (ReadContext and WriteContext) and TLS over
// bounded streams, each on a session of its own in the same run.
void RunModes(int streams, int64_t bytes) {
  printf("%d stream(s), %lld MiB each: plain, bounded, TLS over bounded\n", streams,
         static_cast<long long>(bytes >> 20));
  Line("plain", streams, bytes, RunEach(streams, bytes, false, [](mux::StreamPtr s, bool) {
         return std::static_pointer_cast<net::Conn>(s);
       }));
  Line("bound", streams, bytes, RunEach(streams, bytes, true, [](mux::StreamPtr s, bool) {
         return std::static_pointer_cast<net::Conn>(s->ContextConn(Context::Background()));
       }));
  auto ca = testcerts::MakeCA("bench CA");
  auto srv = testcerts::MakeServer(ca);
  net::TLSConfig ccfg, scfg;
  ccfg.root_cas = ca.Pool();
  ccfg.server_name = "localhost";
  scfg.certificates = {srv.certificate};
  Line("tls", streams, bytes, RunEach(streams, bytes, true, [&](mux::StreamPtr s, bool client) {
         // Both handshakes run inside the first write and read.
         auto c =
             client ? s->TLSClient(Context::Background(), ccfg) : s->TLSServer(Context::Background(), scfg);
         return std::static_pointer_cast<net::Conn>(c);
       }));
}

void RunGo(const std::string& bin, int streams, int64_t bytes) {
  mux::testing::PeerProcess p;
  std::string line;
  if (!p.Start(bin,
               {"-bench", "-bytes", std::to_string(bytes), "-streams", std::to_string(streams), "-window",
                std::to_string(kWindow)},
               &line)) {
    printf("go   streams=%d: the peer failed to run\n", streams);
    return;
  }
  printf("go   %s\n", line.rfind("bench ", 0) == 0 ? line.substr(6).c_str() : line.c_str());
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  if (argc > 2) gWriteSize = static_cast<size_t>(std::atoll(argv[2]));
  // "modes": only plain, bounded and TLS, without the reference peer;
  // "ours": only our client and server, one stream then eight (for profiling).
  bool modesOnly = argc > 3 && std::string(argv[3]) == "modes";
  bool oursOnly = argc > 3 && std::string(argv[3]) == "ours";
  if (mib <= 0 || gWriteSize == 0)
    Fail("usage: bench_mux [MiB per stream] [bytes per Write call] [modes|ours]");
  int64_t bytes = mib << 20;
  printf("yamux throughput, client to server over loopback TCP, window %u bytes, %lld MiB per stream\n",
         kWindow, static_cast<long long>(mib));
  std::string why, peer;
  if (!modesOnly && !oursOnly)
    peer = mux::testing::BuildPeer(BRM_SOURCE_DIR "/../shared", BRM_BINARY_DIR "/bin", &why);
  for (int streams : {1, 8}) {
    if (modesOnly) break;
    double cpu0 = CPUSeconds();
    double secs = RunOurs(streams, bytes);
    Line("ours", streams, bytes, secs);
    printf("ours  streams=%d cpu_seconds=%.2f (user and system, the whole process)\n", streams,
           CPUSeconds() - cpu0);
    if (oursOnly) continue;
    if (peer.empty())
      printf("go   streams=%d: skipped (%s)\n", streams, why.c_str());
    else
      RunGo(peer, streams, bytes);
  }
  if (oursOnly) return 0;
  for (int streams : {1, 8}) RunModes(streams, bytes);
  return 0;
}
