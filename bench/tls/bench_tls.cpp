// TLS throughput against its anchors, each pair measured side by side in the
// same run and printed with its ratio:
//   - one TLS 1.3 connection over loopback TCP, one way, against one core's
//     AES-256-GCM (OpenSSL's own `openssl speed -evp aes-256-gcm` at 16 KiB)
//     and against plain loopback TCP; both ways at once against plain TCP;
//   - TLS over one bounded multiplexer stream against a bounded stream
//     without TLS, 1 and 8 streams on one session, 16 and 64 KiB writes.
// With several runs the rows alternate run by run and the medians close the
// output.
//
//   bench_tls [MiB per direction, default 512] [MiB per stream, default 128] [runs, default 1]
//             [rows: all (default), oneway, conn, streams (for profiling one part)]
// `rtt` instead measures the p50 of a small request/answer round trip over
// one bounded stream, with and without TLS (latency rather than throughput).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "mux/tls_conn.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tls/tls.h"

namespace {

using namespace brm;
using namespace brm::net;

// Worker threads call this too: exit ends the whole process from whichever thread hits the error,
// so no thread has to hand a failure back to its joiner.
[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "bench_tls: %s\n", what.c_str());
  exit(1);
}

struct Pair {
  ConnPtr client;
  ConnPtr server;
};

// Port 0 lets the system pick a free port, which is then read back from the listener for the dial.
// Accept waits on a helper thread while this thread dials; the listener serves one connection and
// is closed again.
Pair Connect() {
  auto l = ListenTCP("127.0.0.1:0");
  if (!l.ok()) Fail("listen: " + l.err().Text());
  // Placeholder until the helper thread assigns the real result. It is read only after the join,
  // so it needs no lock.
  Result<ConnPtr> accepted = Error::New("not accepted");
  std::thread t([&] { accepted = (*l)->Accept(); });
  auto c = DialTCP(Context::Background(), (*l)->Address().address);
  t.join();
  (*l)->Close();
  if (!c.ok() || !accepted.ok()) Fail("connect failed");
  return {*c, *accepted};
}

// Precondition: write_size must not be 0, or the loop would never advance. The last write is cut
// to what is left. The offset moves by the requested n, so this relies on Write taking the whole
// span or returning an error.
void Send(Conn& c, uint64_t total, size_t write_size) {
  std::vector<uint8_t> buf(write_size, 0x5a);
  for (uint64_t off = 0; off < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - off));
    IOResult r = c.Write(std::span<const uint8_t>(buf.data(), n));
    if (!r.err.ok()) Fail("write: " + r.err.Text());
    off += n;
  }
}

// Stops on the byte count, not on end of stream, so the sender need not close first. That is what
// lets one connection carry both directions in Run.
void Receive(Conn& c, uint64_t total) {
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t got = 0; got < total;) {
    IOResult r = c.Read(buf);
    got += r.n;
    // The bytes of a read are counted before its error is looked at: an end of stream that arrives
    // together with the last bytes is no failure, while one that leaves got below total is.
    if (!r.err.ok() && got < total) Fail("read: " + r.err.Text());
  }
}

// MB/s (10^6 bytes) per direction.
double Run(Conn& a, Conn& b, uint64_t total, bool both_ways) {
  // The clock runs until the receivers have counted everything, not just until the last write
  // returned, so data still sitting in socket buffers is not credited early.
  TimePoint start = Now();
  std::vector<std::thread> ts;
  ts.emplace_back([&] { Send(a, total, 256 * 1024); });
  ts.emplace_back([&] { Receive(b, total); });
  // Each direction has its own sender and receiver thread, so a sender blocked on full buffers
  // never keeps its own side from reading.
  if (both_ways) {
    ts.emplace_back([&] { Send(b, total, 256 * 1024); });
    ts.emplace_back([&] { Receive(a, total); });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Now() - start).count();
  // total is one direction's bytes even when both ran. For 512 MiB in 0.5 s: 536870912 / 1e6 / 0.5
  // is about 1073.7.
  return static_cast<double>(total) / 1e6 / secs;
}

