// The about information and the event-log export through the stdio shell of
// the real program, the save dialog answered by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "app/app.h"
#include "tests/app/process.h"

namespace brm::testing {
namespace {

using json = nlohmann::json;

// Returns the bytes unchanged, so CR LF and UTF-8 survive for exact comparison. A file that cannot
// be opened gives an empty string, which shows up only in the caller's comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// For a string of whitespace alone the first erase empties it; the second search then returns
// npos, and npos + 1 wraps to 0, so the erase is valid and the result is empty.
std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  return s;
}

// No line gives JSON null and a malformed line gives a discarded value instead of an exception;
// is_object() is false for both.
json parseLine(const std::optional<std::string>& line) {
  if (!line) return nullptr;
  return json::parse(*line, nullptr, false);
}

// Builds a line predicate that holds its own copies of key and value. contains() has to come
// before j[key], because operator[] on a mutable object would insert a missing key as null.
auto hasKey(const std::string& key, const json& value) {
  return [key, value](const std::string& l) {
    json j = json::parse(l, nullptr, false);
    return j.is_object() && j.contains(key) && j[key] == value;
  };
}

TEST(AboutBox, AppInfoCarriesTheBuildAndTheEmbeddedNotices) {
  // Locals are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the Process object is gone.
  TempDir home;
  Process p({"--shell=stdio"}, {{"XDG_CONFIG_HOME", home.path()}});
  ASSERT_TRUE(p.Started());
  p.Write(R"({"id":1,"call":"AppInfo","args":[]})");
  json info = parseLine(p.ReadLineUntil(hasKey("id", 1))).value("result", json());
  ASSERT_TRUE(info.is_object()) << p.StderrUntil("", std::chrono::milliseconds(100));

  // The exact size makes a newly added field fail here until it gets a check of its own.
  EXPECT_EQ(info.size(), 5u) << info.dump();
  EXPECT_EQ(info["version"], trimmed(readFile(BRM_SOURCE_DIR "/VERSION")));
  EXPECT_TRUE(std::regex_match(info["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
  std::string commit = info["buildCommit"];
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{7}")) || commit == "unknown") << commit;
  std::string date = info["buildDate"];
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}Z)"))) << date;
  std::tm tm{};
  // The trailing Z means UTC, so timegm converts the fields without applying the local time zone;
  // mktime would shift the result by its offset.
  strptime(date.c_str(), "%Y-%m-%dT%H:%MZ", &tm);
  EXPECT_LE(timegm(&tm), std::time(nullptr) + 60) << "a build time in the future: " << date;

  EXPECT_EQ(info["licenseNotice"], trimmed(readFile(BRM_SOURCE_DIR "/app/notices/LICENSE.txt")));
  EXPECT_EQ(info["thirdPartyNotices"],
            trimmed(readFile(BRM_SOURCE_DIR "/app/notices/THIRD_PARTY_NOTICES.txt")));
  EXPECT_NE(info["licenseNotice"].get<std::string>().find("Brindlemark"), std::string::npos);
}

// Every shared library the program links is named in the component notices
// (or is the C library, which the notices name as such).
TEST(AboutBox, ThirdPartyNoticesNameEveryLinkedLibrary) {
  std::string notices = readFile(BRM_SOURCE_DIR "/app/notices/THIRD_PARTY_NOTICES.txt");
  // soname prefix -> the component's name in the notices
  const std::vector<std::pair<std::string, std::string>> known = {
      {"libssl", "OpenSSL"},
      {"libcrypto", "OpenSSL"},
      {"libfmt", "{fmt}"},
      {"libsecret", "libsecret"},
      {"libglib", "GLib"},
      {"libgobject", "GLib"},
      {"libgio", "GLib"},
      {"libgmodule", "GLib"},
      {"libgtk-3", "GTK"},
      {"libgdk-3", "GTK"},
      {"libwebkit2gtk", "WebKitGTK"},
      {"libjavascriptcoregtk", "WebKitGTK"},
      {"libsoup", "libsoup"},
      {"libcairo", "cairo"},
      {"libpango", "Pango"},
      {"libgdk_pixbuf", "gdk-pixbuf"},
      {"libatk", "ATK"},
      {"libharfbuzz", "HarfBuzz"},
      {"libstdc++", "libstdc++"},
      {"libgcc_s", "libgcc"},
      {"libm.", "GNU C Library"},
      {"libc.", "GNU C Library"},
      {"ld-linux", "GNU C Library"},
      {"libz.", "zlib"},
  };
  // popen succeeds even when readelf is absent, since the shell itself starts. With stderr
  // discarded, that case appears as empty output and leads to the skip below. The dynamic section
  // lists direct dependencies only, not those the libraries pull in themselves.
  FILE* f = ::popen(("readelf -d " + kBinary + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  if (out.empty()) GTEST_SKIP() << "readelf (binutils) is not installed";
  // Captures the soname between the brackets: "(NEEDED) Shared library: [libz.so.1]" yields
  // "libz.so.1".
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  int count = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), needed); it != std::sregex_iterator(); ++it) {
    std::string lib = (*it)[1];
    // A sanitizer build's runtime is not shipped.
    if (std::regex_search(lib, std::regex("^lib(t|a|ub|l)san\\."))) continue;
    ++count;
    std::string name;
    // rfind with position 0 matches only at the start, so "libz.so.1" finds "zlib". The dot in
    // "libc." keeps that entry from also claiming libcairo or libcrypto.
    for (const auto& [prefix, component] : known) {
      if (lib.rfind(prefix, 0) == 0) name = component;
    }
    EXPECT_FALSE(name.empty()) << lib << " is linked but not known to this test: add it to the notices";
    if (!name.empty()) {
      EXPECT_NE(notices.find(name), std::string::npos) << lib << ": " << name;
    }
  }
  // Without this, a change in readelf's output format that the regex no longer matches would let
  // the loop run zero times and the test pass.
  EXPECT_GT(count, 0);
}

TEST(EventLogExport, DefaultFileNameUsesLocalTimeWithLeadingZeros) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 below is March and appears as "03" in
  // the name.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  EXPECT_EQ(app::eventLogFileName(tm), "brindlemark-connect-20260304-090507.log");
}

