// The main window under Xvfb against the development deployment: the user
// enrolls through the page's dialog, connects, and the window shows the
// active connection with the installation reachable. The picture is kept in
// the build folder (screenshots/window-connected.png).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/devstack/devstack_process.h"
#include "tests/shell/window_driver.h"

namespace brm::shell {
namespace {

using brm::testing::DevstackProcess;
using brm::testing::TempDir;

const std::string kScreenshot = BRM_BINARY_DIR "/screenshots/window-connected.png";

TEST(WindowConnected, EnrollsConnectsAndShowsTheReachableInstallation) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps)";
  DevstackProcess ds;
  // The program dials the fixed ports at the deployment's own address.
  ASSERT_TRUE(ds.Start({"--enroll-port", "18444", "--session-port", "18443"})) << ds.StartError();
  TempDir home;
  std::string why;
  auto xvfb = StartDisplay(home.path(), &why);
  if (!xvfb) GTEST_SKIP() << why;
  std::filesystem::create_directories(std::filesystem::path(kScreenshot).parent_path());
  std::filesystem::remove(kScreenshot);

  auto a = app::NewApp();
  a->uriQueue.emplace(8);
  a->uriQueue->TrySend(ds.EnrollLink());
  auto shell = WebViewShell::New();
  app::MethodTable methods = app::BuildMethodTable(a);
  Options o = WindowOptions(a, shell, methods);

  std::thread driver([&] {
    EnrollAndConnect(*shell);
    // The clock has ticked at least once before the picture.
    waitFor(*shell, "return document.getElementById('uptime').textContent",
            [](const json& v) { return v.is_string() && v.get<std::string>() >= "00:00:01"; });
    EXPECT_TRUE(shell->Screenshot(kScreenshot).ok());
    shell->Quit();
  });
  Error err = shell->Run(o);
  driver.join();
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(std::filesystem::exists(kScreenshot));
}

}  // namespace
}  // namespace brm::shell
