#include "shell/webview/webview_shell.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/signal.h"
#include "base/task.h"
#include "shell/outbox.h"
#include "shell/window_module.h"

namespace brm::shell {

namespace {

// The content policy and the address check in decidePolicy spell this scheme out again, so a
// change here must be made there too.
constexpr const char* kScheme = "brm";
constexpr const char* kPageURL = "brm://app/index.html";
// Only the page's own scheme: no network, no other origin.
constexpr const char* kContentPolicy =
    "default-src brm:; img-src brm: data: blob:; style-src brm: 'unsafe-inline'; connect-src brm:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";

// Invalid UTF-8 is replaced; by default dump would throw on it, and file names or error texts may
// hold such bytes.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Runs fn on the GTK thread (the default main context).
// Always queued, never run on the caller's thread: once Run has left
// gtk_main, nobody owns the main context, and running inline there would
// touch the window while Run tears it down (a connection's events keep
// arriving then). Sources of one priority run in the order they were added.
void onUIThread(std::function<void()> fn) {
  // The function goes to the heap because the source outlives this call; the destroy callback
  // below deletes it together with the source.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // An idle source starts at a lower priority, behind GTK's redraws; this one puts the work ahead
  // of them.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // The source runs once and is then removed.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  // The main context keeps its own reference after the attach, so ours can go.
  g_source_unref(source);
}

// "CmdOrCtrl+Shift+N" in GTK's accelerator syntax ("<Control><Shift>n").
std::string gtkAccelerator(const std::string& accel) {
  // Splits at '+': the last part is the key, those before it are modifiers, and a modifier not
  // listed below is left out.
  std::string out, part;
  std::vector<std::string> parts;
  for (char c : accel) {
    if (c == '+') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (i + 1 == parts.size()) {
      // A single character is lowered, while a key name keeps its spelling because GTK's names
      // depend on case: "Alt+F4" becomes "<Alt>F4".
      out += p.size() == 1 ? std::string(1, static_cast<char>(g_ascii_tolower(p[0]))) : p;
    } else if (p == "CmdOrCtrl" || p == "Ctrl" || p == "Control" || p == "Cmd") {
      out += "<Control>";
    } else if (p == "Shift") {
      out += "<Shift>";
    } else if (p == "Alt" || p == "Option") {
      out += "<Alt>";
    }
  }
  return out;
}

// The user's downloads folder (XDG), made when it is missing.
std::string downloadsFolder() {
  // GLib gives null when no downloads folder is configured, and Downloads under the home folder is
  // used instead. A failure to make the folder shows later, when claimDownloadPath cannot create a
  // file in it.
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string dir = xdg != nullptr && *xdg != '\0' ? xdg : std::string(g_get_home_dir()) + "/Downloads";
  g_mkdir_with_parents(dir.c_str(), 0700);
  return dir;
}

// A file name the page suggested, as one plain name inside the folder.
std::string safeFileName(const char* suggested) {
  // Only the last part of a path survives: "../../a/b.txt" gives "b.txt". A null or empty
  // suggestion gives "download".
  gchar* base = g_path_get_basename(suggested != nullptr && *suggested != '\0' ? suggested : "download");
  std::string name = base;
  g_free(base);
  for (char& c : name) {
    // The cast matters for UTF-8: where char is signed, the bytes of an accented letter are
    // negative and would count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == 0x7f) c = '_';
  }
  // The basename of "." or ".." is that same text, which names a folder and not a file.
  if (name.empty() || name == "." || name == ".." || name == "/") name = "download";
  return name;
}

// Creates a new file for the download in dir: the suggested name, or
// "name (1).ext", "name (2).ext", ... when that is taken. Creating it
// exclusively claims the name, so no file of the user's is ever replaced;
// 0600, since what the page saves (recovery codes) is the user's secret.
// Empty, with the reason in *why, when no name could be claimed.
std::string claimDownloadPath(const std::string& dir, const std::string& name, std::string* why) {
  // The last dot splits the name: "a.tar.gz" is tried next as "a.tar (1).gz". A dot at the very
  // start begins no extension, so ".notes" becomes ".notes (1)".
  const size_t dot = name.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0;
  const std::string stem = ext ? name.substr(0, dot) : name;
  const std::string suffix = ext ? name.substr(dot) : "";
  for (int n = 0; n < 1000; ++n) {
    std::string path = dir + "/" + (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Another number helps only when the name is taken; a missing folder or refused access ends
    // the search at once.
    if (errno != EEXIST) {
      *why = g_strerror(errno);
      return "";
    }
  }
  *why = "every name is taken";
  return "";
}

}  // namespace

struct WebViewShell::Impl {
  // Weak because the shell owns this object; a strong pointer would keep both alive for good.
  std::weak_ptr<WebViewShell> self;
  CallFunc call;
  Assets page;