// One core's AES-256-GCM at 16 KiB in MB/s, as `openssl speed` measures it;
// 0 when the command is not there.
double OpenSSLSpeed() {
  FILE* p = popen("openssl speed -evp aes-256-gcm -bytes 16384 -seconds 2 -mr 2>/dev/null", "r");
  // popen starts a shell, so a missing openssl normally does not give null here; it shows up as
  // empty output, and the result then stays 0.
  if (p == nullptr) return 0;
  char line[512];
  double bytes_per_sec = 0;
  while (fgets(line, sizeof line, p) != nullptr) {
    // "+F:<index>:AES-256-GCM:<bytes per second>"
    std::string s(line);
    if (s.rfind("+F:", 0) != 0) continue;
    // The rate is the field after the last colon: "+F:1:AES-256-GCM:5000000000.00" gives 5e9,
    // returned as 5000 MB/s. strtod stops at the newline, and if several such lines come, the last
    // one counts.
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) bytes_per_sec = std::strtod(s.c_str() + colon + 1, nullptr);
  }
  pclose(p);
  return bytes_per_sec / 1e6;
}

// Member order matters: srv is signed by ca in its initializer, so ca must stay declared first.
// The client trusts only this CA's pool, which is why both configurations have to come from the
// same object.
struct Certs {
  testcerts::KeyPair ca = testcerts::MakeCA("bench CA");
  testcerts::KeyPair srv = testcerts::MakeServer(ca);
  TLSConfig Client() const {
    TLSConfig c;
    c.root_cas = ca.Pool();
    c.server_name = "localhost";
    // Set on the client alone, this is enough to pin the version: the handshake fails rather than
    // settle on anything older than TLS 1.3.
    c.min_version = TLS1_3_VERSION;
    return c;
  }
  TLSConfig Server() const {
    TLSConfig s;
    s.certificates = {srv.certificate};
    return s;
  }
};

std::pair<std::shared_ptr<TLSConn>, std::shared_ptr<TLSConn>> TLSPair(const Certs& certs) {
  Pair raw = Connect();
  auto c = TLSConn::Client(raw.client, certs.Client());
  auto s = TLSConn::Server(raw.server, certs.Server());
  Error serr;
  // Each side's handshake waits for messages from the other, so the two must run at the same time;
  // one after the other on a single thread would hang. Finishing them here also keeps them out of
  // the time Run measures.
  std::thread t([&] { serr = s->Handshake(); });
  Error cerr = c->Handshake();
  t.join();
  if (!cerr.ok() || !serr.ok()) Fail("handshake: " + cerr.Text() + " " + serr.Text());
  return {c, s};
}

// Our client and server sessions over one loopback TCP connection.
std::pair<mux::SessionPtr, mux::SessionPtr> Sessions() {
  Pair raw = Connect();
  auto config = mux::DefaultConfig();
  // 1 MiB per stream. Both sessions get the same config object, so the limit is equal at both
  // ends.
  config->MaxStreamWindowSize = 1 << 20;
  config->LogOutput = mux::DiscardLogOutput();
  auto client = mux::Client(raw.client, config);
  auto server = mux::Server(raw.server, config);
  if (!client.ok() || !server.ok()) Fail("session start failed");
  return {*client, *server};
}

