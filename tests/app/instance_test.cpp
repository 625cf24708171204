// One instance per user: two real processes and the control socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/app/process.h"

namespace brm::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the real program as child processes and judges it by its output lines, error text and exit
// codes. Each test has its own temporary configuration directory, so instances meet only within
// one test. Usually startInstance brings up a process that already answers calls; later processes
// then find its control socket and either hand over a link and exit, or run alongside it. The
// command line tests also check which arguments are refused, and with which exit code.
const std::string kLink = "brindlemark-connect://enroll?tenant=acme&token=t0k";

bool isURIReceived(const std::string& line, const std::string& link) {
  // Lines that are not JSON parse to a non-object and stop at the first test. `args` must hold
  // exactly this one link, so a link with anything appended does not match.
  json j = json::parse(line, nullptr, false);
  return j.is_object() && j.value("event", "") == "uri:received" && j["args"] == json::array({link});
}

// Starts an instance and waits until it serves calls (its control socket is
// set up before the shell runs).
std::unique_ptr<Process> startInstance(const std::string& home,
                                       std::vector<std::string> args = {"--shell=stdio"}) {
  auto p = std::make_unique<Process>(args, std::map<std::string, std::string>{{"XDG_CONFIG_HOME", home}});
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(p->Started());
  p->Write(R"({"id":"ready","call":"ActiveDevice","args":[]})");
  // Matches the whole line, so the reply must carry the id sent above and an empty result. On
  // failure the error output so far is added to the message.
  EXPECT_TRUE(p->ReadLineUntil([](const std::string& l) { return l == R"({"id":"ready","result":""})"; }))
      << p->StderrUntil("", milliseconds(100));
  return p;
}

TEST(SingleInstance, SecondStartHandsItsLinkOverAndExits) {
  TempDir home;
  auto first = startInstance(home.path());

  std::string sock = home.path() + "/brindlemark-connect/control.sock";
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 also keeps the setuid, setgid and sticky bits, so equality with 0600 means none
  // of them is set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home.path() + "/brindlemark-connect").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An operating system passes the link as the only argument.
  Process second({kLink}, {{"XDG_CONFIG_HOME", home.path()}});
  // Exit code 0 within the time limit shows that the second process did not stay on as an instance
  // of its own.
  EXPECT_EQ(second.Wait(seconds(5)), 0);
  EXPECT_TRUE(second.Lines().empty());
  // scripts/run reads this line to keep its deployment for the running instance.
  EXPECT_NE(second.StderrUntil("\n").find("ipc: handed the link to the running instance\n"),
            std::string::npos);
  EXPECT_TRUE(first->ReadLineUntil([](const std::string& l) { return isURIReceived(l, kLink); }));
}

