// The program's window under Xvfb: a real GTK window with the embedded page
// served on its own scheme, calls to the App and their answers, events,
// the menu's accelerators, Ctrl+Q, and a screenshot kept in the build
// folder (webview-window.png).
#include "shell/webview/webview_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "base/signal.h"
#include "base/task.h"
#include "net/socket.h"
#include "tests/app/process.h"
#include "tests/shell/window_driver.h"

namespace brm::shell {
namespace {

using brm::testing::Process;
using brm::testing::TempDir;

const std::string kLink = "brindlemark-connect://enroll?held=1";
const std::string kScreenshot = BRM_BINARY_DIR "/webview-window.png";

std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

bool hasEvent(const json& got, const std::string& name, const json& args) {
  if (!got.is_array()) return false;
  for (const auto& e : got) {
    if (e.is_array() && e.size() == 2 && e[0] == name && e[1] == args) return true;
  }
  return false;
}

TEST(WebViewShell, WindowHostsThePageCallsEventsMenuAndQuits) {
  TempDir home;
  std::string why;
  auto xvfb = StartDisplay(home.path(), &why);
  if (!xvfb) GTEST_SKIP() << why;

  auto a = app::NewApp();
  a->uriQueue.emplace(8);
  a->uriQueue->TrySend(kLink);
  auto shell = WebViewShell::New();
  app::MethodTable methods = app::BuildMethodTable(a);
  Options o = WindowOptions(a, shell, methods);

  std::atomic<bool> returned{false};
  std::thread driver([&] {
    json loaded = waitFor(*shell, "return location.href + ' ' + document.readyState + ' ' + typeof brm",
                          [](const json& v) { return v == "brm://app/index.html complete object"; });
    EXPECT_EQ(loaded, "brm://app/index.html complete object");

    // A call reaches the App and its answer (or its error) comes back.
    EXPECT_EQ(*shell->Evaluate("return await brm.call('ConfigStatus')"),
              (json{{"path", home.path() + "/brindlemark-connect/devices.json"},
                    {"version", "2"},
                    {"devices", "0"}}));
    EXPECT_EQ(
        *shell->Evaluate("return await brm.call('NoSuchMethod').then(() => 'resolved', (e) => e.message)"),
        "unknown method \"NoSuchMethod\"");

    // The page reaches no network: neither a fetch, nor an image, nor a
    // navigation reaches a listener on this machine.
    auto listener = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    std::atomic<int> reached{0};
    Signal accepting = Go("probe-accept", [l = *listener, &reached] {
      while (l->Accept().ok()) reached++;
    });
    std::string probe = "http://" + (*listener)->Address().address + "/";
    EXPECT_EQ(*shell->Evaluate("return await fetch('" + probe + "').then(() => 'reached', () => 'refused')"),
              "refused");
    EXPECT_EQ(*shell->Evaluate(
                  "return await new Promise((r) => { const i = new Image(); i.onload = () => r('reached');"
                  " i.onerror = () => r('refused'); i.src = '" +
                  probe + "x.png'; })"),
              "refused");
    (void)shell->Evaluate("location.href = '" + probe + "'; return true");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*shell->Evaluate("return location.href"), "brm://app/index.html");
    EXPECT_EQ(reached.load(), 0);
    (*listener)->Close();
    accepting.Wait();

    // The link queued before the window existed reaches the page once it
    // listens; a live event reaches it as it happens.
    json held = waitFor(*shell,
                        "const el = document.querySelector('[data-event=\"uri:received\"] code');"
                        "return el ? JSON.parse(el.textContent) : null",
                        [](const json& v) { return v.is_array(); });
    EXPECT_EQ(held, json::array({kLink}));
    EXPECT_EQ(
        *shell->Evaluate("window.got = []; brm.on('*', (n, a) => window.got.push([n, a])); return true"),
        true);
    shell->Emit("test:ping", json::array({1, "zwei", json{{"k", "v"}}}));
    json got = waitFor(*shell, "return window.got", [](const json& v) {
      return hasEvent(v, "test:ping", json::array({1, "zwei", json{{"k", "v"}}}));
    });
    EXPECT_TRUE(hasEvent(got, "test:ping", json::array({1, "zwei", json{{"k", "v"}}}))) << got;

    // The window as the X server sees it.
    std::string id =
        run("xdotool search --onlyvisible --name '^brindlemark-connect$' 2>/dev/null | head -n 1");
    id.erase(id.find_last_not_of("\n") + 1);
    EXPECT_FALSE(id.empty()) << "no visible window titled brindlemark-connect";
    EXPECT_NE(run("xdotool getwindowgeometry " + id).find("Geometry: 720x680"), std::string::npos);
    EXPECT_EQ(run("xdotool getwindowname " + id), "brindlemark-connect\n");
    // The link opened the enrollment dialog over the page; the picture is of
    // the page itself.
    EXPECT_EQ(*shell->Evaluate("document.querySelectorAll('dialog[open]').forEach((d) => d.close());"
                               " return document.querySelectorAll('dialog[open]').length"),
              0);
    EXPECT_TRUE(shell->Screenshot(kScreenshot).ok());

    // The menu's accelerators.
    run("xdotool windowfocus --sync " + id + " key ctrl+n key ctrl+d");
    got = waitFor(*shell, "return window.got", [](const json& v) {
      return hasEvent(v, "menu:add-device", json::array()) &&
             hasEvent(v, "menu:manage-devices", json::array());
    });
    EXPECT_TRUE(hasEvent(got, "menu:add-device", json::array())) << got;
    EXPECT_TRUE(hasEvent(got, "menu:manage-devices", json::array())) << got;

    // The menu without an accelerator, from the keyboard.
    run("xdotool windowfocus --sync " + id + " key F10 Right Down Return");
    got = waitFor(*shell, "return window.got",
                  [](const json& v) { return hasEvent(v, "menu:about", json::array()); });
    EXPECT_TRUE(hasEvent(got, "menu:about", json::array())) << got;

    // The native save dialog: cancelled, then answered with a file that
    // exists already.
    auto exportFromPage = [&] {
      return shell->Evaluate(
          "window.exported = brm.call('ExportEventLog', 'one\\ntwo\\n')"
          ".then((p) => ({path: p}), (e) => ({error: e.message})); return true");
    };
    auto dialog = [&] {
      std::string d =
          run("timeout 20 xdotool search --sync --onlyvisible --name '^Eksport logu eventów$' | head -n 1");
      d.erase(d.find_last_not_of("\n") + 1);
      return d;
    };
    ASSERT_TRUE(exportFromPage().ok());
    std::string d = dialog();
    ASSERT_FALSE(d.empty()) << "no save dialog titled \"Eksport logu eventów\"";
    run("xdotool windowfocus --sync " + d + " key Escape");
    EXPECT_EQ(*shell->Evaluate("return await window.exported"), (json{{"path", ""}}));

    std::string target = home / "events.log";
    { std::ofstream(target) << "older, longer content\n"; }
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(exportFromPage().ok());
    d = dialog();
    ASSERT_FALSE(d.empty());
    run("xdotool windowfocus --sync " + d + " key ctrl+a type --delay 5 '" + target + "'");
    run("xdotool key --window " + d + " Return");
    // GTK asks before replacing the file: confirm until the export ends.
    for (int i = 0; i < 40; ++i) {
      auto exported = shell->Evaluate(
          "return await Promise.race([window.exported, new Promise((r) => setTimeout(() => r(null), 200))])");
      if (exported.ok() && !exported->is_null()) break;
      run("xdotool key Return");
    }
    EXPECT_EQ(*shell->Evaluate("return await window.exported"), (json{{"path", target}}));
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "one\ntwo\n");
    struct stat st {};
    EXPECT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    run("xdotool windowfocus --sync " + id + " key ctrl+q");
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!returned) {
      ADD_FAILURE() << "Ctrl+Q did not close the window";
      shell->Quit();
    }
  });
  Error err = shell->Run(o);
  returned = true;
  driver.join();
  EXPECT_TRUE(err.ok()) << err.Text();

  // The page was really drawn: the window's size, the page's background,
  // and text on it.
  GError* gerr = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(kScreenshot.c_str(), &gerr);
  ASSERT_NE(shot, nullptr) << (gerr ? gerr->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 720);
  EXPECT_EQ(gdk_pixbuf_get_height(shot), 680);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  auto at = [&](int x, int y) {
    const guchar* p = px + y * stride + x * channels;
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  EXPECT_EQ(at(5, 670), (27 << 16) | (38 << 8) | 54) << "the page's background colour at the bottom left";
  std::set<int> colours;
  for (int y = 0; y < 680; y += 2) {
    for (int x = 0; x < 720; x += 2) colours.insert(at(x, y));
  }
  EXPECT_GT(colours.size(), 30u) << "a page with text has many shades";
  g_object_unref(shot);
}

}  // namespace
}  // namespace brm::shell
