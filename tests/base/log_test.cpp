/*
 * Captures log output by swapping the process-wide sink and checks the form of each line: a local
 * timestamp, the message and exactly one final newline. A capture object must exist before the
 * first log call of a test and puts the former sink back when it goes out of scope. The last test
 * logs from several threads to show that lines are not mixed.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace brm {
namespace {

class LogCapture {
 public:
  LogCapture() {
    // The sink captures this object by address, so the object must stay in place and outlive every
    // thread that logs.
    old_ = SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      // The view is copied into a string of our own, because it need not stay valid after the sink
      // returns.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogSink(std::move(old_)); }
  std::vector<std::string> Lines() {
    // Returning a copy made under the lock lets callers read it while other threads go on logging.
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  LogSink old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Log, PrefixIsLocalDateAndTime) {
  // The clock may tick during the call, so both ends are noted and each second between them is
  // accepted.
  std::time_t before = std::time(nullptr);
  std::string p = LogPrefix();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
  // It is one of the local times read around the call.
  bool match = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    match = match || p == buf;
  }
  EXPECT_TRUE(match) << p;
}

TEST(Log, LinesArePrefixedAndEndOnce) {
  LogCapture cap;
  Logf("ipc: server start failed: {} (single-instance disabled)", "boom");
  LogLine("already ends\n");
  LogLine("");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) {
    // The prefix is 20 characters: 10 for the date, a space, 8 for the time and another space.
    ASSERT_GE(l.size(), 20u);
    EXPECT_TRUE(std::regex_match(l.substr(0, 20), prefix)) << l;
    EXPECT_EQ(l.back(), '\n');
    // If the first newline is also the last character, there is exactly one. This catches a
    // doubled newline for the message that already had one.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  EXPECT_EQ(lines[0].substr(20), "ipc: server start failed: boom (single-instance disabled)\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Logf("worker={} line={}", t, i);
    });
  }
  // Joining first makes the count final: 4 threads with 100 lines each give 400.
  for (auto& t : ts) t.join();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 400u);
  const std::regex whole(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} worker=\d line=\d+\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

}  // namespace
}  // namespace brm
