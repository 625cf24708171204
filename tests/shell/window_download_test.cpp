// The window saves what the page downloads: under Xvfb against the
// development deployment, a user without TOTP sets it up, and "Download .txt"
// of the recovery codes puts them in the user's downloads folder (XDG) under
// a name of their own, beside a file of that name that stays as it was; the
// page says where the file went, or that it could not be saved. The picture
// is kept in the build folder (screenshots/window-recovery-codes-saved.png).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "devstack/totp.h"
#include "tests/devstack/devstack_process.h"
#include "tests/shell/window_driver.h"

namespace brm::shell {
namespace {

using brm::testing::DevstackProcess;
using brm::testing::TempDir;

const std::string kScreenshot = BRM_BINARY_DIR "/screenshots/window-recovery-codes-saved.png";
const std::string kName = "brindlemark-2fa-recovery-codes";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WindowDownload, SavesTheRecoveryCodesInTheDownloadsFolderWithoutReplacingAFile) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
  DevstackProcess ds;
  ASSERT_TRUE(ds.Start({"--enroll-port", "18444", "--session-port", "18443", "--totp-not-set-up"}))
      << ds.StartError();
  TempDir home;
  std::string why;
  auto xvfb = StartDisplay(home.path(), &why);
  if (!xvfb) GTEST_SKIP() << why;
  // The downloads folder as the user's settings name it (not ~/Downloads),
  // with a file of the suggested name in it already.
  ::setenv("HOME", home.path().c_str(), 1);
  { std::ofstream(home / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Pobrane\"\n"; }
  const std::string downloads = home / "Pobrane";
  std::filesystem::create_directories(downloads);
  { std::ofstream(downloads + "/" + kName + ".txt") << "the user's own file\n"; }
  std::filesystem::create_directories(std::filesystem::path(kScreenshot).parent_path());

  auto a = app::NewApp();
  a->uriQueue.emplace(8);
  a->uriQueue->TrySend(ds.EnrollLink());
  auto shell = WebViewShell::New();
  app::MethodTable methods = app::BuildMethodTable(a);
  Options o = WindowOptions(a, shell, methods);

  std::thread driver([&] {
    EnrollAndConnect(*shell);
    // "Enable 2FA", the code of the shown secret, the recovery codes.
    EXPECT_EQ(waitFor(*shell, "return !document.getElementById('btn-totp').hidden",
                      [](const json& v) { return v == true; }),
              true);
    EXPECT_EQ(*shell->Evaluate("document.getElementById('btn-totp').click(); return true"), true);
    EXPECT_EQ(waitFor(*shell, "return !!document.getElementById('totp-uri')",
                      [](const json& v) { return v == true; }),
              true);
    std::string uri =
        shell->Evaluate("return document.getElementById('totp-uri').textContent")->get<std::string>();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(uri, m, std::regex("[?&]secret=([A-Z2-7]+)"))) << uri;
    auto key = devstack::Base32Decode(m[1].str());
    ASSERT_TRUE(key.ok());
    std::string code = devstack::TOTPAt(*key, static_cast<int64_t>(std::time(nullptr)));
    EXPECT_EQ(*shell->Evaluate("document.getElementById('totp-code').value = '" + code +
                               "'; document.getElementById('totp-verify').click(); return true"),
              true);
    json codes =
        waitFor(*shell, "return [...document.querySelectorAll('#totp-codes li')].map((li) => li.textContent)",
                [](const json& v) { return v.is_array() && !v.empty(); });
    ASSERT_TRUE(codes.is_array() && !codes.empty()) << codes;
    std::string want;
    for (const auto& c : codes) want += c.get<std::string>() + "\n";

    // Each download gets a name of its own; the file that was there stays.
    auto download = [&](const std::string& expectPath) {
      EXPECT_EQ(*shell->Evaluate(
                    "const s = document.getElementById('totp-saved'); s.hidden = true;"
                    " s.textContent = ''; document.getElementById('totp-download').click(); return true"),
                true);
      json shown = waitFor(*shell,
                           "const s = document.getElementById('totp-saved');"
                           " return s.hidden ? null : [s.textContent, s.classList.contains('failed')]",
                           [](const json& v) { return v.is_array(); });
      json expected = *shell->Evaluate("return brmPage.t('download.saved', {path: '" + expectPath + "'})");
      EXPECT_EQ(shown, (json{expected, false}));
      EXPECT_EQ(slurp(expectPath), want) << expectPath;
      struct stat st {};
      EXPECT_EQ(::stat(expectPath.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    };
    download(downloads + "/" + kName + " (1).txt");
    EXPECT_TRUE(shell->Screenshot(kScreenshot).ok());
    download(downloads + "/" + kName + " (2).txt");
    EXPECT_EQ(slurp(downloads + "/" + kName + ".txt"), "the user's own file\n");

    // A downloads folder that cannot take the file (a plain file in its
    // place): the page says so, and nothing is written.
    std::filesystem::rename(downloads, downloads + ".away");
    { std::ofstream(downloads) << "not a folder\n"; }
    EXPECT_EQ(*shell->Evaluate("document.getElementById('totp-download').click(); return true"), true);
    json failed = waitFor(*shell,
                          "const s = document.getElementById('totp-saved');"
                          " return s.classList.contains('failed') ? s.textContent : null",
                          [](const json& v) { return v.is_string(); });
    EXPECT_EQ(failed,
              *shell->Evaluate("return brmPage.t('download.failed', {name: '" + kName + ".txt', reason: '" +
                               downloads + ": " + std::strerror(ENOTDIR) + "'})"));
    EXPECT_EQ(slurp(downloads), "not a folder\n");
    std::filesystem::remove(downloads);
    std::filesystem::rename(downloads + ".away", downloads);
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(downloads), std::filesystem::directory_iterator()),
        3);
    shell->Quit();
  });
  Error err = shell->Run(o);
  driver.join();
  EXPECT_TRUE(err.ok()) << err.Text();
}

}  // namespace
}  // namespace brm::shell
