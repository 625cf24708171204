// Throughput of one TLS 1.3 connection over loopback TCP beside plain
// loopback TCP, one way and both ways at once.
//
//   bench_tls [MiB per direction, default 512]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/socket.h"
#include "tests/net/testcerts.h"
#include "tls/tls.h"

namespace {

using namespace brm;
using namespace brm::net;

struct Pair {
  ConnPtr client;
  ConnPtr server;
};

Pair Connect() {
  auto l = ListenTCP("127.0.0.1:0");
  if (!l.ok()) {
    fprintf(stderr, "listen: %s\n", l.err().Text().c_str());
    exit(1);
  }
  Result<ConnPtr> accepted = Error::New("not accepted");
  std::thread t([&] { accepted = (*l)->Accept(); });
  auto c = DialTCP(Context::Background(), (*l)->Address().address);
  t.join();
  (*l)->Close();
  if (!c.ok() || !accepted.ok()) {
    fprintf(stderr, "connect failed\n");
    exit(1);
  }
  return {*c, *accepted};
}

void Send(Conn& c, uint64_t total) {
  std::vector<uint8_t> buf(256 * 1024, 0x5a);
  for (uint64_t off = 0; off < total;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - off));
    IOResult r = c.Write(std::span<const uint8_t>(buf.data(), n));
    if (!r.err.ok()) {
      fprintf(stderr, "write: %s\n", r.err.Text().c_str());
      exit(1);
    }
    off += n;
  }
}

void Receive(Conn& c, uint64_t total) {
  std::vector<uint8_t> buf(256 * 1024);
  for (uint64_t got = 0; got < total;) {
    IOResult r = c.Read(buf);
    got += r.n;
    if (!r.err.ok() && got < total) {
      fprintf(stderr, "read: %s\n", r.err.Text().c_str());
      exit(1);
    }
  }
}

// MB/s (10^6 bytes) per direction.
double Run(Conn& a, Conn& b, uint64_t total, bool both_ways) {
  TimePoint start = Now();
  std::vector<std::thread> ts;
  ts.emplace_back([&] { Send(a, total); });
  ts.emplace_back([&] { Receive(b, total); });
  if (both_ways) {
    ts.emplace_back([&] { Send(b, total); });
    ts.emplace_back([&] { Receive(a, total); });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Now() - start).count();
  return static_cast<double>(total) / 1e6 / secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  if (mib == 0) mib = 512;
  const uint64_t total = mib << 20;

  auto ca = testcerts::MakeCA("bench CA");
  auto srv = testcerts::MakeServer(ca);

  auto tls_pair = [&] {
    Pair raw = Connect();
    TLSConfig ccfg;
    ccfg.root_cas = ca.Pool();
    ccfg.server_name = "localhost";
    ccfg.min_version = TLS1_3_VERSION;
    TLSConfig scfg;
    scfg.certificates = {srv.certificate};
    auto c = TLSConn::Client(raw.client, ccfg);
    auto s = TLSConn::Server(raw.server, scfg);
    Error serr;
    std::thread t([&] { serr = s->Handshake(); });
    Error cerr = c->Handshake();
    t.join();
    if (!cerr.ok() || !serr.ok()) {
      fprintf(stderr, "handshake: %s %s\n", cerr.Text().c_str(), serr.Text().c_str());
      exit(1);
    }
    return std::pair<std::shared_ptr<TLSConn>, std::shared_ptr<TLSConn>>(c, s);
  };

  printf("%llu MiB per direction, one connection over 127.0.0.1, MB/s per direction\n",
         static_cast<unsigned long long>(mib));
  for (bool both : {false, true}) {
    Pair plain = Connect();
    double p = Run(*plain.client, *plain.server, total, both);
    plain.client->Close();
    plain.server->Close();
    auto [c, s] = tls_pair();
    double t = Run(*c, *s, total, both);
    c->Close();
    s->Close();
    printf("%-10s plain TCP %9.1f MB/s   TLS 1.3 %9.1f MB/s   (%.0f%%)\n", both ? "both ways" : "one way", p,
           t, 100.0 * t / p);
  }
  return 0;
}
