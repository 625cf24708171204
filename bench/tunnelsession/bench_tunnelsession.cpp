// Figures of the broker session and the "session" pool against a
// development broker this program starts itself:
//   - the time from NewSession to the first ready substream (dial, hello,
//     hello_ack, multiplexer, class preface), and to the first inner TLS
//     connection on it;
//   - requests per second and latency of "/api/health" over pooled leases
//     (pool of 6) at a few concurrency levels.
//
// Usage: bench_tunnelsession [milliseconds per level, default 2000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/tunnelsession/devstack_device.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session_opener.h"
#include "tunnelsession/tls.h"

using namespace brm;
using namespace brm::tunnelsession;

namespace {

// Keeps the fraction, so a call of 250 microseconds comes out as 0.25.
double Ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value because it sorts its own copy; the caller's samples keep their order.
// No samples give 0, so a level without a single answer still prints a row.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, cut to a whole number: 20 samples at 0.5 give index 10, the
  // 11th smallest, and 150 at 0.99 give index 148. The cap matters for p = 1, which would
  // otherwise point one past the end.
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

int StartupFigures(const testing::DevstackDevice& dev) {
  constexpr int kRounds = 20;
  std::vector<double> substream, tls;
  for (int r = 0; r < kRounds; ++r) {
    // A new session in each round makes every sample pay for the dial and the hello exchange
    // again. Both figures count from t0, so the TLS figure includes the substream time.
    auto t0 = Now();
    auto s = NewSession(dev.Config());
    auto st = SessionOpener(s).Open(Context::Background());
    auto t1 = Now();
    if (!st.ok()) {
      std::fprintf(stderr, "substream: %s\n", st.err().Text().c_str());
      return 1;
    }
    auto conn = net::TLSConn::Client(*st, dev.tls().installation);
    if (Error err = conn->Handshake(); !err.ok()) {
      std::fprintf(stderr, "inner TLS: %s\n", err.Text().c_str());
      return 1;
    }
    auto t2 = Now();
    // Closing comes after t2 was taken, so teardown is in neither figure.
    conn->Close();
    s->Close();
    // Any failure returns before this point, so both vectors hold kRounds samples when the min and
    // max below are dereferenced.
    substream.push_back(Ms(t1 - t0));
    tls.push_back(Ms(t2 - t0));
  }
  std::printf("NewSession -> first ready substream: median %.2f ms, min %.2f ms, max %.2f ms (%d rounds)\n",
              Percentile(substream, 0.5), *std::min_element(substream.begin(), substream.end()),
              *std::max_element(substream.begin(), substream.end()), kRounds);
  std::printf("NewSession -> first inner TLS connection: median %.2f ms, min %.2f ms\n", Percentile(tls, 0.5),
              *std::min_element(tls.begin(), tls.end()));
  return 0;
}

int PoolFigures(const testing::DevstackDevice& dev, Duration perLevel) {
  auto s = NewSession(dev.Config());
  PoolConfig cfg = DefaultPoolConfig();
  cfg.SessionSize = 6;
  cfg.AcquireTimeout = 10s;
  auto pool = NewSessionPool(NewSessionOpener(s), WSSConnIDFunc([s] { return s->WSSConnID(); }), cfg,
                             ClonePoolTLSConfig(dev.tls().installation));
  std::printf("%-12s %12s %12s %12s %10s\n", "concurrency", "requests/s", "median ms", "p99 ms", "errors");
  // With 16 workers on 6 connections some have to wait for a lease. That wait counts as latency,
  // because t0 is taken before Acquire.
  for (int c : {1, 2, 6, 16}) {
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    // One vector per worker lets the threads append without a lock; they are merged only after the
    // join.
    std::vector<std::vector<double>> lat(static_cast<size_t>(c));
    std::vector<std::thread> workers;
    // Warm: every level starts with the pool's connections open.
    auto start = Now();
    for (int w = 0; w < c; ++w) {
      workers.emplace_back([&, w] {
        while (!stop) {
          auto t0 = Now();
          auto lease = pool->Acquire(Context::Background());
          if (!lease.ok()) {
            errors++;
            continue;
          }
          auto res = dev.Health(*lease->Conn());
          // An answer that announces the close of its connection counts as unclean too, since no
          // further request can follow on it.
          bool clean = res.err.ok() && res.response.status_code == 200 && !res.response.close;
          lease->Release(clean, clean ? "" : "error");
          if (!clean) errors++;
          // Unclean requests are timed as well as counted as errors; a failed Acquire is only
          // counted.
          lat[static_cast<size_t>(w)].push_back(Ms(Now() - t0));
        }
      });
    }
    std::this_thread::sleep_for(perLevel);
    stop = true;
    for (auto& t : workers) t.join();
    // Taken after the join, so requests still running when stop was set are covered by both the
    // count and the time.
    auto elapsed = Now() - start;
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::printf("%-12d %12.0f %12.3f %12.3f %10d\n", c,
                static_cast<double>(all.size()) / std::chrono::duration<double>(elapsed).count(),
                Percentile(all, 0.5), Percentile(all, 0.99), errors.load());
  }
  pool->Close();
  s->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Duration perLevel = 2s;
  // Text that is not a number reads as 0 and is raised to the 100 ms minimum.
  if (argc > 1) perLevel = std::chrono::milliseconds(std::max(100, std::atoi(argv[1])));
  if (!std::filesystem::exists(testing::kDevstackBinary)) {
    std::fprintf(stderr, "%s is missing: build the brm-devstack target\n", testing::kDevstackBinary.c_str());
    return 1;
  }
  testing::DevstackProcess ds;
  if (!ds.Start()) {
    std::fprintf(stderr, "devstack: %s\n", ds.StartError().c_str());
    return 1;
  }
  // Declared after ds, so it is destroyed first, while the broker process object still exists.
  testing::DevstackDevice dev;
  if (Error err = dev.Enroll(ds, "bench"); !err.ok()) {
    std::fprintf(stderr, "enroll: %s\n", err.Text().c_str());
    return 1;
  }
  if (int rc = StartupFigures(dev)) return rc;
  return PoolFigures(dev, perLevel);
}
