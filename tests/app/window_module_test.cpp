// The window's toolkits live in a module the program loads only for the
// window: runs of the other shells must not map them. Nor is libsecret (with
// GLib) mapped before the keyring is used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/app/process.h"

namespace brm::testing {
namespace {

using std::chrono::seconds;

const std::string kModule = BRM_BINARY_DIR "/lib/brindlemark-connect/brindlemark-connect-window.so";

std::string mapsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool mapsToolkit(const std::string& maps) {
  for (const char* lib :
       {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "brindlemark-connect-window"}) {
    if (maps.find(lib) != std::string::npos) return true;
  }
  return false;
}

// Waits until the program serves calls (stdio) or its page (browser).
bool serving(Process& p, bool browser) {
  if (browser) {
    return p
        .ReadLineUntil([](const std::string& l) { return l.rfind("Brindlemark Connect: open http", 0) == 0; },
                       seconds(10))
        .has_value();
  }
  p.Write(R"({"id":"up","call":"ActiveDevice","args":[]})");
  return p.ReadLineUntil([](const std::string& l) { return l == R"({"id":"up","result":""})"; }, seconds(10))
      .has_value();
}

TEST(WindowModule, ShellsWithoutAWindowNeverMapTheToolkits) {
  struct Case {
    std::vector<std::string> args;
    std::string display;  // "" unsets DISPLAY
    bool browser;
  } cases[] = {
      {{"--shell=stdio"}, "", false},
      {{"--shell=stdio"}, ":brm-no-display", false},
      {{"--shell=browser", "--no-open"}, ":brm-no-display", true},
      {{}, "", false},  // the default without a display
  };
  for (const auto& c : cases) {
    TempDir home;
    Process p(c.args, {{"XDG_CONFIG_HOME", home.path()}, {"DISPLAY", c.display}});
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(serving(p, c.browser)) << p.StderrUntil("", std::chrono::milliseconds(100));
    std::string maps = mapsOf(p.Pid());
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("libsecret-1"), std::string::npos) << "libsecret is mapped before any keyring use";
    EXPECT_FALSE(mapsToolkit(maps)) << "shell " << (c.args.empty() ? "(default)" : c.args[0])
                                    << " with DISPLAY=" << c.display;
  }
}

// With a display named, the default loads the module to ask it, and a
// display that does not answer still leaves a working program.
TEST(WindowModule, DefaultWithAnUnusableDisplayLoadsTheModuleAndFallsBack) {
  if (!std::filesystem::exists(kModule)) GTEST_SKIP() << "this build has no window module (no WebKitGTK)";
  TempDir home;
  Process p({}, {{"XDG_CONFIG_HOME", home.path()}, {"DISPLAY", ":brm-no-display"}});
  ASSERT_TRUE(serving(p, false)) << p.StderrUntil("", std::chrono::milliseconds(100));
  EXPECT_NE(p.StderrUntil("using the stdio shell")
                .find("cannot open the display :brm-no-display: using the stdio shell on this terminal"),
            std::string::npos);
  EXPECT_TRUE(mapsToolkit(mapsOf(p.Pid())));
}

// --shell=webview needs the module; every symbol it takes from the program
// is bound at load, so a missing one shows here and not as a window failing.
TEST(WindowModule, WebviewShellLoadsTheModule) {
  if (!std::filesystem::exists(kModule)) GTEST_SKIP() << "this build has no window module (no WebKitGTK)";
  TempDir home;
  Process p({"--shell=webview"}, {{"XDG_CONFIG_HOME", home.path()}, {"DISPLAY", ":brm-no-display"}});
  EXPECT_EQ(p.Wait(seconds(10)), 1);
  std::string err = p.StderrUntil("\n");
  EXPECT_NE(err.find("Error: webview: cannot open the display"), std::string::npos) << err;
}

}  // namespace
}  // namespace brm::testing
