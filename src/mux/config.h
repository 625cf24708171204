// Multiplexer settings and their validation.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace brm::mux {

// Replaces the default line logger. Print receives one message without a
// trailing newline.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view message) = 0;
  void Println(std::string_view message) { Print(message); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
};

// A byte sink for the default logger: it receives whole lines, each with the
// standard date-and-time prefix and a newline.
using LogWriter = std::function<void(std::string_view bytes)>;

// Standard error, the default of Config::LogOutput.
LogWriter StderrLogOutput();
// A sink that drops everything.
LogWriter DiscardLogOutput();

struct Config {
  // Capacity of the queue of incoming streams not yet accepted, and the limit
  // of outgoing opens whose SYN has not been acknowledged.
  int64_t AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  Duration KeepAliveInterval = std::chrono::seconds(30);
  // Limit for queueing and writing one frame and for waiting for a ping reply.
  Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // Largest receive window a stream advertises; at least 262144.
  uint32_t MaxStreamWindowSize = 256 * 1024;
  // How long an opened stream may wait for the peer's ACK; 0 or less: forever.
  Duration StreamOpenTimeout = std::chrono::seconds(75);
  // How long a locally closed stream waits for the peer's FIN before it is
  // reset; 0 or less: forever.
  Duration StreamCloseTimeout = std::chrono::seconds(300);
  // Readers waiting for data may receive the session's frames on their own
  // threads, when the connection's reads survive a timeout (see
  // mux/session.h); otherwise only the receive loop reads the connection.
  bool ReceiveOnReaderThreads = true;
  // Exactly one of LogOutput and Logger must be set.
  LogWriter LogOutput;
  std::shared_ptr<::brm::mux::Logger> Logger;

  Config Clone() const { return *this; }
};

std::shared_ptr<Config> DefaultConfig();

Error VerifyConfig(const Config& config);

// The logger a session uses: Logger if set, else a line logger on LogOutput.
std::shared_ptr<Logger> MakeLogger(const Config& config);

}  // namespace brm::mux