// Both members stay null when no dialog request arrives, so a test can tell that case apart by
// dialog.is_object().
struct Exported {
  json dialog;  // the dialog request the program wrote
  json answer;  // the call's answer line
};

// Runs ExportEventLog(text) as call `id` and answers its dialog, the
// program's `nth` (from 1), with `path`.
Exported exportLog(Process& p, int id, int nth, const std::string& text, const std::string& path) {
  // The call is answered only after its dialog is, so the steps must run in this order: send the
  // call, wait for the dialog request, answer it, then wait for the result.
  p.Write(json{{"id", id}, {"call", "ExportEventLog"}, {"args", {text}}}.dump());
  Exported e;
  e.dialog = parseLine(p.ReadLineUntil([nth](const std::string& l) {
    json j = json::parse(l, nullptr, false);
    return j.is_object() && j.value("dialog", "") == "save" && j.value("id", 0) == nth;
  }));
  if (!e.dialog.is_object()) return e;
  p.Write(json{{"dialog", e.dialog["id"]}, {"path", path}}.dump());
  // Dialog requests carry an "id" too, and hasKey cannot tell them from answers. The tests
  // therefore use call ids such as 9 and 10, away from the dialog numbers 1 and 2.
  e.answer = parseLine(p.ReadLineUntil(hasKey("id", id)));
  return e;
}

