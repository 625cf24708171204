// What the window tests against the development deployment share: Xvfb and
// the environment a window needs here, the window as the program sets it up,
// and the page driven the way a user drives it (through its elements).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "shell/webview/webview_shell.h"
#include "tests/app/process.h"

namespace brm::shell {

// The value of `body` once `done` holds for it, or the last value seen.
inline json waitFor(WebViewShell& shell, const std::string& body,
                    const std::function<bool(const json&)>& done, int tries = 600) {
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

// Starts Xvfb and points this process at it, with its settings under
// config_home. Empty, with the reason in *why, when there is no display.
inline std::unique_ptr<testing::Process> StartDisplay(const std::string& config_home, std::string* why) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    *why = "Xvfb is not installed (scripts/install-deps)";
    return nullptr;
  }
  auto xvfb = testing::Process::Program(
      "/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {});
  auto display =
      xvfb->ReadLineUntil([](const std::string& l) { return !l.empty(); }, std::chrono::seconds(30));
  if (!display) {
    *why = "Xvfb did not start: " + xvfb->StderrUntil("", std::chrono::milliseconds(200));
    return nullptr;
  }
  ::setenv("DISPLAY", (":" + *display).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
  ::setenv("BRM_KEYSTORE_ALLOW_PLAINTEXT", "1", 1);
  // No session bus or accessibility bus here.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return xvfb;
}

// The window's options as the program sets them; `methods` must outlive Run.
inline Options WindowOptions(const std::shared_ptr<app::App>& a, const std::shared_ptr<WebViewShell>& shell,
                             const app::MethodTable& methods) {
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
  o.OnStartup = [a, shell](const Context& ctx) { a->startup(ctx, shell); };
  o.Call = [&methods](const std::string& m, const json& args) { return methods.Call(m, args); };
  return o;
}

// With the enrollment link queued for the page: the user names the device,
// adds it and connects; returns once the installation is reachable.
inline void EnrollAndConnect(WebViewShell& shell) {
  EXPECT_EQ(waitFor(shell,
                    "return !document.getElementById('enroll-submit').disabled &&"
                    " document.getElementById('dlg-enroll').open",
                    [](const json& v) { return v == true; }),
            true);
  EXPECT_EQ(*shell.Evaluate("document.getElementById('enroll-name').value = 'Okno testowe';"
                            " document.getElementById('enroll-submit').click(); return true"),
            true);
  EXPECT_EQ(waitFor(shell, "return document.getElementById('dlg-enroll').open",
                    [](const json& v) { return v == false; }),
            false);
  EXPECT_EQ(waitFor(shell,
                    "const b = document.getElementById('btn-connect');"
                    " if (!b.disabled) b.click(); return b.disabled",
                    [](const json& v) { return v == true; }),
            true);
  json state = waitFor(shell,
                       "return [document.getElementById('hero').dataset.state,"
                       " document.getElementById('btn-open').disabled,"
                       " document.getElementById('hero-text').textContent]",
                       [](const json& v) { return v.is_array() && v[0] == "active" && v[1] == false; });
  EXPECT_EQ(state, (json{"active", false, "Aktywny"}));
}

}  // namespace brm::shell
