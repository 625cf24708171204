// The main window under Xvfb against the development deployment: the user
// enrolls through the page's dialog, connects, and the window shows the
// active connection with the installation reachable. The picture is kept in
// the build folder (screenshots/window-connected.png).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "shell/webview/webview_shell.h"
#include "tests/app/process.h"
#include "tests/devstack/devstack_process.h"

namespace brm::shell {
namespace {

using brm::testing::DevstackProcess;
using brm::testing::Process;
using brm::testing::TempDir;

const std::string kScreenshot = BRM_BINARY_DIR "/screenshots/window-connected.png";

// The value of `body` once `done` holds for it, or the last value seen.
json waitFor(WebViewShell& shell, const std::string& body, const std::function<bool(const json&)>& done,
             int tries = 600) {
  json last;
  for (int i = 0; i < tries; ++i) {
    auto v = shell.Evaluate(body);
    if (v.ok()) {
      last = *v;
      if (done(last)) return last;
    } else {
      last = json{{"failed", v.err().Text()}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

TEST(WindowConnected, EnrollsConnectsAndShowsTheReachableInstallation) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
  DevstackProcess ds;
  // The program dials the fixed ports at the deployment's own address.
  ASSERT_TRUE(ds.Start({"--enroll-port", "18444", "--session-port", "18443"})) << ds.StartError();
  auto xvfb = Process::Program("/usr/bin/Xvfb",
                               {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {});
  auto display =
      xvfb->ReadLineUntil([](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
  if (!display)
    GTEST_SKIP() << "Xvfb did not start: " << xvfb->StderrUntil("", std::chrono::milliseconds(200));
  ::setenv("DISPLAY", (":" + *display).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  TempDir home;
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  ::setenv("BRM_KEYSTORE_ALLOW_PLAINTEXT", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  std::filesystem::create_directories(std::filesystem::path(kScreenshot).parent_path());
  std::filesystem::remove(kScreenshot);

  auto a = app::NewApp();
  a->uriQueue.emplace(8);
  a->uriQueue->TrySend(ds.EnrollLink());
  auto shell = WebViewShell::New();
  app::MethodTable methods = app::BuildMethodTable(a);
  Options o;
  o.Title = "brindlemark-connect";
  o.Width = 720;
  o.Height = 680;
  o.MinWidth = 720;
  o.MinHeight = 600;
  o.Background = {27, 38, 54, 1};
  o.Menus = a->BuildMenu();
  o.Page = Assets(brm_page_assets, brm_page_assets_count);
  o.IconPNG = FindAsset(o.Page, "icon.png")->Bytes;
  o.OnStartup = [&](const Context& ctx) { a->startup(ctx, shell); };
  o.Call = [&](const std::string& m, const json& args) { return methods.Call(m, args); };

  std::thread driver([&] {
    // The link from the command line fills the dialog; the user names the
    // device and adds it.
    EXPECT_EQ(waitFor(*shell,
                      "return !document.getElementById('enroll-submit').disabled &&"
                      " document.getElementById('dlg-enroll').open",
                      [](const json& v) { return v == true; }),
              true);
    EXPECT_EQ(*shell->Evaluate("document.getElementById('enroll-name').value = 'Okno testowe';"
                               " document.getElementById('enroll-submit').click(); return true"),
              true);
    EXPECT_EQ(waitFor(*shell, "return document.getElementById('dlg-enroll').open",
                      [](const json& v) { return v == false; }),
              false);

    // Connect: active, then the installation reachable.
    EXPECT_EQ(waitFor(*shell,
                      "const b = document.getElementById('btn-connect');"
                      " if (!b.disabled) b.click(); return b.disabled",
                      [](const json& v) { return v == true; }),
              true);
    json state = waitFor(*shell,
                         "return [document.getElementById('hero').dataset.state,"
                         " document.getElementById('btn-open').disabled,"
                         " document.getElementById('hero-text').textContent]",
                         [](const json& v) { return v.is_array() && v[0] == "active" && v[1] == false; });
    EXPECT_EQ(state, (json{"active", false, "Aktywny"}));
    // The clock has ticked at least once before the picture.
    waitFor(*shell, "return document.getElementById('uptime').textContent",
            [](const json& v) { return v.is_string() && v.get<std::string>() >= "00:00:01"; });
    EXPECT_TRUE(shell->Screenshot(kScreenshot).ok());
    shell->Quit();
  });
  Error err = shell->Run(o);
  driver.join();
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(std::filesystem::exists(kScreenshot));
}

}  // namespace
}  // namespace brm::shell