// MB/s over all of `streams` bounded streams of one session, `bytes` each
// from client to server; with `certs`, TLS over each stream (the handshakes
// before the clock starts).
double RunStreams(int streams, uint64_t bytes, size_t write_size, const Certs* certs) {
  auto sessions = Sessions();
  auto client = sessions.first;
  auto server = sessions.second;
  // Sized up front so that no vector grows while threads use it: the acceptor fills only readers,
  // this thread only writers.
  std::vector<ConnPtr> readers(streams), writers(streams);
  // Has to run beside the opening loop below, because with TLS the client's handshake on a stream
  // cannot finish until the server side answers it. Which slot a stream lands in does not affect
  // the figure, since all carry the same number of bytes.
  std::thread acceptor([&] {
    for (int i = 0; i < streams; ++i) {
      auto s = server->AcceptStreamContext(Context::Background());
      if (!s.ok()) Fail("accept: " + s.err().Text());
      if (certs == nullptr) {
        readers[i] = (*s)->ContextConn(Context::Background());
        continue;
      }
      auto t = (*s)->TLSServer(Context::Background(), certs->Server());
      if (Error e = t->Handshake(); !e.ok()) Fail("server handshake: " + e.Text());
      readers[i] = t;
    }
  });
  for (int i = 0; i < streams; ++i) {
    auto s = client->OpenStreamContext(Context::Background());
    if (!s.ok()) Fail("open: " + s.err().Text());
    if (certs == nullptr) {
      writers[i] = (*s)->ContextConn(Context::Background());
      continue;
    }
    auto t = (*s)->TLSClient(Context::Background(), certs->Client());
    if (Error e = t->Handshake(); !e.ok()) Fail("client handshake: " + e.Text());
    writers[i] = t;
  }
  // After this join the readers are all set and visible to this thread, and every handshake is
  // done, so the clock can start.
  acceptor.join();
  TimePoint start = Now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) {
    // i is captured by value because the loop variable moves on while the threads run; the rest is
    // captured by reference and outlives them thanks to the joins.
    ts.emplace_back([&, i] { Receive(*readers[i], bytes); });
    ts.emplace_back([&, i] {
      Send(*writers[i], bytes, write_size);
      writers[i]->Close();
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Now() - start).count();
  for (auto& r : readers) r->Close();
  client->Close();
  server->Close();
  // Summed over the streams: 8 streams of 128 MiB in 2 s give 1073741824 / 1e6 / 2, about 536.9.
  return static_cast<double>(bytes) * streams / 1e6 / secs;
}

// p50 of a small request/answer round trip (microseconds) over one bounded
// stream, with or without TLS.
double RoundTrip(int rounds, size_t size, const Certs* certs) {
  auto sessions = Sessions();
  ConnPtr srv, cli;
  std::thread acceptor([&] {
    auto s = sessions.second->AcceptStreamContext(Context::Background());
    if (!s.ok()) Fail("accept");
    if (certs == nullptr) {
      srv = (*s)->ContextConn(Context::Background());
      return;
    }
    auto t = (*s)->TLSServer(Context::Background(), certs->Server());
    if (Error e = t->Handshake(); !e.ok()) Fail("hs");
    srv = t;
  });
  auto s = sessions.first->OpenStreamContext(Context::Background());
  if (certs == nullptr) {
    cli = (*s)->ContextConn(Context::Background());
  } else {
    auto t = (*s)->TLSClient(Context::Background(), certs->Client());
    if (Error e = t->Handshake(); !e.ok()) Fail("hs");
    cli = t;
  }
  // srv is assigned on the acceptor thread, so the echo thread may start only after this join.
  acceptor.join();
  std::thread echo([&] {
    std::vector<uint8_t> b(size);
    for (int i = 0; i < rounds; ++i) {
      size_t got = 0;
      // A read may return only part of a message, so both ends collect exactly size bytes before
      // going on. The echo side answers exactly as many messages as the client sends, which is why
      // its thread ends by itself.
      while (got < size) {
        auto r = srv->Read(std::span<uint8_t>(b.data() + got, size - got));
        if (!r.err.ok()) Fail("echo read");
        got += r.n;
      }
      if (!srv->Write(b).err.ok()) Fail("echo write");
    }
  });
  std::vector<double> us;
  std::vector<uint8_t> b(size, 1);
  for (int i = 0; i < rounds; ++i) {
    TimePoint t0 = Now();
    if (!cli->Write(b).err.ok()) Fail("write");
    size_t got = 0;
    while (got < size) {
      auto r = cli->Read(std::span<uint8_t>(b.data() + got, size - got));
      if (!r.err.ok()) Fail("read");
      got += r.n;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Now() - t0).count());
  }
  echo.join();
  sessions.first->Close();
  sessions.second->Close();
  std::sort(us.begin(), us.end());
  // Takes the upper middle without averaging: with 3000 rounds, index 1500 of the sorted times.
  // rounds must be at least 1.
  return us[us.size() / 2];
}

