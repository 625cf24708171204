// The standard logger: one line per call on standard error, prefixed with
// the local date and time ("2026/12/18 09:05:07 "). A trailing newline is
// added when the message lacks one. Tests may redirect the output.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace brm {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where whole prefixed lines go; an empty function restores
// standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// "YYYY/MM/DD hh:mm:ss " for the current local time.
std::string LogPrefix();

}  // namespace brm
