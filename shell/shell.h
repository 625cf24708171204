// The shell: what hosts the page. It carries calls from the page to the
// App's method table and events from the App to the page, and offers the
// few native services the App needs (save dialog, open URL, quit).
//
// The App knows nothing about windows; every shell (stdio today, the web
// view and the browser shell later) implements this one interface, so the
// page and the App are the same everywhere.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/assets.h"

namespace brm::shell {

using json = nlohmann::json;

// Calls a method of the App's table by name with positional arguments (a JSON
// array); the value, or an error whose text the page receives.
using CallFunc = std::function<Result<json>(const std::string& method, const json& args)>;

// What the user can do about an error, carried along with it (find it with
// err.As<Hint>()). Shells show it next to the error's text, which stays as it
// is.
struct Hint {
  std::string Text;
};

// The answer to one call from the page, in the form every shell sends back:
// {"id":..,"result":..}, or {"id":..,"error":..} with a "hint" where the error
// carries one. `who` names the shell in its own failures (no method table, a
// method that threw).
json AnswerCall(const CallFunc& call, const json& id, const std::string& method, const json& args,
                std::string_view who);

// `err` (same text, same causes) with `hint` attached.
inline Error WithHint(const Error& err, std::string hint) {
  return Error::Typed(Hint{std::move(hint)}, err.Text(), err);
}

struct RGBA {
  int r = 0, g = 0, b = 0;
  double a = 1;
};

// One entry of an application menu: a separator, or a label with an
// optional accelerator ("CmdOrCtrl+N": Ctrl on Linux and Windows) and the
// action it runs on the shell's UI thread (it must not block).
struct MenuItem {
  std::string Label;
  std::string Accelerator;
  std::function<void()> Action;
  bool Separator = false;
};
struct Menu {
  std::string Label;
  std::vector<MenuItem> Items;
};

// How the window looks and what it hosts. Shells without a window use only
// OnStartup and Call; the browser shell also serves Assets.
struct Options {
  std::string Title;
  int Width = 0, Height = 0;
  int MinWidth = 0, MinHeight = 0;
  RGBA Background;
  std::vector<Menu> Menus;
  // The page: "index.html" and what it loads.
  Assets Page;
  // The window's icon, a PNG image; empty for the toolkit's default.
  std::string_view IconPNG;
  // The name of the installed desktop entry without ".desktop"; the window
  // carries it as its class (X11) and application id (Wayland), by which
  // the desktop finds the entry's name and icon for the window.
  std::string DesktopID;
  // Called once the window exists, with the shell's context (cancelled when
  // the window closes). Events reach the page only after this.
  std::function<void(const Context& ctx)> OnStartup;
  CallFunc Call;
};

struct SaveDialogOptions {
  std::string Title;
  std::string DefaultFilename;
  struct Filter {
    std::string DisplayName;
    std::string Pattern;  // "*.txt;*.log"
  };
  std::vector<Filter> Filters;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Shows the page and serves calls until the window is closed (or Quit).
  virtual Error Run(const Options& options) = 0;

  // Delivers one named event with positional arguments (a JSON array) to the
  // page. Callable from any thread; events are delivered one at a time.
  virtual void Emit(const std::string& name, const json& args) = 0;

  // Asks the user for a file to save to; an empty path when cancelled.
  virtual Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) = 0;
  // Opens `url` in the system's web browser.
  virtual Error OpenURL(const Context& ctx, const std::string& url) = 0;
  // Ends Run as if the window had been closed.
  virtual void Quit() = 0;
};

using ShellPtr = std::shared_ptr<Shell>;

// Offered by a shell whose page lives in the user's browser, where a file
// is saved by downloading it (found with dynamic_cast).
class Downloads {
 public:
  virtual ~Downloads() = default;
  // Has the page download `content` as a file named `filename`; the
  // browser decides where it goes.
  virtual Error OfferDownload(const Context& ctx, const std::string& filename,
                              const std::string& content) = 0;
};

// Hands `url` to the desktop's opener (xdg-open), with its output kept away
// from the program's own standard streams.
Error OpenWithSystem(const std::string& url);

}  // namespace brm::shell
