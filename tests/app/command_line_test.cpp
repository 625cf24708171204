// Which command lines run the program, show help or the version, or are
// refused, and what a refusal says.
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brm::app {
namespace {

using Action = CommandLine::Action;

// Rows pass this text as an argument and expect it again as the link, so the parser must hand it
// back unchanged, query included.
const std::string kLink = "brindlemark-connect://enroll?tenant=acme&token=t0k";

// A row's link is compared for Run only, but its error is compared for every action: a Run, Help
// or Version row demands that no error is set.
struct Case {
  std::vector<std::string> args;
  Action action;
  std::string link;   // for Run
  std::string error;  // for Fail: the whole message
};

TEST(CommandLineParse, Table) {
  const std::vector<Case> cases = {
      {{}, Action::Run, "", ""},
      {{"--shell=stdio"}, Action::Run, "", ""},
      {{"--shell=browser", "--no-open", kLink}, Action::Run, kLink, ""},
      {{"--shell=webview"}, Action::Run, "", ""},
      {{kLink}, Action::Run, kLink, ""},
      {{"--shell=stdio", kLink}, Action::Run, kLink, ""},
      {{kLink, "--shell=stdio"}, Action::Run, kLink, ""},
      // URI schemes are case-insensitive; the opaque form is a link too.
      {{"Brindlemark-Connect://enroll?x=1"}, Action::Run, "Brindlemark-Connect://enroll?x=1", ""},
      {{"brindlemark-connect:enroll?x=1"}, Action::Run, "brindlemark-connect:enroll?x=1", ""},
      {{"--", kLink}, Action::Run, kLink, ""},
      {{"--help"}, Action::Help, "", ""},
      {{"-h"}, Action::Help, "", ""},
      {{kLink, "--help"}, Action::Help, "", ""},
      {{"--version"}, Action::Version, "", ""},
      {{"-x"}, Action::Fail, "", "unknown option \"-x\""},
      {{"--verbose", kLink}, Action::Fail, "", "unknown option \"--verbose\""},
      {{"--", "--help"},
       Action::Fail,
       "",
       "argument \"--help\" is neither an option nor a brindlemark-connect:// link"},
      {{"hello"},
       Action::Fail,
       "",
       "argument \"hello\" is neither an option nor a brindlemark-connect:// link"},
      {{""}, Action::Fail, "", "argument \"\" is neither an option nor a brindlemark-connect:// link"},
      {{"-"}, Action::Fail, "", "argument \"-\" is neither an option nor a brindlemark-connect:// link"},
      {{"/tmp/a:b"},
       Action::Fail,
       "",
       "argument \"/tmp/a:b\" is neither an option nor a brindlemark-connect:// link"},
      // A foreign link may carry a secret: only its scheme is named.
      {{"https://x.test/?token=s3cret"},
       Action::Fail,
       "",
       "argument is a \"https:\" link, not a brindlemark-connect:// link"},
      {{"brindlemark-connectx://enroll"},
       Action::Fail,
       "",
       "argument is a \"brindlemark-connectx:\" link, not a brindlemark-connect:// link"},
      {{kLink, kLink}, Action::Fail, "", "more than one link given"},
      {{"--shell=gtk"}, Action::Fail, "", "unknown shell \"gtk\" (available: webview, browser, stdio)"},
      {{"--shell"}, Action::Fail, "", "option --shell needs a value, as in --shell=stdio"},
      {{"--shell="}, Action::Fail, "", "option --shell needs a value, as in --shell=stdio"},
  };
  for (const Case& c : cases) {
    // Brackets show where an argument starts and ends: {"--", "--help"} reads as " [--] [--help]",
    // and an empty argument still shows as "[]".
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE("args:" + shown);
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action);
    EXPECT_EQ(cl.error, c.error);
    if (c.action == Action::Run) {
      EXPECT_EQ(cl.link, c.link);
      // The expected shell comes from the row's own arguments: substr(8) drops the eight
      // characters of "--shell=", so "--shell=stdio" gives "stdio". Without the option it stays
      // empty, so the parser must report that no shell was named and not fill in a default.
      std::string shell;
      for (const auto& a : c.args) {
        if (a.rfind("--shell=", 0) == 0) shell = a.substr(8);
      }
      EXPECT_EQ(cl.shell, shell);
      // Searching with the brackets matches the whole argument, so a longer option that merely
      // starts with --no-open would not count.
      EXPECT_EQ(cl.noOpen, shown.find("[--no-open]") != std::string::npos);
    }
  }
}

TEST(CommandLineParse, UsageAndVersionTexts) {
  std::string usage = UsageText();
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this line.
  EXPECT_EQ(usage.rfind("usage: brindlemark-connect [--shell=webview|browser|stdio] [--no-open] [LINK]\n", 0),
            0u)
      << usage;
  for (const char* option :
       {"--shell=webview", "--shell=browser", "--shell=stdio", "--no-open", "-h, --help", "--version"}) {
    // The first line already contains "--shell=webview" and "--no-open"; the other four are found
    // only if the text spells them out further down.
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(usage.back(), '\n');
  EXPECT_EQ(VersionText().rfind("brindlemark-connect ", 0), 0u);
  // Some version must follow the prefix, but which one is left open, so a new release needs no
  // change here.
  EXPECT_GT(VersionText().size(), std::string("brindlemark-connect ").size());
}

}  // namespace
}  // namespace brm::app
