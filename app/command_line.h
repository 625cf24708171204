// The program's command line:
//   brindlemark-connect [--shell=webview|browser|stdio] [--no-open] [LINK]
//   brindlemark-connect --help | --version
// The operating system hands an activated link over as the only argument, so
// a link is recognised by its scheme; anything else is refused before it
// could reach a running instance.
#pragma once

#include <string>
#include <vector>

namespace brm::app {

struct CommandLine {
  enum class Action { Run, Help, Version, Fail };
  Action action = Action::Run;
  // "webview", "browser", "stdio", or "" for the default: the window when
  // a display is available, the stdio shell otherwise.
  std::string shell;
  // The browser shell only prints its address instead of opening it.
  bool noOpen = false;
  // A link of the program's scheme (not checked any further here); empty
  // when none was given.
  std::string link;
  // For Fail: what was wrong, without the program's name in front.
  std::string error;
};

// `args` without the program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The help text; ends in a line feed.
std::string UsageText();
// "brindlemark-connect <version>".
std::string VersionText();

}  // namespace brm::app
