// Many pooled leases of "session" substreams against the development broker
// while it drops the WebSocket connections now and then: every request
// either succeeds or fails with an error text, none outlives its bound, and
// nothing (file descriptors, tasks) is left behind once pool and session are
// closed.
//
// BRM_SOAK_REQUESTS overrides the number of requests (10000).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "tests/tunnelsession/devstack_device.h"
#include "tests/tunnelsession/session_access.h"
#include "tunnelsession/pool.h"
#include "tunnelsession/session_opener.h"
#include "tunnelsession/tls.h"

namespace brm::tunnelsession {
namespace {

using testing::DevstackDevice;
using testing::DevstackProcess;

int OpenFDs() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::string FDList() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {0};
      std::string p = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
      out += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    ::closedir(d);
  }
  return out;
}

// Waits up to `settle` for the counts to come back down to the baseline.
bool Settled(int fds, int64_t tasks, Duration settle, int* fdsNow, int64_t* tasksNow) {
  Deadline end = Now() + settle;
  for (;;) {
    *fdsNow = OpenFDs();
    *tasksNow = LiveTasks();
    if (*fdsNow <= fds && *tasksNow <= tasks) return true;
    if (Now() >= *end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

int Requests() {
  if (const char* v = std::getenv("BRM_SOAK_REQUESTS")) {
    int n = std::atoi(v);
    if (n > 0) return n;
  }
  return 10000;
}

TEST(TunnelSessionSoak, PooledLeasesSurviveDroppedConnections) {
  ASSERT_TRUE(std::filesystem::exists(testing::kDevstackBinary))
      << testing::kDevstackBinary << " is missing: build the brm-devstack target";
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start()) << ds.StartError();
  DevstackDevice dev;
  Error enrolled = dev.Enroll(ds, "soak");
  ASSERT_TRUE(enrolled.ok()) << enrolled.Text();

  // Process-wide machinery (the I/O engine with its event and timer
  // descriptors, worker threads) starts with the first connection and
  // stays; the baseline is taken after one short session has come and gone.
  {
    auto s = NewSession(dev.Config());
    auto st = SessionTestAccess::OpenSubstream(*s, Context::Background(), kSessionClass);
    ASSERT_TRUE(st.ok()) << st.err().Text();
    auto tls = net::TLSConn::Client(*st, dev.tls().installation);
    ASSERT_TRUE(tls->Handshake().ok());
    ASSERT_EQ(dev.Health(*tls).response.status_code, 200);
    tls->Close();
    s->Close();
  }
  int warmFDs = 0;
  int64_t warmTasks = 0;
  Settled(0, 0, 1s, &warmFDs, &warmTasks);
  const std::string fdsBeforeList = FDList();
  const int fdsBefore = OpenFDs();
  const int64_t tasksBefore = LiveTasks();
  const int total = Requests();
  constexpr int kWorkers = 12;  // twice the pool: callers also queue
  constexpr int kDrops = 4;
  // Acquire (waits across a redial) plus one exchange.
  constexpr Duration kAcquireBound = 8s;
  constexpr Duration kExchangeBound = 5s;
  constexpr Duration kRequestBound = kAcquireBound + kExchangeBound + 2s;

  auto start = Now();
  {
    SessionConfig scfg = dev.Config();
    scfg.OpenSubstreamTimeout = 5s;
    auto s = NewSession(scfg);
    PoolConfig pcfg = DefaultPoolConfig();
    pcfg.SessionSize = 6;
    pcfg.AcquireTimeout = 6s;
    auto pool = NewSessionPool(NewSessionOpener(s), WSSConnIDFunc([s] { return s->WSSConnID(); }), pcfg,
                               ClonePoolTLSConfig(dev.tls().installation));

    std::atomic<int> next{0}, done{0}, ok{0};
    std::atomic<int64_t> slowestNs{0};
    std::mutex mu;
    std::map<std::string, int> failures;  // error text -> count
    std::vector<int64_t> latencies(static_cast<size_t>(total));

    auto worker = [&] {
      for (;;) {
        int i = next++;
        if (i >= total) return;
        auto t0 = Now();
        std::string failure;
        auto [ctx, cancel] = WithTimeout(Context::Background(), kAcquireBound);
        auto lease = pool->Acquire(ctx);
        cancel();
        if (!lease.ok()) {
          failure = "acquire: " + lease.err().Text();
        } else {
          net::ConnPtr c = lease->Conn();
          c->SetDeadline(Now() + kExchangeBound);
          auto res = dev.Health(*c);
          c->SetDeadline(std::nullopt);
          bool clean = res.err.ok() && res.response.status_code == 200 && !res.response.close;
          if (!res.err.ok()) {
            failure = "exchange: " + res.err.Text();
          } else if (res.response.status_code != 200) {
            failure = "status " + std::to_string(res.response.status_code);
          }
          lease->Release(clean, clean ? "" : "error");
        }
        int64_t ns = (Now() - t0).count();
        latencies[static_cast<size_t>(i)] = ns;
        int64_t prev = slowestNs.load();
        while (ns > prev && !slowestNs.compare_exchange_weak(prev, ns)) {
        }
        if (failure.empty()) {
          ok++;
        } else {
          std::lock_guard lock(mu);
          failures[failure]++;
        }
        done++;
      }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker);

    // Drops spread over the run, each after a share of the requests.
    int drops = 0;
    for (int d = 1; d <= kDrops; ++d) {
      while (done < total * d / (kDrops + 1) && done < total) std::this_thread::sleep_for(1ms);
      if (done >= total) break;
      auto answer = ds.Command({{"cmd", "drop_connections"}});
      ASSERT_TRUE(answer) << "devstack did not answer drop_connections";
      drops++;
    }
    for (auto& t : workers) t.join();
    auto elapsed = Now() - start;

    std::sort(latencies.begin(), latencies.end());
    int failed = total - ok;
    std::printf(
        "soak: %d requests in %.2f s (%.0f/s), %d failed, %d drops, median %.3f ms, p99 %.3f ms, "
        "slowest %.3f ms\n",
        total, std::chrono::duration<double>(elapsed).count(),
        total / std::chrono::duration<double>(elapsed).count(), failed, drops,
        latencies[latencies.size() / 2] / 1e6, latencies[latencies.size() * 99 / 100] / 1e6,
        slowestNs.load() / 1e6);
    for (const auto& [text, n] : failures) std::printf("soak: %d x %s\n", n, text.c_str());

    EXPECT_EQ(done.load(), total);
    EXPECT_LT(Duration(slowestNs.load()), kRequestBound) << "a request outlived its bound";
    for (const auto& [text, n] : failures) EXPECT_FALSE(text.empty());
    // A drop costs the requests in flight and those that meet the redial;
    // anything more means leases of a dead connection were lent again.
    EXPECT_LE(failed, drops * (kWorkers + 6) * 2);
    EXPECT_GT(ok.load(), total * 9 / 10);
    EXPECT_GE(drops, kDrops - 1);

    PoolStats stats = pool->Stats();
    EXPECT_EQ(stats.Busy, 0);
    EXPECT_EQ(stats.Waiting, 0);
    EXPECT_LE(stats.Open, 6);
    auto t1 = Now();
    pool->Close();
    s->Close();
    std::printf("soak: close %.3f ms\n", std::chrono::duration<double, std::milli>(Now() - t1).count());
  }
  auto t2 = Now();

  int fdsNow = 0;
  int64_t tasksNow = 0;
  bool settled = Settled(fdsBefore, tasksBefore, 3s, &fdsNow, &tasksNow);
  std::printf("soak: settle %.3f ms\n", std::chrono::duration<double, std::milli>(Now() - t2).count());
  EXPECT_TRUE(settled) << "file descriptors " << fdsBefore << " -> " << fdsNow << ", tasks " << tasksBefore
                       << " -> " << tasksNow << "\nbefore:\n"
                       << fdsBeforeList << "after:\n"
                       << FDList();
}

}  // namespace
}  // namespace brm::tunnelsession
