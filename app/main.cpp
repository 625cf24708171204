// brindlemark-connect [--shell=webview|browser|stdio] [--no-open] [enrollment-link];
// --help, --version
//
// One instance per user: a second start hands its link to the running
// instance over the control socket and exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/command_line.h"
#include "base/log.h"
#include "ipc/socket.h"
#include "shell/browser/browser_shell.h"
#include "shell/stdio/stdio_shell.h"
#include "shell/window_module.h"

extern const brm::shell::Asset brm_page_assets[];
extern const size_t brm_page_assets_count;

namespace {

using namespace brm;

// Ends the process without running static destructors: background tasks
// (connection work is not torn down at exit) may still be using them.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[maybe_unused]] bool haveDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s != nullptr && *s != '\0') return true;
  }
  return false;
}

// The shell the command line asked for, or the default: the window when a
// display is available, the stdio shell otherwise (said on standard error).
shell::ShellPtr chooseShell(const app::CommandLine& cl) {
  std::string name = cl.shell;
  if (name.empty()) {
#ifdef BRM_HAVE_WEBVIEW
    // The window's module is loaded only when there is a display to show it
    // on, so a run without one never maps the toolkits.
    if (!haveDisplay()) {
      Logf("no display (DISPLAY and WAYLAND_DISPLAY are unset): using the stdio shell on this terminal");
      name = "stdio";
    } else if (auto window = shell::LoadWindowModule(); !window.ok()) {
      Logf("{}: using the stdio shell on this terminal", window.err().Text());
      name = "stdio";
    } else if ((*window)->DisplayAvailable()) {
      name = "webview";
    } else {
      const char* d = std::getenv("DISPLAY");
      Logf("cannot open the display {}: using the stdio shell on this terminal",
           d && *d ? d : std::getenv("WAYLAND_DISPLAY"));
      name = "stdio";
    }
#elif defined(_WIN32)
    // No WebView2 runtime to build the window on: the page opens in the
    // user's browser.
    Logf("this build has no window (no WebView2): the page opens in your browser");
    name = "browser";
#else
    Logf("this build has no window (built without WebKitGTK): using the stdio shell on this terminal");
    name = "stdio";
#endif
  }
  if (name == "browser") {
    shell::BrowserShell::Config config;
    config.OpenBrowser = !cl.noOpen;
    config.Announce = [](const std::string& url) {
      std::printf("Brindlemark Connect: open %s\n", url.c_str());
      std::fflush(stdout);
    };
    return shell::BrowserShell::New(config);
  }
  if (name == "webview") {
#ifdef BRM_HAVE_WEBVIEW
    auto window = shell::LoadWindowModule();
    if (!window.ok()) {
      std::fprintf(stderr, "brindlemark-connect: %s\n", window.err().Text().c_str());
      finish(2);
    }
    return (*window)->NewShell();
#elif defined(_WIN32)
    std::fprintf(stderr,
                 "brindlemark-connect: this build has no window (no WebView2): use --shell=browser\n");
    finish(2);
#else
    std::fprintf(stderr, "brindlemark-connect: this build has no window (built without WebKitGTK)\n");
    finish(2);
#endif
  }
  return shell::StdioShell::New();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A peer that goes away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif

  app::CommandLine cl = app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.action) {
    case app::CommandLine::Action::Help:
      std::fputs(app::UsageText().c_str(), stdout);
      finish(0);
    case app::CommandLine::Action::Version:
      std::printf("%s\n", app::VersionText().c_str());
      finish(0);
    case app::CommandLine::Action::Fail:
      std::fprintf(stderr, "brindlemark-connect: %s\n\n%s", cl.error.c_str(), app::UsageText().c_str());
      finish(2);
    case app::CommandLine::Action::Run:
      break;
  }

  std::string socketPath;
  if (auto p = app::defaultSocketPath(); p.ok()) socketPath = *p;

  if (!cl.link.empty() && ipc::SendURIToSocket(socketPath, cl.link).ok()) {
    Logf("ipc: handed the link to the running instance");
    finish(0);
  }

  auto a = app::NewApp();
  a->uriQueue.emplace(8);
  if (!cl.link.empty()) a->uriQueue->TrySend(cl.link);

  ipc::ServerPtr server;
  Chan<std::string> queue = *a->uriQueue;
  auto started = ipc::StartServer(socketPath, [queue](const std::string& link) { queue.Send(link); });
  if (started.ok()) {
    server = *started;
  } else {
    Logf("ipc: server start failed: {} (single-instance disabled)", started.err().Text());
  }

  shell::ShellPtr shell = chooseShell(cl);
  app::MethodTable methods = app::BuildMethodTable(a);
  shell::Options options;
  options.Title = "brindlemark-connect";
  options.Width = 720;
  options.Height = 680;
  options.MinWidth = 720;
  options.MinHeight = 600;
  options.Background = {27, 38, 54, 1};
  options.Menus = a->BuildMenu();
  options.Page = shell::Assets(brm_page_assets, brm_page_assets_count);
  if (const shell::Asset* icon = shell::FindAsset(options.Page, "icon.png")) options.IconPNG = icon->Bytes;
  options.DesktopID = "brindlemark-connect";
  options.OnStartup = [a, shell](const Context& ctx) { a->startup(ctx, shell); };
  options.Call = [&methods](const std::string& method, const shell::json& args) {
    return methods.Call(method, args);
  };

  int status = 0;
  if (Error err = shell->Run(options); !err.ok()) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    status = 1;
  }
  if (server) server->Close();
  finish(status);
}