TEST(EventLogExport, WritesOwnerOnlyOverAnExistingFile) {
  TempDir home;
  std::string target = home / "events.log";
  // The old content is longer than the new text and the mode is wider than 0600, so leftover bytes
  // or permissions kept from the existing file would both be caught.
  std::ofstream(target) << "an older and much longer log that must disappear completely\n";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  // The default name uses local time; TZ=UTC for the program makes it comparable with gmtime_r
  // below, whatever the zone of the test machine.
  Process p({"--shell=stdio"}, {{"XDG_CONFIG_HOME", home.path()}, {"TZ", "UTC"}});
  ASSERT_TRUE(p.Started());
  std::time_t before = std::time(nullptr);
  const std::string text = "12:00:01 tunnel:session_ready\n12:00:02 Ünïcødé line\r\n";
  Exported e = exportLog(p, 9, 1, text, target);
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(e.dialog.is_object()) << p.StderrUntil("", std::chrono::milliseconds(100));

  EXPECT_EQ(e.dialog["title"], "Eksport logu eventów");
  EXPECT_EQ(e.dialog["filters"], json::array());
  std::string name = e.dialog["default_filename"];
  bool inRange = false;
  // The name was made at some second between before and after. If the export starts at 09:05:07
  // and ends at 09:05:08, either name is accepted.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char want[64];
    strftime(want, sizeof want, "brindlemark-connect-%Y%m%d-%H%M%S.log", &tm);
    inRange = inRange || name == want;
  }
  EXPECT_TRUE(inRange) << name;

  EXPECT_EQ(e.answer, (json{{"id", 9}, {"result", target}}));
  EXPECT_EQ(readFile(target), text);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EventLogExport, CancelWritesNothingAndFailuresReachThePage) {
  TempDir home;
  Process p({"--shell=stdio"}, {{"XDG_CONFIG_HOME", home.path()}});
  ASSERT_TRUE(p.Started());

  // An empty path stands for a cancelled dialog, which must come back as an empty result and not
  // as an error.
  Exported cancelled = exportLog(p, 9, 1, "text", "");
  EXPECT_EQ(cancelled.answer, (json{{"id", 9}, {"result", ""}}));

  // The parent folder does not exist, so the file cannot be created. This is the same process's
  // second dialog, hence nth 2.
  std::string missing = home / "no-such-folder/events.log";
  Exported failed = exportLog(p, 10, 2, "text", missing);
  ASSERT_TRUE(failed.answer.is_object());
  EXPECT_FALSE(failed.answer.contains("result"));
  EXPECT_NE(failed.answer.value("error", "").find("no-such-folder"), std::string::npos) << failed.answer;

  // Only the configuration folder the program made itself is left.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    left.push_back(entry.path().filename().string());
  }
  // Comparing the whole list also shows that the failed export did not create the missing folder.
  EXPECT_EQ(left, std::vector<std::string>{"brindlemark-connect"});
}

TEST(AboutBox, OnlyWebAddressesReachTheSystemBrowser) {
  TempDir home;
  Process p({"--shell=stdio"}, {{"XDG_CONFIG_HOME", home.path()}});
  ASSERT_TRUE(p.Started());
  int id = 20;
  // id is captured by reference and raised before each request, so after a call it still names the
  // latest one; the check on the accepted address relies on that.
  auto open = [&](const std::string& url) {
    p.Write(json{{"id", ++id}, {"call", "BrowserOpenURL"}, {"args", {url}}}.dump());
    return parseLine(p.ReadLineUntil(hasKey("id", id)));
  };
  // Covers other schemes, a missing colon, and https addresses spoiled by a space or a line break.
  for (const std::string& url :
       {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
        std::string("brindlemark-connect://enroll?x=1"), std::string("HTTPS//x"),
        std::string("https://a.example/ b"), std::string("https://a.example/\n--x")}) {
    SCOPED_TRACE(url);
    json answer = open(url);
    EXPECT_EQ(answer.value("error", ""), "app: only http and https addresses are opened") << answer;
  }
  const std::string site = "https://brindlemark.example/";
  json opened = open(site);
  EXPECT_EQ(opened, (json{{"id", id}, {"result", nullptr}}));
  json shown = parseLine(p.ReadLineUntil([](const std::string& l) {
    json j = json::parse(l, nullptr, false);
    return j.is_object() && j.value("event", "") == "shell:open_url";
  }));
  EXPECT_EQ(shown.value("args", json()), json::array({site}));
}

}  // namespace
}  // namespace brm::testing
