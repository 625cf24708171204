// The program's window: GTK 3 with a WebKitGTK web view showing the page.
//
// The page is served from memory on the "brm" scheme (brm://app/index.html);
// it reaches no network: its content security policy allows only its own
// scheme, and navigation anywhere else is refused (a link the user follows
// opens in the system's browser instead). Calls arrive as script messages
// ("brm" handler) and run on their own tasks; answers and events go back
// through the page's dispatch function. GTK runs on the thread that calls
// Run; everything else hands its work to that thread.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace brm::shell {

class WebViewShell : public Shell, public std::enable_shared_from_this<WebViewShell> {
 public:
  static std::shared_ptr<WebViewShell> New();
  // Whether a window can be opened here (the display answers).
  static bool DisplayAvailable();
  ~WebViewShell() override;

  // Fails at once when no display can be opened.
  Error Run(const Options& options) override;
  void Emit(const std::string& name, const json& args) override;
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) override;
  Error OpenURL(const Context& ctx, const std::string& url) override;
  void Quit() override;

  // Runs `body` as the body of an async function in the page and gives its
  // value (promises awaited) as JSON; for diagnostics and tests. Callable
  // from any thread but the window's, while Run runs.
  Result<json> Evaluate(const std::string& body, Duration timeout = 10s);
  // Saves what the window shows, menu included, as a PNG file.
  Error Screenshot(const std::string& path, Duration timeout = 10s);

  struct Impl;

 private:
  WebViewShell();
  std::unique_ptr<Impl> impl_;
};

}  // namespace brm::shell