  // GTK objects: used on the GTK thread only.
  GtkWidget* window = nullptr;
  // Null before Run makes it and again once the window is gone. Work queued for the GTK thread may
  // run after that, so it checks this first.
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::vector<std::function<void()>> actions;  // the menu's, kept alive for their items

  // True from just before OnStartup until the main loop ends. Outside that time SaveFileDialog,
  // Evaluate and Screenshot return an error rather than wait for a loop that does not run.
  std::atomic<bool> running{false};
  // Set by Quit and not cleared again, so a Quit that comes before the main loop makes Run skip
  // it.
  std::atomic<bool> quitting{false};

  // Events wait in held until the page's scripts listen. Guarded by mu.
  std::mutex mu;
  bool page_ready = false;
  std::deque<std::string> held;
  static constexpr size_t kMaxHeld = 256;
  // Then what goes to the page (answers at any time) waits here for the GTK
  // thread, bounded as the other shells' outboxes are: a GTK thread held
  // up (a long callback, a native dialog) must not grow it without end.
  // One main-loop callback takes all of it. Guarded by mu.
  PageQueue waiting;
  bool drain_queued = false;

  // Sends a message to the page; on the GTK thread.
  void deliver(const std::string& message) {
    // The window may have closed since the message was queued; the message is then dropped.
    if (view == nullptr) return;
    // The message becomes part of the script's source, so it must be JSON from dumpJSON. A page
    // that has not defined __brmDispatch ignores it.
    std::string script = "window.__brmDispatch && window.__brmDispatch(" + message + ")";
    // With -1 the script ends at its first zero byte; JSON escapes such bytes inside strings, so
    // none cuts the message short.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // Hands what waits to the page; on the GTK thread.
  void drain() {
    std::vector<std::string> out;
    uint64_t dropped = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      drain_queued = false;
      out = waiting.TakeAll();
      dropped = waiting.TakeUnreported();
    }
    for (const auto& m : out) deliver(m);
    if (dropped > 0) ReportDropped("webview", dropped);
  }

  // An event (held until the page listens) or an answer to one of the
  // page's calls (never dropped). Only the first message into an empty queue
  // asks the GTK thread for a drain.
  void enqueue(std::string message, bool event) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (event && !page_ready) {
        if (held.size() >= kMaxHeld) held.pop_front();
        held.push_back(std::move(message));
        return;
      }
      waiting.Push(std::move(message), event);
      if (std::exchange(drain_queued, true)) return;
    }
    // The shell stays while the callback waits (an answer may come after
    // the caller let go of it).
    onUIThread([this, keep = self.lock()] { drain(); });
  }
  void post(std::string message) { enqueue(std::move(message), true); }
  void reply(std::string message) { enqueue(std::move(message), false); }

