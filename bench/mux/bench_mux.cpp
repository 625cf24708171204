// Multiplexer throughput: our client and server in one process over loopback
// TCP, beside the Go reference figure of the independent yamux peer run with
// the same parameters; then plain streams, bounded streams and TLS
// connections over bounded streams (1 and 8 at a time) in the same run.
//
//   bench_mux [MiB per stream, default 256] [bytes per Write call, default 65536;
//             a comma-separated list runs each] [compare|modes|ours] [rounds, default 5]
//
// Each row runs our transfer and the peer's `rounds` times, alternating, and
// prints the medians and our figures as ratios of the peer's: throughput, and
// CPU time and context switches (getrusage of each process) per GB moved.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// One measured transfer: total throughput, and CPU time and context
// switches per GB (1e9 bytes) moved, for the whole process.
struct Sample {
  double mbps = 0, cpuPerGB = 0, cswPerGB = 0;
};

struct Usage {
  double cpu = 0;
  double csw = 0;
};

Usage FromRusage(const rusage& u) {
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {sec(u.ru_utime) + sec(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

Usage SelfUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return FromRusage(u);
}

Sample MakeSample(int streams, int64_t bytes, double seconds, Usage used) {
  double gb = static_cast<double>(bytes) * streams / 1e9;
  return {static_cast<double>(bytes) * streams / seconds / 1e6, used.cpu / gb, used.csw / gb};
}

Sample MeasureOurs(int streams, int64_t bytes) {
  Usage before = SelfUsage();
  double secs = RunOurs(streams, bytes);
  Usage after = SelfUsage();
  return MakeSample(streams, bytes, secs, {after.cpu - before.cpu, after.csw - before.csw});
}

// The Go peer's own run of the same transfer, measured from outside: its
// reported throughput and the CPU time and context switches of its process.
std::optional<Sample> MeasureGo(const std::string& bin, int streams, int64_t bytes) {
  mux::testing::PeerProcess p;
  std::string line;
  if (!p.Start(bin,
               {"-bench", "-bytes", std::to_string(bytes), "-streams", std::to_string(streams), "-window",
                std::to_string(kWindow), "-wsize", std::to_string(gWriteSize)},
               &line))
    return std::nullopt;
  rusage u{};
  if (!p.Wait(&u)) return std::nullopt;
  size_t at = line.find("seconds=");
  if (line.rfind("bench ", 0) != 0 || at == std::string::npos) return std::nullopt;
  double secs = std::atof(line.c_str() + at + 8);
  if (secs <= 0) return std::nullopt;
  return MakeSample(streams, bytes, secs, FromRusage(u));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintSample(const char* who, const Sample& s) {
  printf("%s mbps=%.1f cpu_s_per_gb=%.3f ctx_switches_per_gb=%.0f", who, s.mbps, s.cpuPerGB, s.cswPerGB);
}

// `rounds` pairs of our run and the Go peer's, alternating which goes first;
// prints each pair, the medians and our figures as ratios of Go's.
void Compare(const std::string& peer, int streams, int64_t bytes, int rounds) {
  printf("row write=%zu streams=%d\n", gWriteSize, streams);
  std::vector<Sample> ours, go;
  for (int r = 0; r < rounds; ++r) {
    std::optional<Sample> g;
    Sample o;
    if (r % 2 == 0) {
      o = MeasureOurs(streams, bytes);
      if (!peer.empty()) g = MeasureGo(peer, streams, bytes);
    } else {
      if (!peer.empty()) g = MeasureGo(peer, streams, bytes);
      o = MeasureOurs(streams, bytes);
    }
    ours.push_back(o);
    printf("  round %d: ", r + 1);
    PrintSample("ours", o);
    if (g) {
      go.push_back(*g);
      printf(" | ");
      PrintSample("go", *g);
    }
    printf("\n");
    fflush(stdout);
  }
  auto median = [](const std::vector<Sample>& v, double Sample::*f) {
    std::vector<double> x;
    for (const Sample& s : v) x.push_back(s.*f);
    return Median(x);
  };
  Sample mo{median(ours, &Sample::mbps), median(ours, &Sample::cpuPerGB), median(ours, &Sample::cswPerGB)};
  printf("  median: ");
  PrintSample("ours", mo);
  if (go.empty()) {
    printf(" | go: %s\n", peer.empty() ? "skipped (no peer)" : "the peer failed to run");
    fflush(stdout);
    return;
  }
  Sample mg{median(go, &Sample::mbps), median(go, &Sample::cpuPerGB), median(go, &Sample::cswPerGB)};
  printf(" | ");
  PrintSample("go", mg);
  printf("\n  ratio ours/go: throughput=%.2f cpu_per_gb=%.2f ctx_switches_per_gb=%.2f\n", mo.mbps / mg.mbps,
         mo.cpuPerGB / mg.cpuPerGB, mo.cswPerGB / mg.cswPerGB);
  fflush(stdout);
}

std::vector<size_t> ParseSizes(const std::string& arg) {
  std::vector<size_t> out;
  size_t start = 0;
  while (start <= arg.size()) {
    size_t end = arg.find(',', start);
    if (end == std::string::npos) end = arg.size();
    long long v = std::atoll(arg.substr(start, end - start).c_str());
    if (v <= 0) return {};
    out.push_back(static_cast<size_t>(v));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: bench_mux [MiB per stream] [bytes per Write call[,more sizes]] [compare|modes|ours] [rounds]";
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  std::vector<size_t> sizes = ParseSizes(argc > 2 ? argv[2] : "65536");
  // "compare": only our client and server beside the Go peer; "modes": only
  // plain, bounded and TLS, without the reference peer; "ours": only our
  // client and server, one stream then eight (for profiling).
  std::string mode = argc > 3 ? argv[3] : "";
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (mib <= 0 || sizes.empty() || rounds <= 0 ||
      (!mode.empty() && mode != "compare" && mode != "modes" && mode != "ours"))
    Fail(usage);
  int64_t bytes = mib << 20;
  printf("yamux throughput, client to server over loopback TCP, window %u bytes, %lld MiB per stream\n",
         kWindow, static_cast<long long>(mib));
  if (mode == "ours") {
    for (size_t w : sizes) {
      gWriteSize = w;
      for (int streams : {1, 8}) {
        double cpu0 = CPUSeconds();
        double secs = RunOurs(streams, bytes);
        printf("write=%zu ", w);
        Line("ours", streams, bytes, secs);
        printf("ours  streams=%d cpu_seconds=%.2f (user and system, the whole process)\n", streams,
               CPUSeconds() - cpu0);
      }
    }
    return 0;
  }
  if (mode != "modes") {
    std::string why;
    std::string peer = mux::testing::BuildPeer(BRM_SOURCE_DIR "/../shared", BRM_BINARY_DIR "/bin", &why);
    if (peer.empty()) printf("go peer: skipped (%s)\n", why.c_str());
    printf("%d alternating pairs per row; CPU and context switches of the whole process\n", rounds);
    for (size_t w : sizes) {
      gWriteSize = w;
      for (int streams : {1, 8}) Compare(peer, streams, bytes, rounds);
    }
  }
  if (mode == "compare") return 0;
  for (size_t w : sizes) {
    gWriteSize = w;
    printf("write=%zu\n", w);
    for (int streams : {1, 8}) RunModes(streams, bytes);
  }
  return 0;
}
