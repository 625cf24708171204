// ConfigStatus through the stdio shell of the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/app/process.h"

namespace brm::testing {
namespace {

using json = nlohmann::json;

// One devices.json entry; `patch` replaces or adds members.
std::string configWith(int version, json patch) {
  // With version 2 and an empty patch this entry loads. Each broken row changes one member or the
  // version, so its error has a single cause.
  json entry = {{"device_id", "d1"},
                {"tenant_id", "t1"},
                {"tenant_display_name", ""},
                {"broker_url", "wss://broker.example:18443/client"},
                {"broker_ca_path", "/x/broker-root.crt"},
                {"device_cert_path", "/x/d1.crt"},
                {"device_key_path", "/x/d1.key"},
                {"e2e_ca_path", "/x/e2e-ca.crt"},
                {"e2e_server_name", "installation.example"},
                {"listen_addr", ""},
                {"key_protection", "plaintext"},
                {"key_protection_format", ""}};
  // update overwrites a member of the same name and adds a new one: listen_addr is replaced, extra
  // is added.
  entry.update(patch);
  return json{{"version", version}, {"devices", json::array({entry})}}.dump(2);
}

// Each call runs a program of its own and asks it one question. Without an answer it records the
// failure and returns null, which then fails the caller's comparison too.
json configStatus(const std::map<std::string, std::string>& env) {
  Process p({"--shell=stdio"}, env);
  EXPECT_TRUE(p.Started());
  p.Write(R"({"id":7,"call":"ConfigStatus","args":[]})");
  auto line = p.ReadLineUntil([](const std::string& l) { return l.find("\"id\":7") != std::string::npos; });
  if (!line) {
    ADD_FAILURE() << "no answer; stderr: " << p.StderrUntil("", std::chrono::milliseconds(100));
    return nullptr;
  }
  json answer = json::parse(*line);
  // Closing the input is what makes the program end, so it must come before the wait.
  p.CloseStdin();
  EXPECT_EQ(p.Wait(std::chrono::seconds(5)), 0) << "the end of the input must end the program";
  return answer.value("result", json());
}

TEST(ConfigStatus, MissingFileIsAnEmptyVersionTwoConfiguration) {
  TempDir home;
  std::string path = home.path() + "/brindlemark-connect/devices.json";
  json got = configStatus({{"XDG_CONFIG_HOME", home.path()}});
  // A missing file is no error here, and both the version and the count are strings, not numbers.
  EXPECT_EQ(got, (json{{"path", path}, {"version", "2"}, {"devices", "0"}}));
}

TEST(ConfigStatus, LoadedFileCountsItsDevices) {
  TempDir home;
  std::string dir = home.path() + "/brindlemark-connect";
  // The stream creates no folders, so this one must exist before the write. The unnamed stream
  // closes at the end of its statement, so the file is complete when the program starts.
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/devices.json") << configWith(2, json::object());
  json got = configStatus({{"XDG_CONFIG_HOME", home.path()}});
  EXPECT_EQ(got, (json{{"path", dir + "/devices.json"}, {"version", "2"}, {"devices", "1"}}));
}

TEST(ConfigStatus, BrokenFileGivesPathAndError) {
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // after "<path>"
  };
  const Case cases[] = {
      {"version 1", configWith(1, json::object()), ": unsupported config version 1 (need 2)"},
      {"unknown key", configWith(2, {{"extra", "x"}}), ""},  // "parse <path>: json: unknown field \"extra\""
      {"listen address not loopback", configWith(2, {{"listen_addr", "localhost:8080"}}),
       ": device[0] (id=\"d1\"): device \"d1\": listen_addr must be loopback (127.0.0.0/8 or ::1), got "
       "\"localhost:8080\""},
      {"key-protection pair", configWith(2, {{"key_protection_format", "aesgcm-v1"}}),
       ": device[0] (id=\"d1\"): device key select failed for plaintext: unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string dir = home.path() + "/brindlemark-connect";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/devices.json";
    std::ofstream(path) << c.content;
    // One message puts "parse " in front of the path while the others start with the path; an
    // empty error in a row selects that form.
    std::string want = c.error.empty() ? "parse " + path + ": json: unknown field \"extra\"" : path + c.error;
    json got = configStatus({{"XDG_CONFIG_HOME", home.path()}});
    // The error is part of the call's result. The whole object is compared, so a broken file must
    // not give a version or a device count.
    EXPECT_EQ(got, (json{{"path", path}, {"error", want}}));
  }
}

}  // namespace
}  // namespace brm::testing
