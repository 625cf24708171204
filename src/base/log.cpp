/*
 * Builds a timestamped line, then passes it to the installed sink, or to standard error when none
 * is set; one mutex covers both the output and a sink swap.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace brm {

namespace {
// Heap-allocated and never freed, so logging during static destruction still finds a live mutex.
std::mutex& LogMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
LogSink& Sink() {
  static auto* s = new LogSink();
  return *s;
}
}  // namespace

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The sink runs under this lock, so it must not log itself.
  std::lock_guard<std::mutex> lk(LogMu());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lk(LogMu());
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

}  // namespace brm