  // A message from the page; on the GTK thread.
  void received(const std::string& text) {
    json msg = json::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    if (msg.contains("ready")) {
      {
        std::lock_guard<std::mutex> lk(mu);
        page_ready = true;
        for (auto& m : held) waiting.Push(std::move(m), true);
        held.clear();
      }
      drain();
      return;
    }
    json id = msg.contains("id") ? msg["id"] : json(nullptr);
    auto c = msg.find("call");
    if (c == msg.end() || !c->is_string()) {
      deliver(dumpJSON({{"id", id}, {"error", "webview: \"call\" must name a method"}}));
      return;
    }
    json args = msg.contains("args") && msg["args"].is_array() ? msg["args"] : json::array();
    auto owner = self.lock();
    if (!owner) return;
    // Calls may block (a connection waits for the engine); never on the GTK
    // thread.
    Go("webview-call", [owner, call = call, id, method = c->get<std::string>(), args] {
      std::string text = dumpJSON(AnswerCall(call, id, method, args, "webview"));
      owner->impl_->reply(std::move(text));
    });
  }

  // Serves one request of the page's scheme from the embedded files.
  static void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = FindAsset(impl->page, path ? path : "");
    if (asset == nullptr) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The stream neither copies nor frees the bytes, so the asset must stay in place until WebKit
    // has read them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->Bytes.data(), static_cast<gssize>(asset->Bytes.size()), nullptr);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->Bytes.size()));
    // WebKit gets the bare type and the header below the full one: "text/html; charset=utf-8" is
    // cut to "text/html". Without a ';' find gives npos and the whole text is kept.
    std::string mime(asset->MimeType.substr(0, asset->MimeType.find(';')));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    soup_message_headers_append(headers, "Content-Type", std::string(asset->MimeType).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The request and the response hold references of their own, so ours are dropped here.
    g_object_unref(resp);
    g_object_unref(stream);
  }

