// Many connect and disconnect cycles of the App against the development
// deployment while a browser-like client fetches through the listener and
// the broker drops its WebSockets now and then. Nothing of a finished
// connection may reach the shell, no request may hang, and every thread and
// descriptor of the connections must be gone at the end.
//
// BRM_SOAK_CYCLES sets the number of cycles (a short run by default).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.h"
#include "base/task.h"
#include "net/socket.h"
#include "tests/devstack/devstack_process.h"
#include "tests/testing/tempdir.h"

namespace brm::app {
namespace {

using testing::DevstackProcess;
using testing::TempDir;

// Records what reaches the page.
class RecordingShell : public shell::Shell {
 public:
  Error Run(const shell::Options&) override { return {}; }
  void Emit(const std::string& name, const shell::json& args) override {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back({name, args});
    cv.notify_all();
  }
  Result<std::string> SaveFileDialog(const Context&, const shell::SaveDialogOptions&) override {
    return std::string();
  }
  Error OpenURL(const Context&, const std::string&) override { return {}; }
  void Quit() override {}

  // The first argument of the next event `name` of generation g.
  std::optional<json> Wait(const std::string& name, uint64_t g) {
    std::unique_lock<std::mutex> lk(mu);
    std::optional<json> found;
    cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (const auto& [n, a] : events) {
        if (n == name && a.size() >= 2 && a[1].value("generation", uint64_t{0}) == g) {
          found = a[0];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
};

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// One GET through the listener with a bound; false if it did not finish.
bool fetch(const std::string& addr, std::atomic<int>& answered) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(15));
  auto conn = net::DialTCP(ctx, addr);
  cancel();
  if (!conn.ok()) return true;  // the listener is gone: that connection ended
  net::ConnPtr c = *conn;
  c->SetDeadline(Now() + std::chrono::seconds(15));
  std::string req = "GET /api/health HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  net::WriteString(*c, req);
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    net::IOResult r = c->Read(std::span<uint8_t>(buf, sizeof buf));
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (!r.err.ok()) {
      c->Close();
      if (r.err.Timeout()) return false;
      break;
    }
  }
  if (got.rfind("HTTP/1.1 ", 0) == 0) ++answered;
  return true;
}

TEST(ConnectSoak, CyclesUnderDroppedWebSocketsLeaveNothingBehind) {
  int cycles = 30;
  if (const char* v = std::getenv("BRM_SOAK_CYCLES")) cycles = std::max(1, std::atoi(v));
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start({"--enroll-port", "18444", "--session-port", "18443"})) << ds.StartError();
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ::setenv("BRM_KEYSTORE_ALLOW_PLAINTEXT", "1", 1);
  ::setenv("BRM_SUBSTREAM_POOL_SESSION_SIZE", "2", 1);

  auto app = NewApp();
  auto shell = std::make_shared<RecordingShell>();
  app->startup(Context::Background(), shell);
  auto device = app->EnrollDevice(ds.EnrollLink(), "soak");
  ASSERT_TRUE(device.ok()) << device.err().Text();
  const std::string id = device->DeviceID;

  std::set<uint64_t> connections, disconnects;
  std::atomic<int> answered{0};
  std::atomic<bool> hung{false};
  size_t baseThreads = 0, baseFDs = 0;
  int64_t baseTasks = 0;
  for (int i = 0; i < cycles; ++i) {
    ConnectDeviceResult r = app->ConnectDevice(id);
    ASSERT_EQ(r.Result, "started") << "cycle " << i;
    connections.insert(r.Generation);
    auto addr = shell->Wait("tunnel:listener_ready", r.Generation);
    ASSERT_TRUE(addr) << "cycle " << i;
    std::thread browser([&, a = addr->get<std::string>()] {
      for (int k = 0; k < 3; ++k) {
        if (!fetch(a, answered)) hung = true;
      }
    });
    if (i % 5 == 2) ds.Command({{"cmd", "drop_connections"}});
    if (i % 2 == 0) {
      // Half the cycles end while the requests are still running.
      browser.join();
    }
    EXPECT_EQ(app->Disconnect(), "");
    disconnects.insert(r.Generation + 1);
    if (browser.joinable()) browser.join();
    if (i == 0) {
      // What the process holds besides connections (timer thread, logs).
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      baseThreads = countEntries("/proc/self/task");
      baseTasks = LiveTasks();
      baseFDs = countEntries("/proc/self/fd");
    }
  }
  EXPECT_FALSE(hung.load()) << "a request through the listener did not finish";
  EXPECT_GT(answered.load(), 0);

  // Every task and descriptor of the connections goes away. Threads are
  // counted too, allowing for the few idle workers that shared worker pools
  // keep for later work.
  constexpr size_t kIdleWorkers = 4;
  size_t threads = 0, fds = 0;
  int64_t tasks = 0;
  for (auto until = Now() + std::chrono::seconds(20); Now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    threads = countEntries("/proc/self/task");
    fds = countEntries("/proc/self/fd");
    tasks = LiveTasks();
    if (tasks <= baseTasks && threads <= baseThreads + kIdleWorkers && fds <= baseFDs) break;
  }
  EXPECT_LE(tasks, baseTasks);
  EXPECT_LE(threads, baseThreads + kIdleWorkers);
  EXPECT_LE(fds, baseFDs);

  std::lock_guard<std::mutex> lk(shell->mu);
  int stopped = 0;
  for (const auto& [name, args] : shell->events) {
    if (name.rfind("tunnel:", 0) != 0) continue;
    ASSERT_GE(args.size(), 2u) << name;
    const uint64_t g = args[1]["generation"].get<uint64_t>();
    EXPECT_EQ(args[1]["device_id"], id);
    if (name == "tunnel:stopped") {
      ++stopped;
      EXPECT_TRUE(disconnects.count(g)) << "a connection's own end reached the page: " << g;
    } else {
      EXPECT_TRUE(connections.count(g)) << name << " of generation " << g;
    }
    EXPECT_NE(name, "tunnel:fatal") << args.dump();
  }
  EXPECT_EQ(stopped, cycles);
  ::unsetenv("BRM_SUBSTREAM_POOL_SESSION_SIZE");
}

}  // namespace
}  // namespace brm::app