// Works on its own copy, so the caller's run order is kept. An even count averages the middle two:
// 0.8 and 1.0 give 0.9. The list must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  uint64_t stream_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  std::string rows = argc > 4 ? argv[4] : "all";
  // Text that is not a number parses as 0, so this check refuses it along with a real 0 before
  // anything is measured.
  if (mib == 0 || stream_mib == 0 || runs <= 0 ||
      (rows != "all" && rows != "rtt" && rows != "oneway" && rows != "conn" && rows != "streams"))
    Fail("usage: bench_tls [MiB per direction] [MiB per stream] [runs] [all|oneway|conn|streams|rtt]");
  if (rows == "rtt") {
    Certs certs;
    std::vector<double> rtt;
    for (int run = 0; run < runs; ++run) {
      double p = RoundTrip(3000, 400, nullptr), t = RoundTrip(3000, 400, &certs);
      printf("400 B round trip p50 us: bounded %6.1f   TLS over bounded %6.1f   TLS/bounded %.2f\n", p, t,
             t / p);
      // The ratio is kept per run, so the closing figure is the median of ratios, not a ratio of
      // medians.
      rtt.push_back(t / p);
    }
    if (runs > 1) printf("-- median of %d runs: round trip TLS/bounded %.2f\n", runs, Median(rtt));
    return 0;
  }
  const bool conn_rows = rows != "streams", stream_rows = rows == "all" || rows == "streams";
  const uint64_t total = mib << 20;
  const uint64_t per_stream = stream_mib << 20;
  Certs certs;

  // Row name -> the ratio of each run.
  std::map<std::string, std::vector<double>> ratios;
  std::vector<std::string> order;
  // order remembers rows as they first appear, because the map iterates by key. The count check
  // must come before ratios[row], which inserts the key.
  auto note = [&](const std::string& row, double ratio) {
    if (!ratios.count(row)) order.push_back(row);
    ratios[row].push_back(ratio);
  };

  printf("one connection over 127.0.0.1: %llu MiB per direction, 256 KiB writes, MB/s per direction\n",
         static_cast<unsigned long long>(mib));
  printf("bounded streams of one session: %llu MiB per stream, MB/s over all streams\n",
         static_cast<unsigned long long>(stream_mib));
  for (int run = 1; run <= runs; ++run) {
    printf("-- run %d\n", run);
    // Measured anew in each run, so the AES ratio compares two figures taken close together.
    double aes = rows == "all" ? OpenSSLSpeed() : 0;
    for (bool both : {false, true}) {
      // Leaving the loop is enough for "oneway", since the one-way pass comes first.
      if (!conn_rows || (both && rows == "oneway")) break;
      Pair plain = Connect();
      double p = Run(*plain.client, *plain.server, total, both);
      plain.client->Close();
      plain.server->Close();
      auto [c, s] = TLSPair(certs);
      double t = Run(*c, *s, total, both);
      c->Close();
      s->Close();
      const char* dir = both ? "both ways" : "one way";
      printf("%-10s plain TCP %8.1f   TLS 1.3 %8.1f   TLS/TCP %.2f\n", dir, p, t, t / p);
      note(std::string("TLS/TCP ") + dir, t / p);
      if (!both) {
        // Also guards the division: 0 means there was no figure. A run without one adds nothing to
        // the AES row, so its median covers only the runs that had it.
        if (aes > 0) {
          printf("%-10s openssl speed aes-256-gcm 16 KiB %8.1f   TLS/AES %.2f\n", dir, aes, t / aes);
          note("TLS one way/AES-256-GCM one core", t / aes);
        } else if (rows == "all") {
          printf("openssl speed: not available, no AES ratio\n");
        }
      }
    }
    for (size_t write_size : {16384u, 65536u}) {
      if (!stream_rows) break;
      for (int streams : {1, 8}) {
        double b = RunStreams(streams, per_stream, write_size, nullptr);
        double t = RunStreams(streams, per_stream, write_size, &certs);
        char row[96];
        // The text doubles as the key that groups runs, so it must come out the same each time: 8
        // streams at 16384 bytes give "TLS/bounded streams=8 write=16K".
        snprintf(row, sizeof row, "TLS/bounded streams=%d write=%zuK", streams, write_size / 1024);
        printf("streams=%d write=%3zu KiB  bounded %8.1f   TLS over bounded %8.1f   %s %.2f\n", streams,
               write_size / 1024, b, t, "TLS/bounded", t / b);
        note(row, t / b);
      }
    }
    fflush(stdout);
  }
  if (runs > 1) {
    printf("-- medians of %d runs\n", runs);
    for (const auto& row : order) printf("%-40s %.2f\n", row.c_str(), Median(ratios[row]));
  }
  return 0;
}