  // Navigation stays on the page's scheme; the user's links open in the
  // system's browser.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    // FALSE leaves other decisions, such as the one about a response, to WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.rfind("brm://app/", 0) == 0) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // A file the page made itself is saved. (WebKit does not let the page
    // navigate to a blob: address of its scheme at all; data: it does.)
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.rfind("data:", 0) == 0) {
      // Makes WebKit start a download, which arrives at downloadStarted through the context's
      // signal.
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // What got this far does not load in the view. Only a web address the user acted on goes to
    // the system's browser, so a script cannot open pages there by itself.
    if ((u.rfind("https://", 0) == 0 || u.rfind("http://", 0) == 0) &&
        webkit_navigation_action_is_user_gesture(action)) {
      if (Error err = OpenWithSystem(u); !err.ok()) Logf("webview: could not open a link: {}", err.Text());
    }
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // This comes before the new page's scripts run, so their "ready" message is not undone here.
    if (event == WEBKIT_LOAD_STARTED) {
      // A reloaded page listens anew; events wait for it.
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->page_ready = false;
    }
  }

  // A download the page starts (the recovery codes' "Download .txt") goes to
  // the downloads folder under a name of its own; the page hears where it
  // went ("shell:download_saved" with the path) or why it failed
  // ("shell:download_failed" with the name and the reason).
  struct Download {
    Impl* impl;
    // Empty until decideDestination has claimed a file.
    std::string path;
    // Set with the first failure reported, so the signals that follow it report nothing more.
    bool failed = false;
  };

  static void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* d = new Download{static_cast<Impl*>(data), "", false};
    // Ties the record to the download object, which frees it at its own end; the three handlers
    // below may use it until then.
    g_object_set_data_full(G_OBJECT(download), "brm-download", d,
                           [](gpointer p) { delete static_cast<Download*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(&Impl::decideDestination), d);
    g_signal_connect(download, "failed", G_CALLBACK(&Impl::downloadFailed), d);
    g_signal_connect(download, "finished", G_CALLBACK(&Impl::downloadFinished), d);
  }

  static gboolean decideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* d = static_cast<Download*>(data);
    const std::string dir = downloadsFolder(), name = safeFileName(suggested);
    std::string why;
    d->path = claimDownloadPath(dir, name, &why);
    if (d->path.empty()) {
      // Set before the cancel below, because cancelling raises "failed" and the page would
      // otherwise hear of a second failure.
      d->failed = true;
      Logf("webview: no file for a download in {}: {}", dir, why);
      d->impl->event("shell:download_failed", json::array({name, dir + ": " + why}));
      webkit_download_cancel(download);
      return TRUE;
    }
    // WebKit is given an address here, not a path, so a name like "a b.txt" ends as "a%20b.txt".
    gchar* uri = g_filename_to_uri(d->path.c_str(), nullptr, nullptr);
    // The file is the one just claimed above; nothing else is overwritten.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void downloadFailed(WebKitDownload*, GError* error, gpointer data) {
    auto* d = static_cast<Download*>(data);
    if (d->failed) return;
    d->failed = true;
    // Claiming the name created the file; without this a failed download would leave an empty or
    // partial one behind.
    if (!d->path.empty()) ::unlink(d->path.c_str());
    // Both branches allocate, so one g_free below fits either. Before a file is claimed the page
    // hears the name "download".
    gchar* base = d->path.empty() ? g_strdup("download") : g_path_get_basename(d->path.c_str());
    d->impl->event("shell:download_failed",
                   json::array({base, error != nullptr ? error->message : "failed"}));
    g_free(base);
    Logf("webview: a download failed: {}", error != nullptr ? error->message : "?");
  }

  static void downloadFinished(WebKitDownload*, gpointer data) {
    auto* d = static_cast<Download*>(data);
    // WebKit raises "finished" after "failed" as well, so the flag decides whether the file counts
    // as saved.
    if (d->failed || d->path.empty()) return;
    d->impl->event("shell:download_saved", json::array({d->path}));
  }

  // Unlike Emit, this sends args as they are, so callers pass an array.
  void event(const std::string& name, const json& args) { post(dumpJSON({{"event", name}, {"args", args}})); }

  static void scriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The page must send its JSON as a string; a script object is ignored.
    if (!jsc_value_is_string(value)) return;
    // This copy is ours to free, while the value belongs to the result.
    char* text = jsc_value_to_string(value);
    static_cast<Impl*>(data)->received(text);
    g_free(text);
  }

  static void menuActivated(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

  GtkWidget* buildMenuBar(const std::vector<Menu>& menus) {
    // New widgets carry a floating reference that the container they are put in takes over, so
    // nothing is released here.
    GtkWidget* bar = gtk_menu_bar_new();
    // The signal handlers keep pointers to elements of this vector, which would move if it grew.
    // Room is reserved first, and the check below stops adding once it is used up.
    actions.reserve(64);
    for (const Menu& m : menus) {
      GtkWidget* top = gtk_menu_item_new_with_label(m.Label.c_str());
      GtkWidget* sub = gtk_menu_new();
      // Run must have made the accelerator group before this.
      gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      for (const MenuItem& item : m.Items) {
        if (item.Separator) {
          gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* w = gtk_menu_item_new_with_label(item.Label.c_str());
        if (item.Action && actions.size() < actions.capacity()) {
          actions.push_back(item.Action);
          g_signal_connect(w, "activate", G_CALLBACK(menuActivated), &actions.back());
        }
        if (!item.Accelerator.empty()) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(gtkAccelerator(item.Accelerator).c_str(), &key, &mods);
          // Text that GTK cannot parse leaves key at 0, and the item then has no shortcut.
          if (key != 0) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  void setIcon(std::string_view png) {
    // The icon is optional: without data, or with data that does not decode, the window keeps its
    // default and Run goes on.
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the pixbuf; the window takes its own reference before the loader is
      // released.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(window), icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
};

std::shared_ptr<WebViewShell> WebViewShell::New() {
  auto s = std::shared_ptr<WebViewShell>(new WebViewShell());
  // A weak pointer to the shell can be had only once a shared_ptr owns it, so this is done here
  // and not in the constructor. Without it received would drop the page's calls.
  s->impl_->self = s;
  return s;
}

// Returns false when no display can be opened, where gtk_init would end the program.
bool WebViewShell::DisplayAvailable() { return gtk_init_check(nullptr, nullptr); }

WebViewShell::WebViewShell() : impl_(std::make_unique<Impl>()) {}
// Defined after Impl because unique_ptr needs the full type to delete it.
WebViewShell::~WebViewShell() = default;

// Blocks the calling thread, which serves as the GTK thread meanwhile. Handlers are connected
// before the page loads, so that no request or message is missed, and the view's are cut off
// before the window is destroyed.
Error WebViewShell::Run(const Options& options) {
  // GTK takes the window's class from the program name, which it cannot
  // learn from argv here; it must be set before the display is opened.
  if (!options.DesktopID.empty() && g_get_prgname() == nullptr) g_set_prgname(options.DesktopID.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error::New("webview: cannot open the display");
  Impl& im = *impl_;
  im.call = options.Call;
  im.page = options.Page;

  // An ephemeral context keeps cookies and other page data in memory and writes none to disk.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, kScheme, &Impl::serveScheme, &im, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // A local scheme cannot be linked to from pages of non-local schemes.
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  g_signal_connect(web, "download-started", G_CALLBACK(&Impl::downloadStarted), &im);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can slip in between. The part after
  // "::" must equal the registered name.
  g_signal_connect(content, "script-message-received::brm", G_CALLBACK(&Impl::scriptMessage), &im);
  webkit_user_content_manager_register_script_message_handler(content, "brm");

  // Both properties can be set only while the view is constructed, so they are passed here.
  im.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(im.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // GDK wants colours from 0 to 1: a red of 51 becomes 0.2. Alpha is passed on unchanged.
  GdkRGBA bg{options.Background.r / 255.0, options.Background.g / 255.0, options.Background.b / 255.0,
             options.Background.a};
  webkit_web_view_set_background_color(im.view, &bg);
  g_signal_connect(im.view, "decide-policy", G_CALLBACK(&Impl::decidePolicy), &im);
  g_signal_connect(im.view, "load-changed", G_CALLBACK(&Impl::loadChanged), &im);

  im.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(im.window), options.Title.c_str());
  if (options.Width > 0 && options.Height > 0) {
    gtk_window_set_default_size(GTK_WINDOW(im.window), options.Width, options.Height);
  }
  if (options.MinWidth > 0 || options.MinHeight > 0) {
    GdkGeometry geometry{};
    geometry.min_width = options.MinWidth;
    geometry.min_height = options.MinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(im.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  im.setIcon(options.IconPNG);
  im.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(im.window), im.accel);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (!options.Menus.empty())
    gtk_box_pack_start(GTK_BOX(box), im.buildMenuBar(options.Menus), FALSE, FALSE, 0);
  // The view expands and fills, so it gets the height that the menu bar leaves.
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(im.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(im.window), box);
  // Closing the window ends Run.
  gulong onDestroy = g_signal_connect(im.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                                        auto* impl = static_cast<Impl*>(data);
                                        // Cleared before the loop ends, so work still queued finds
                                        // no window or view.
                                        impl->window = nullptr;
                                        impl->view = nullptr;
                                        // The level is 0 outside gtk_main, where there is no loop
                                        // to quit.
                                        if (gtk_main_level() > 0) gtk_main_quit();
                                      }),
                                      &im);

  webkit_web_view_load_uri(im.view, kPageURL);
  gtk_widget_show_all(im.window);
  gtk_widget_grab_focus(GTK_WIDGET(im.view));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Set before OnStartup, so tasks started there can already open dialogs or run scripts.
  im.running = true;
  if (options.OnStartup) options.OnStartup(ctx);
  if (!im.quitting) gtk_main();
  im.running = false;
  // Cancelled before the window is taken down, so work started with this context learns of the end
  // first.
  cancel();

  // After a Quit the window still exists. Its handlers are cut off first, so destroying it does
  // not call back into this object; after a close by the user the pointer is already null.
  if (im.window != nullptr) {
    g_signal_handlers_disconnect_by_data(im.view, &im);
    g_signal_handler_disconnect(im.window, onDestroy);
    gtk_widget_destroy(im.window);
  }
  im.window = nullptr;
  im.view = nullptr;
  g_signal_handlers_disconnect_by_data(web, &im);
  g_object_unref(content);
  g_object_unref(web);
  // Calls still queued for the GTK thread run (and find no view) here.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return {};
}

void WebViewShell::Emit(const std::string& name, const json& args) {
  // The page gets a list in each case: an array stays as it is, null becomes [] and a single 5
  // becomes [5].
  json list = args.is_array() ? args : args.is_null() ? json::array() : json::array({args});
  impl_->post(dumpJSON({{"event", name}, {"args", list}}));
}

Result<std::string> WebViewShell::SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) {
  if (!impl_->running) return Error::New("webview: the window is not open");
  // Shared by the waiting caller and the GTK thread, so it lasts until both are done with it. The
  // dialog pointer is used on the GTK thread only and needs no lock.
  struct Answer {
    Chan<Result<std::string>> done{1};
    GtkFileChooserNative* dialog = nullptr;
  };
  auto answer = std::make_shared<Answer>();
  Impl* im = impl_.get();
  // The options are copied, because the caller may return on a cancelled context before this runs.
  onUIThread([im, answer, options] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(options.Title.c_str(), GTK_WINDOW(im->window),
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    answer->dialog = d;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.DefaultFilename.empty())
      gtk_file_chooser_set_current_name(chooser, options.DefaultFilename.c_str());
    for (const auto& f : options.Filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.DisplayName.c_str());
      std::string pattern;
      // The added ';' closes the last pattern: "*.txt;*.log" adds two patterns, and empty parts
      // add none.
      for (char c : f.Pattern + ";") {
        if (c != ';') {
          pattern += c;
        } else if (!pattern.empty()) {
          gtk_file_filter_add_pattern(filter, pattern.c_str());
          pattern.clear();
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The C callback takes a plain pointer, so a shared pointer is put on the heap for it; the
    // closure's notify deletes it when the handler goes.
    auto* keep = new std::shared_ptr<Answer>(answer);
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto& a = *static_cast<std::shared_ptr<Answer>*>(data);
          std::string path;
          // Other responses leave the path empty, which the caller reads as cancelled.
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = file;
              g_free(file);
            }
          }
          a->done.TrySend(path);
          // Cleared before the release, so a hide queued later does not touch a dialog that is
          // gone.
          a->dialog = nullptr;
          g_object_unref(dialog);
        }),
        keep, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });

  std::optional<Result<std::string>> got;
  std::vector<SelectCase> cases{SelectCase::Recv(answer->done, &got), SelectCase::On(ctx.Done())};
  if (Select(cases, std::nullopt) == 0 && got) return *got;
  // The context ended first. The user may still answer before this runs, so the pointer is checked
  // on the GTK thread, where it is also cleared.
  onUIThread([answer] {
    if (answer->dialog != nullptr) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(answer->dialog));
  });
  return ctx.Err();
}

