/*
 * Turns the program's arguments into a CommandLine and supplies the help and version texts.
 * ParseCommandLine reads from left to right, treating each argument as an option or as a link
 * known by its scheme, and stops at the first problem or at a request for help or version. The
 * shell's name is checked after the loop, once all arguments are read.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <string_view>

#include "base/strings.h"
#include "uri/parser.h"

#ifndef BRM_VERSION
// Stands in when the build does not define the version, so VersionText still compiles and prints a
// line.
#define BRM_VERSION "unknown"
#endif

namespace brm::app {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The URI scheme in front of the first colon; empty when the text has none.
std::string_view schemeOf(std::string_view text) {
  // The text before the colon must start with a letter: "abc:1" gives "abc", while "12:30",
  // "/tmp/x:1" and ":x" give nothing.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return {};
  }
  return text.substr(0, colon);
}

// Starts from a fresh CommandLine, so options read before the error are not carried into the
// result.
CommandLine fail(std::string error) {
  CommandLine cl;
  cl.action = CommandLine::Action::Fail;
  cl.error = std::move(error);
  return cl;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  bool haveLink = false;
  bool optionsEnded = false;
  for (const std::string& a : args) {
    std::string_view arg = a;
    // A lone "-" is not taken as an option; it falls through to the scheme test and is refused
    // there. After "--", arguments with a leading dash go the same way.
    if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      if (arg == "--") {
        optionsEnded = true;
      } else if (arg == "-h" || arg == "--help") {
        // Returns at once, so later arguments go unchecked: "--help --bogus" shows the help, but
        // "--bogus --help" fails on the first argument.
        cl.action = CommandLine::Action::Help;
        return cl;
      } else if (arg == "--version") {
        cl.action = CommandLine::Action::Version;
        return cl;
      } else if (arg == "--shell" || arg == "--shell=") {
        return fail("option --shell needs a value, as in --shell=stdio");
      } else if (arg == "--no-open") {
        cl.noOpen = true;
      } else if (HasPrefix(arg, "--shell=")) {
        // Skips the 8 characters of "--shell=". The forms without a value were caught above, so
        // the value is not empty here; when the option is repeated, the last one wins.
        cl.shell = std::string(arg.substr(8));
      } else {
        return fail(fmt::format("unknown option {}", Quote(arg)));
      }
      continue;
    }
    std::string_view scheme = schemeOf(arg);
    if (scheme.empty()) {
      return fail(fmt::format("argument {} is neither an option nor a {}:// link", Quote(arg), uri::kScheme));
    }
    // Only the scheme is shown: the rest of a link may hold a secret.
    if (!EqualFold(scheme, uri::kScheme)) {
      return fail(fmt::format("argument is a {} link, not a {}:// link", Quote(std::string(scheme) + ":"),
                              uri::kScheme));
    }
    if (haveLink) return fail("more than one link given");
    cl.link = a;
    haveLink = true;
  }
  // An empty name passes, since it means the default. Because this test comes last, "--shell=foo
  // --help" still shows the help.
  if (!cl.shell.empty() && cl.shell != "webview" && cl.shell != "browser" && cl.shell != "stdio") {
    return fail(fmt::format("unknown shell {} (available: webview, browser, stdio)", Quote(cl.shell)));
  }
  return cl;
}

std::string UsageText() {
  return "usage: brindlemark-connect [--shell=webview|browser|stdio] [--no-open] [LINK]\n"
         "       brindlemark-connect --help | --version\n"
         "\n"
         "Runs Brindlemark Connect for this user. LINK is an enrollment link\n"
         "(brindlemark-connect://enroll?...). When the program already runs for this\n"
         "user, LINK is handed to it and this start ends at once.\n"
         "\n"
         "options:\n"
         "  --shell=webview  the program's window (the default when a display is\n"
         "                   available)\n"
         "  --shell=browser  the page in your web browser, on 127.0.0.1 with a\n"
         "                   per-run token in its address\n"
         "  --shell=stdio    the line-based JSON shell on standard input and output\n"
         "                   (the default without a display)\n"
         "  --no-open        with --shell=browser: print the address, do not open it\n"
         "  -h, --help       show this help and exit\n"
         "  --version        show the version and exit\n";
}

std::string VersionText() { return std::string("brindlemark-connect ") + BRM_VERSION; }

}  // namespace brm::app
