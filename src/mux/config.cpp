/*
 * Supplies default multiplexer settings, checks settings and turns the log fields into one Logger.
 * VerifyConfig passes only settings with exactly one of LogOutput and Logger, and MakeLogger
 * relies on that: it returns Logger if set and otherwise wraps LogOutput without testing it.
 */
#include "mux/config.h"

#include <cstdio>
#include <string>

#include "base/log.h"
#include "mux/header.h"

namespace brm::mux {

namespace {

class LineLogger : public Logger {
 public:
  explicit LineLogger(LogWriter out) : out_(std::move(out)) {}
  void Print(std::string_view message) override {
    std::string line = LogPrefix();
    line.append(message);
    // The line feed is added only if missing, so a message that already ends in one does not
    // produce a blank line.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    out_(line);
  }

 private:
  LogWriter out_;
};

}  // namespace

LogWriter StderrLogOutput() {
  return [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  };
}

LogWriter DiscardLogOutput() {
  return [](std::string_view) {};
}

std::shared_ptr<Config> DefaultConfig() {
  auto c = std::make_shared<Config>();
  c->LogOutput = StderrLogOutput();
  return c;
}

Error VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return Error::New("backlog must be positive");
  if (config.KeepAliveInterval == Duration::zero()) return Error::New("keep-alive interval must be positive");
  // The initial window size itself passes; only a smaller value is refused.
  if (config.MaxStreamWindowSize < kInitialStreamWindow)
    return Error::New(fmt::format("MaxStreamWindowSize must be larger than {}", kInitialStreamWindow));
  if (config.LogOutput && config.Logger)
    return Error::New("both Logger and LogOutput may not be set, select one");
  if (!config.LogOutput && !config.Logger)
    return Error::New("one of Logger or LogOutput must be set, select one");
  return {};
}

std::shared_ptr<Logger> MakeLogger(const Config& config) {
  if (config.Logger) return config.Logger;
  return std::make_shared<LineLogger>(config.LogOutput);
}

}  // namespace brm::mux
