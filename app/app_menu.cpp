// The window's menu, the about information and the event-log export.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "app/app.h"
#include "app/build_info.h"

// Builds the window's menu, supplies the version and licence texts, exports the event log and
// opens web addresses. Most menu entries emit an event for the page to act on, while the quit
// entry goes straight to the shell. Code that needs the shell copies the uiShell pointer under
// uiMu and calls it after unlocking; export and address opening return an error while it is unset.
// An export goes through the shell's download interface when it has one, otherwise through a save
// dialog into a file.
extern const brm::shell::Asset brm_notices[];
extern const size_t brm_notices_count;

namespace brm::app {

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// A notice that is not among the built-in assets gives an empty string, so the caller sees missing
// text and not an error.
std::string notice(std::string_view name) {
  const shell::Asset* a = shell::FindAsset(shell::Assets(brm_notices, brm_notices_count), name);
  return a ? trimSpace(a->Bytes) : std::string();
}

}  // namespace

std::vector<shell::Menu> App::BuildMenu() {
  // The handlers hold a weak reference, so the menu does not keep the App alive, and a click after
  // the App is gone does nothing.
  std::weak_ptr<App> weak = weak_from_this();
  auto send = [weak](std::string event) {
    return [weak, event = std::move(event)] {
      if (auto a = weak.lock()) a->emitUI(event, json::array());
    };
  };
  shell::Menu file{"Plik",
                   {
                       {"Dodaj urządzenie", "CmdOrCtrl+N", send("menu:add-device")},
                       {"Zarządzaj urządzeniami", "CmdOrCtrl+D", send("menu:manage-devices")},
                       {"", "", nullptr, true},
                       {"Zamknij", "CmdOrCtrl+Q",
                        [weak] {
                          // Declared outside the locked block so that Quit runs with uiMu
                          // released; anything Quit triggers that takes uiMu would otherwise
                          // deadlock.
                          shell::ShellPtr s;
                          if (auto a = weak.lock()) {
                            std::lock_guard<std::mutex> lk(a->uiMu);
                            s = a->uiShell;
                          }
                          if (s) s->Quit();
                        }},
                   }};
  shell::Menu help{"Pomoc", {{"O programie", "", send("menu:about")}}};
  return {file, help};
}

std::map<std::string, std::string> App::AppInfo() {
  return {
      {"version", trimSpace(buildinfo::kVersion)},
      {"buildCommit", buildinfo::kBuildCommit},
      {"buildDate", buildinfo::kBuildDate},
      {"licenseNotice", notice("LICENSE.txt")},
      {"thirdPartyNotices", notice("THIRD_PARTY_NOTICES.txt")},
  };
}

// 5 March 2031, 14:07:09 gives brindlemark-connect-20310305-140709.log, 39 characters, well within
// the buffer. Two exports in the same second get the same name.
std::string eventLogFileName(const std::tm& local) {
  char buf[64];
  std::strftime(buf, sizeof buf, "brindlemark-connect-%Y%m%d-%H%M%S.log", &local);
  return buf;
}

Error writeEventLogFile(const std::string& path, const std::string& text) {
  if (path.empty()) return {};
  // Only the owner may read the log, also when it replaces an older file.
  struct stat st;
  // The mode passed to open counts only for a file it creates, so an existing file is narrowed
  // here, before the log text goes into it.
  if (::stat(path.c_str(), &st) == 0) (void)::chmod(path.c_str(), 0600);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  Error werr;
  size_t off = 0;
  // write may accept fewer bytes than asked: if 4096 of 10000 go through, off becomes 4096 and the
  // next call asks for the remaining 5904. An interrupted call is repeated from the same offset.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = SysError("write", path, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  Error cerr;
  if (::close(fd) != 0) cerr = SysError("close", path, errno);
  // The descriptor is closed after a failed write too, and the write error wins because it came
  // first. A close error still matters by itself, since some file systems report a failed write
  // only then.
  return !werr.ok() ? werr : cerr;
}

// Returns the bare file name after a download, the full path after a save, and an empty string as
// a success when the dialog gives no path.
Result<std::string> App::ExportEventLog(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string filename = eventLogFileName(local);

  shell::ShellPtr s;
  Context c = Context::Background();
  {
    std::lock_guard<std::mutex> lk(uiMu);
    s = uiShell;
    // Shell and context are read under one lock so that they belong together; the background
    // context stands in while ctx is unset.
    if (ctx) c = *ctx;
  }
  if (!s) return Error::New("app: the window is not open yet");

  // A page in the user's browser saves by downloading.
  if (auto* d = dynamic_cast<shell::Downloads*>(s.get())) {
    if (Error err = d->OfferDownload(c, filename, text); !err.ok()) return err;
    return filename;
  }

  shell::SaveDialogOptions opts;
  opts.Title = "Eksport logu eventów";
  opts.DefaultFilename = filename;
  auto path = s->SaveFileDialog(c, opts);
  if (!path.ok()) return path.err();
  if (path->empty()) return std::string();
  if (Error err = writeEventLogFile(*path, text); !err.ok()) return err;
  return *path;
}

Error App::BrowserOpenURL(const std::string& url) {
  const bool web = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  // Accepts bytes 0x21 to 0x7e, which leaves out spaces, control characters and non-ASCII text;
  // such characters must arrive percent-encoded. A length of 2048 passes and 2049 does not.
  const bool plain =
      std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
  if (!web || !plain || url.size() > 2048) return Error::New("app: only http and https addresses are opened");
  shell::ShellPtr s;
  {
    std::lock_guard<std::mutex> lk(uiMu);
    s = uiShell;
  }
  if (!s) return Error::New("app: the window is not open yet");
  return s->OpenURL(uiContext(), url);
}

}  // namespace brm::app