TEST(SingleInstance, SecondStartWithoutLinkRunsAlone) {
  TempDir home;
  auto first = startInstance(home.path());
  std::string sock = home.path() + "/brindlemark-connect/control.sock";

  auto second = startInstance(home.path());
  // Waits for the last words of the message, so that both searches below see it whole.
  std::string err = second->StderrUntil("(single-instance disabled)");
  EXPECT_NE(err.find("ipc: server start failed: listen " + sock + ": "), std::string::npos) << err;
  EXPECT_NE(err.find("address already in use (single-instance disabled)\n"), std::string::npos) << err;
  // No value from Wait means the process has not exited within the 100 ms.
  EXPECT_FALSE(second->Wait(milliseconds(100)).has_value()) << "the second instance must run on";

  // Links still go to the first instance only.
  Process third({kLink}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(third.Wait(seconds(5)), 0);
  EXPECT_TRUE(first->ReadLineUntil([](const std::string& l) { return isURIReceived(l, kLink); }));
  // Absence can only be shown by waiting. The first instance already has the link at this point,
  // so 200 ms is time for a stray second delivery.
  EXPECT_FALSE(
      second->ReadLineUntil([](const std::string& l) { return isURIReceived(l, kLink); }, milliseconds(200)));
}

TEST(SingleInstance, StaleSocketOfAKilledInstanceIsRecovered) {
  TempDir home;
  std::string sock = home.path() + "/brindlemark-connect/control.sock";
  {
    auto crashed = startInstance(home.path());
    // SIGKILL cannot be caught, so no cleanup runs in the process and its socket file stays.
    crashed->Kill(SIGKILL);
    EXPECT_FALSE(crashed->Wait(seconds(5)).has_value());  // ended by the signal
  }
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0) << "a killed instance leaves its socket file behind";

  // A first start with a link finds nobody, becomes the instance and shows
  // its own link.
  auto next = startInstance(home.path(), {"--shell=stdio", kLink});
  EXPECT_TRUE(next->ReadLineUntil([](const std::string& l) { return isURIReceived(l, kLink); }));
  EXPECT_EQ(next->StderrUntil("server start failed", milliseconds(100)).find("server start failed"),
            std::string::npos);

  // The added parameter sets this link apart from the one `next` was started with, so the earlier
  // event cannot satisfy the check below.
  Process handover({kLink + "&again=1"}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(handover.Wait(seconds(5)), 0);
  EXPECT_TRUE(next->ReadLineUntil([](const std::string& l) { return isURIReceived(l, kLink + "&again=1"); }));
}

TEST(SingleInstance, EndOfInputClosesTheProgramAndItsSocket) {
  TempDir home;
  auto first = startInstance(home.path());
  // With the stdio shell the end of input is a normal way to quit, hence exit code 0 and not an
  // error.
  first->CloseStdin();
  EXPECT_EQ(first->Wait(seconds(5)), 0);

  // The next start is the instance again and nobody reports a conflict.
  auto next = startInstance(home.path());
  EXPECT_EQ(next->StderrUntil("server start failed", milliseconds(100)).find("server start failed"),
            std::string::npos);
}

TEST(CommandLine, UnknownShellIsAnError) {
  TempDir home;
  Process p({"--shell=carrier-pigeon"}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(p.Wait(seconds(5)), 2);
  EXPECT_NE(p.StderrUntil("carrier-pigeon").find("unknown shell \"carrier-pigeon\""), std::string::npos);
}

TEST(CommandLine, RefusedArgumentsReachNoRunningInstance) {
  TempDir home;
  auto first = startInstance(home.path());

  // In turn: a bare word, an unknown short option, an unknown option before a good link, a link
  // with a foreign scheme, and two links at once.
  const std::vector<std::vector<std::string>> refused = {
      {"hello"}, {"-x"}, {"--bogus", kLink}, {"https://x.test/?token=s3cret"}, {kLink, kLink + "&b=1"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0]);
    Process p(args, {{"XDG_CONFIG_HOME", home.path()}});
    EXPECT_EQ(p.Wait(seconds(5)), 2);
    // Waits for the final line of the usage text, so the checks below see the complete output.
    std::string err = p.StderrUntil("--version      show the version and exit\n");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.rfind("brindlemark-connect: ", 0), 0u) << err;
    EXPECT_NE(err.find("\nusage: brindlemark-connect [--shell=webview|browser|stdio] [--no-open] [LINK]\n"),
              std::string::npos)
        << err;
    // The refused link's token must not be echoed in the error text; only the fourth case contains
    // it.
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  }
  // These options win over a link given with them: the process exits with 0, and the count below
  // shows that the link went nowhere.
  for (const char* info : {"--help", "-h", "--version"}) {
    Process p({info, kLink}, {{"XDG_CONFIG_HOME", home.path()}});
    EXPECT_EQ(p.Wait(seconds(5)), 0) << info;
  }

  // A good link after them is the first, and stays the only, link the instance sees.
  const std::string good = kLink + "&after=1";
  Process last({good}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(last.Wait(seconds(5)), 0);
  ASSERT_TRUE(first->ReadLineUntil([&](const std::string& l) { return isURIReceived(l, good); }));
  // The condition is never true, so this reads for the full 200 ms and collects late lines before
  // the count. One link leaked by the processes above would make it 2.
  first->ReadLineUntil([](const std::string&) { return false; }, milliseconds(200));
  int received = 0;
  for (const auto& l : first->Lines()) {
    json j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("event", "") == "uri:received") ++received;
  }
  EXPECT_EQ(received, 1);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  TempDir home;
  Process help({"--help"}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(help.Wait(seconds(5)), 0);
  // Waits for a later line of the help text; front() is then the first line printed, which must be
  // the usage line.
  ASSERT_TRUE(
      help.ReadLineUntil([](const std::string& l) { return l.find("--version") != std::string::npos; }));
  EXPECT_EQ(help.Lines().front(),
            "usage: brindlemark-connect [--shell=webview|browser|stdio] [--no-open] [LINK]");

  Process version({"--version"}, {{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(version.Wait(seconds(5)), 0);
  ASSERT_TRUE(version.ReadLineUntil([](const std::string&) { return true; }));
  // Only the program name is fixed here, so the test holds for whatever version follows it.
  EXPECT_EQ(version.Lines().front().rfind("brindlemark-connect ", 0), 0u);
}

}  // namespace
}  // namespace brm::testing
