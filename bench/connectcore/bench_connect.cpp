// Figures of a whole connection as the user gets it, from the real program
// driven through its stdio shell against a development deployment this
// program starts itself:
//   - the time from ConnectDevice to "tunnel:installation_ready" (broker
//     dial, hello, multiplexer, pools, listener and the first health probe);
//   - the program's resident memory before connecting, idle-connected, and
//     with 200 browser connections open on the listener (each has carried
//     one request and is kept alive).
//
// Usage: bench_connect [connects, default 20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/socket.h"
// A benchmark has no test framework: a crashed child is reported on standard error.
#define BRM_PROCESS_WITHOUT_GTEST
#include "tests/app/process.h"
#include "tests/devstack/devstack_process.h"

using namespace brm;
using json = nlohmann::json;

namespace {

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double RSSMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

class Client {
 public:
  explicit Client(const std::string& home)
      : p_({"--shell=stdio"}, {{"XDG_CONFIG_HOME", home}, {"BRM_KEYSTORE_ALLOW_PLAINTEXT", "1"}}) {}
  json Call(const std::string& method, const json& args) {
    int id = ++next_;
    p_.Write(json{{"id", id}, {"call", method}, {"args", args}}.dump());
    std::string key = "{\"id\":" + std::to_string(id) + ",";
    auto line = p_.ReadLineUntil([&](const std::string& l) { return l.rfind(key, 0) == 0; },
                                 std::chrono::seconds(30));
    return line ? json::parse(*line) : json::object();
  }
  // The first argument of the next event `name` with that generation.
  std::optional<json> Event(const std::string& name, uint64_t generation) {
    auto line = p_.ReadLineUntil(
        [&](const std::string& l) {
          if (l.find("\"event\":\"" + name + "\"") == std::string::npos) return false;
          json j = json::parse(l);
          return j["args"].size() >= 2 && j["args"][1]["generation"] == generation;
        },
        std::chrono::seconds(30));
    if (!line) return std::nullopt;
    return json::parse(*line)["args"][0];
  }
  int Pid() const { return p_.Pid(); }

 private:
  testing::Process p_;
  int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int connects = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testing::DevstackProcess ds;
  if (!ds.Start({"--enroll-port", "18444", "--session-port", "18443"})) {
    std::fprintf(stderr, "devstack: %s\n", ds.StartError().c_str());
    return 1;
  }
  testing::TempDir home;
  Client c(home.path());
  json dev = c.Call("EnrollDevice", {ds.EnrollLink(), "bench"});
  if (!dev.contains("result")) {
    std::fprintf(stderr, "enroll: %s\n", dev.dump().c_str());
    return 1;
  }
  const std::string id = dev["result"]["device_id"];
  std::printf("resident memory, enrolled, not connected: %.1f MiB\n", RSSMiB(c.Pid()));

  std::vector<double> times;
  std::string addr;
  for (int i = 0; i < connects; ++i) {
    auto start = std::chrono::steady_clock::now();
    json r = c.Call("ConnectDevice", {id});
    uint64_t g = r["result"].value("generation", uint64_t{0});
    if (g == 0 || !c.Event("tunnel:installation_ready", g)) {
      std::fprintf(stderr, "connect %d failed: %s\n", i, r.dump().c_str());
      return 1;
    }
    times.push_back(Ms(std::chrono::steady_clock::now() - start));
    if (i + 1 < connects) {
      c.Call("Disconnect", json::array());
    } else {
      addr = c.Event("tunnel:listener_ready", g)->get<std::string>();
    }
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "connect -> tunnel:installation_ready over %d connects: median %.1f ms, min %.1f ms, max %.1f ms\n",
      connects, times[times.size() / 2], times.front(), times.back());

  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("resident memory, idle connected: %.1f MiB\n", RSSMiB(c.Pid()));

  // The program reports every browser connection and request as events on
  // its standard output, and the devstack its substreams on its own; the
  // test helpers read both pipes all the time, so neither fills while the
  // browsers work.

  // Plain sockets, as a browser holds them: one request each, kept alive.
  std::vector<int> browsers;
  int answered = 0;
  bool stalled = false;
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      break;
    }
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    browsers.push_back(fd);
    // Once one request went unanswered the rest only wait in line.
    if (stalled) continue;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      stalled = true;
      std::fprintf(stderr,
                   "connection %d: no answer within 2 s; the remaining ones are opened with a request each, "
                   "not waited for\n",
                   i + 1);
    }
    if (n > 12 && std::string(buf, 12) == "HTTP/1.1 200") ++answered;
    if (i == 0 && answered == 0) {
      std::fprintf(stderr, "first answer from %s: %s\n", addr.c_str(),
                   n > 0 ? std::string(buf, static_cast<size_t>(n)).c_str() : std::strerror(errno));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("resident memory, %zu open browser connections (%d answered 200): %.1f MiB\n", browsers.size(),
              answered, RSSMiB(c.Pid()));
  for (int fd : browsers) ::close(fd);
  c.Call("Disconnect", json::array());
  return 0;
}