Error WebViewShell::OpenURL(const Context&, const std::string& url) { return OpenWithSystem(url); }

void WebViewShell::Quit() {
  // The flag serves a Quit that comes before the main loop; the queued function ends a loop that
  // already runs, on that loop's own thread.
  impl_->quitting = true;
  onUIThread([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// The text is the body of an async JavaScript function, so it needs "return" to give a value, and
// a returned promise is awaited first.
Result<json> WebViewShell::Evaluate(const std::string& body, Duration timeout) {
  if (!impl_->running) return Error::New("webview: the window is not open");
  auto done = std::make_shared<Chan<Result<json>>>(1);
  Impl* im = impl_.get();
  onUIThread([im, done, body] {
    // The window may have closed between the check above and this point.
    if (im->view == nullptr) {
      done->TrySend(Error::New("webview: the window is closed"));
      return;
    }
    auto* keep = new std::shared_ptr<Chan<Result<json>>>(done);
    webkit_web_view_call_async_javascript_function(
        im->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes over the heap pointer, so each way out of the callback frees it.
          std::unique_ptr<std::shared_ptr<Chan<Result<json>>>> ch(
              static_cast<std::shared_ptr<Chan<Result<json>>>*>(data));
          GError* err = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (value == nullptr) {
            (*ch)->TrySend(Error::New(std::string("webview: script failed: ") + (err ? err->message : "?")));
            if (err) g_error_free(err);
            return;
          }
          json out;
          // undefined has no JSON form and comes back as null, as for a script without a return.
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            out = text ? json::parse(text, nullptr, false) : json();
            g_free(text);
          }
          g_object_unref(value);
          (*ch)->TrySend(out);
        },
        keep);
  });
  // A timeout does not stop the script; its late result goes to the channel, which the callback's
  // pointer keeps alive.
  auto r = done->Recv(Now() + timeout);
  if (!r) return Error::New("webview: the script did not finish in time");
  return *r;
}

Error WebViewShell::Screenshot(const std::string& path, Duration timeout) {
  if (!impl_->running) return Error::New("webview: the window is not open");
  auto done = std::make_shared<Chan<Error>>(1);
  Impl* im = impl_.get();
  onUIThread([im, done, path] {
    GdkWindow* w = im->window ? gtk_widget_get_window(im->window) : nullptr;
    if (w == nullptr || im->view == nullptr) {
      done->TrySend(Error::New("webview: the window is not shown"));
      return;
    }
    // The window as the X server shows it (menu bar, frame), with the page
    // as WebKit drew it on top: the web view may draw through the GPU,
    // where the X server's copy of the window does not see it.
    GdkPixbuf* frame = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (frame == nullptr) {
      done->TrySend(Error::New("webview: the window could not be read"));
      return;
    }
    int x = 0, y = 0;
    // Finds where the view lies in the window: under a menu bar 25 high x is 0 and y is 25, and
    // the page is painted there.
    gtk_widget_translate_coordinates(GTK_WIDGET(im->view), im->window, 0, 0, &x, &y);
    // Carries what the snapshot callback needs after this function has returned. It holds a
    // reference to the frame that the callback must release.
    struct Job {
      std::shared_ptr<Chan<Error>> done;
      std::string path;
      GdkPixbuf* frame;
      int x, y;
    };
    auto* job = new Job{done, path, frame, x, y};
    webkit_web_view_get_snapshot(
        im->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Job> j(static_cast<Job*>(data));
          GError* err = nullptr;
          cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          int width = gdk_pixbuf_get_width(j->frame), height = gdk_pixbuf_get_height(j->frame);
          cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
          cairo_t* cr = cairo_create(out);
          gdk_cairo_set_source_pixbuf(cr, j->frame, 0, 0);
          cairo_paint(cr);
          // Without a page picture the frame alone is painted and written, but the result is still
          // an error.
          if (page != nullptr) {
            cairo_set_source_surface(cr, page, j->x, j->y);
            cairo_paint(cr);
            cairo_surface_destroy(page);
          }
          cairo_destroy(cr);
          g_object_unref(j->frame);
          cairo_status_t st = cairo_surface_write_to_png(out, j->path.c_str());
          cairo_surface_destroy(out);
          if (page == nullptr) {
            j->done->TrySend(
                Error::New(std::string("webview: page snapshot: ") + (err ? err->message : "?")));
          } else if (st != CAIRO_STATUS_SUCCESS) {
            j->done->TrySend(
                Error::New(std::string("webview: save screenshot: ") + cairo_status_to_string(st)));
          } else {
            j->done->TrySend(Error());
          }
          if (err) g_error_free(err);
        },
        job);
  });
  // After a timeout the snapshot may still complete and write its file.
  auto r = done->Recv(Now() + timeout);
  if (!r) return Error::New("webview: no screenshot in time");
  return *r;
}

}  // namespace brm::shell

// The entry the program looks up when it loads this shell as its window
// module.
extern "C" {
// NOLINTNEXTLINE: looked up by name with dlsym
extern const brm::shell::WindowModule brm_window_module;
// A const object at namespace scope is private to its source file by default; the extern
// declaration above makes its name visible to the lookup.
const brm::shell::WindowModule brm_window_module{
    brm::shell::kWindowModuleABI,
    [] { return brm::shell::WebViewShell::DisplayAvailable(); },
    []() -> std::shared_ptr<brm::shell::Shell> { return brm::shell::WebViewShell::New(); },
};
}
