// The window's page behind a GTK thread that is held up: what waits for it
// stays bounded (the newest events, in order), an answer to the page's call
// is never dropped, and the drop is logged once the page reads again.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "shell/outbox.h"
#include "tests/shell/window_driver.h"

namespace brm::shell {
namespace {

using brm::testing::TempDir;

TEST(WindowQueue, HeldUpGtkThreadKeepsTheNewestEventsAndEveryAnswer) {
  TempDir home;
  std::string why;
  auto xvfb = StartDisplay(home.path(), &why);
  if (!xvfb) GTEST_SKIP() << why;

  std::mutex logMu;
  std::vector<std::string> logged;
  LogSink oldSink = SetLogSink([&](std::string_view line) {
    std::lock_guard lk(logMu);
    logged.emplace_back(line);
  });

  // "Wait" answers once the test lets it, while the GTK thread is held up.
  std::promise<void> callStarted, answerCall;
  std::shared_future<void> answerGate = answerCall.get_future().share();
  auto shell = WebViewShell::New();
  Options o;
  o.Title = "brindlemark-connect";
  o.Width = 720;
  o.Height = 680;
  o.Page = Assets(brm_page_assets, brm_page_assets_count);
  o.Call = [&](const std::string& method, const json&) -> Result<json> {
    if (method != "Wait") return Error::New("unknown method \"" + method + "\"");
    callStarted.set_value();
    answerGate.wait();
    return json("answered");
  };

  const int kEvents = 3 * static_cast<int>(PageQueue::kDefaultMaxEvents);
  std::thread driver([&] {
    EXPECT_EQ(waitFor(*shell, "return document.readyState + ' ' + typeof brm",
                      [](const json& v) { return v == "complete object"; }),
              "complete object");
    EXPECT_EQ(*shell->Evaluate("window.got = []; brm.on('test:n', (i) => window.got.push(i));"
                               " window.answer = null;"
                               " brm.call('Wait').then((v) => { window.answer = v; });"
                               " return true"),
              true);
    if (callStarted.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the page's call did not arrive";
      answerCall.set_value();
      shell->Quit();
      return;
    }

    // Hold the GTK thread up in a main-loop callback of its own.
    std::promise<void> held, release;
    auto releaseGate = release.get_future().share();
    struct Hold {
      std::promise<void>* held;
      std::shared_future<void> release;
    } hold{&held, releaseGate};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* h = static_cast<Hold*>(data);
          h->held->set_value();
          h->release.wait();
          return G_SOURCE_REMOVE;
        },
        &hold, nullptr);
    held.get_future().wait();

    // The answer is queued among the first events, so that later ones
    // push older events out around it. (Were it queued later it must
    // still arrive; the check below holds either way.)
    for (int i = 0; i < kEvents / 3; ++i) shell->Emit("test:n", json::array({i}));
    answerCall.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = kEvents / 3; i < kEvents; ++i) shell->Emit("test:n", json::array({i}));
    release.set_value();

    json got =
        waitFor(*shell, "return [window.answer, window.got.length, window.got[window.got.length - 1]]",
                [&](const json& v) { return v.is_array() && v[0] == "answered" && v[2] == kEvents - 1; });
    EXPECT_EQ(got[0], json("answered")) << got;
    json events = *shell->Evaluate("return window.got");
    json want = json::array();
    for (int i = kEvents - static_cast<int>(PageQueue::kDefaultMaxEvents); i < kEvents; ++i)
      want.push_back(i);
    EXPECT_TRUE(events == want) << "received " << events.size() << " events, from "
                                << (events.empty() ? json() : events.front()) << " to "
                                << (events.empty() ? json() : events.back());
    shell->Quit();
  });
  Error err = shell->Run(o);
  driver.join();
  SetLogSink(oldSink);
  EXPECT_TRUE(err.ok()) << err.Text();

  const std::regex dropped("webview: the page did not keep up: ([0-9]+) event\\(s\\) dropped");
  uint64_t total = 0;
  for (const auto& line : logged) {
    std::smatch m;
    if (std::regex_search(line, m, dropped)) total += std::stoull(m[1]);
  }
  EXPECT_EQ(total, static_cast<uint64_t>(kEvents) - PageQueue::kDefaultMaxEvents);
}

}  // namespace
}  // namespace brm::shell
