// The stdio shell over pipes: concurrent calls, answers by id, errors,
// serialised event lines, and the end of the input.
#include "shell/stdio/stdio_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/signal.h"
#include "base/task.h"

namespace brm::shell {
namespace {

// Reads lines from fd until `n` lines arrived or 5 s passed.
std::vector<std::string> readLines(int fd, size_t n, std::string& buf) {
  std::vector<std::string> lines;
  auto deadline = Now() + 5s;
  while (lines.size() < n && Now() < deadline) {
    size_t nl;
    while (lines.size() < n && (nl = buf.find('\n')) != std::string::npos) {
      lines.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
    }
    if (lines.size() == n) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
  }
  return lines;
}

TEST(StdioShell, CallsRunConcurrentlyAndAnswerById) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto sh = StdioShell::New(in[0], out[1]);

  Signal fast_answered;
  std::atomic<int> startups{0};
  Options opts;
  opts.OnStartup = [&](const Context&) { startups++; };
  opts.Call = [&](const std::string& method, const json& args) -> Result<json> {
    if (method == "Slow") {
      // Only finishes if "Fast" can run while this call is still busy.
      if (!fast_answered.WaitFor(5s)) return Error::New("calls are not concurrent");
      return json("slow-done");
    }
    if (method == "Fast") {
      fast_answered.Close();
      return args;
    }
    if (method == "Hinted") return WithHint(Error::New("it failed"), "do \"this\"");
    return Error::New("boom: " + method);
  };
  Signal ran;
  Error run_err;
  Go("stdio-run", [&] {
    run_err = sh->Run(opts);
    ran.Close();
  });

  auto write = [&](const std::string& s) {
    ASSERT_EQ(::write(in[1], s.data(), s.size()), (ssize_t)s.size());
  };
  write("{\"id\":1,\"call\":\"Slow\",\"args\":[]}\n");
  write("{\"id\":\"two\",\"call\":\"Fast\",\"args\":[\"a\",2]}\r\n");
  write("not json\n{\"id\":3,\"call\":\"Other\"}\n{\"id\":4,\"call\":\"Fast\",\"args\":{}}\n{\"id\":5}\n");
  write("{\"id\":6,\"call\":\"Hinted\",\"args\":[]}\n");

  std::string buf;
  auto lines = readLines(out[0], 7, buf);
  std::vector<json> got;
  for (const auto& l : lines) got.push_back(json::parse(l));
  auto has = [&](const json& want) { return std::find(got.begin(), got.end(), want) != got.end(); };
  EXPECT_TRUE(has(json::parse(R"({"id":"two","result":["a",2]})")));
  // Only possible when "Fast" ran while "Slow" was still waiting.
  EXPECT_TRUE(has(json::parse(R"({"id":1,"result":"slow-done"})")));
  EXPECT_TRUE(has(json::parse(R"({"id":3,"error":"boom: Other"})")));
  EXPECT_TRUE(has(json::parse(R"({"id":null,"error":"stdio: a call must be one JSON object per line"})")));
  EXPECT_TRUE(has(json::parse(R"({"id":4,"error":"stdio: \"args\" must be an array"})")));
  EXPECT_TRUE(has(json::parse(R"({"id":5,"error":"stdio: \"call\" must name a method"})")));
  // A hint rides along after the unchanged error text.
  EXPECT_TRUE(has(json::parse(R"({"id":6,"error":"it failed","hint":"do \"this\""})")));
  // Events from many threads come out as whole lines.
  std::vector<Signal> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.push_back(Go("emit", [&sh, t] {
      for (int i = 0; i < 50; ++i) sh->Emit("test:event", json::array({t, i, std::string(300, 'x')}));
    }));
  }
  // More than a pipe holds: read while they write.
  auto events = readLines(out[0], 200, buf);
  for (auto& e : emitters) e.Wait();
  ASSERT_EQ(events.size(), 200u);
  for (const auto& l : events) {
    json j = json::parse(l, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << l;
    EXPECT_EQ(j["event"], "test:event");
    EXPECT_EQ(j["args"].size(), 3u);
  }

  ::close(in[1]);  // the window closes
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_TRUE(run_err.ok());
  EXPECT_EQ(startups.load(), 1);
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

// A reader that stops reading: emitting never waits for it, the newest
// events and every answer wait for it, and the dropped ones are counted in
// the log once it reads again.
TEST(StdioShell, AReaderThatStopsReadingNeverStopsTheEmitters) {
  std::mutex log_mu;
  std::vector<std::string> logged;
  LogSink old = SetLogSink([&](std::string_view line) {
    std::lock_guard lk(log_mu);
    logged.emplace_back(line);
  });
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  constexpr size_t kMaxEvents = 50;
  constexpr int kEvents = 5000;
  auto sh = StdioShell::New(in[0], out[1], kMaxEvents);
  Options opts;
  opts.Call = [](const std::string&, const json& args) -> Result<json> { return args; };
  Signal ran = Go("stdio-run", [&] { (void)sh->Run(opts); });

  // Far more than the pipe holds, and nobody reads: without the outbox the
  // emitters would block at the first full pipe.
  Signal emitted = Go("emit", [&sh] {
    for (int i = 0; i < kEvents; ++i) sh->Emit("test:event", json::array({i, std::string(300, 'x')}));
  });
  ASSERT_TRUE(emitted.WaitFor(10s)) << "Emit waited for the reader";
  const std::string call = "{\"id\":\"late\",\"call\":\"Echo\",\"args\":[1]}\n";
  ASSERT_EQ(::write(in[1], call.data(), call.size()), (ssize_t)call.size());

  // The reader comes back: what the pipe held, then the newest events, then
  // the answer.
  std::string buf;
  std::vector<int> seen;
  bool answered = false;
  for (auto deadline = Now() + 10s; !answered && Now() < deadline;) {
    for (const auto& l : readLines(out[0], 1, buf)) {
      json j = json::parse(l);
      if (j.contains("event")) seen.push_back(j["args"][0].get<int>());
      answered |= j == json::parse(R"({"id":"late","result":[1]})");
    }
  }
  EXPECT_TRUE(answered) << "the answer was dropped";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kEvents - 1) << "the newest event was dropped";
  EXPECT_LT(seen.size(), static_cast<size_t>(kEvents));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Every event is either read or counted as dropped.
  const size_t dropped = kEvents - seen.size();
  const std::string prefix = "stdio shell: the page did not keep up: ";
  size_t reported = 0;
  for (auto deadline = Now() + 5s; reported != dropped && Now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    std::lock_guard lk(log_mu);
    reported = 0;
    for (const auto& l : logged) {
      if (auto at = l.find(prefix); at != std::string::npos)
        reported += std::stoul(l.substr(at + prefix.size()));
    }
  }
  EXPECT_EQ(reported, dropped);

  ::close(in[1]);
  EXPECT_TRUE(ran.WaitFor(10s));
  SetLogSink(std::move(old));
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace brm::shell
