// Device methods of the real program through its stdio shell: enrollment
// against a local enrollment endpoint and against the development deployment
// with the key in the user's keyring, the device list, enrollment links,
// removal, and what failures leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.h"
#include "tests/app/enroll_server.h"
#include "tests/app/process.h"
#include "tests/devstack/devstack_process.h"
#include "tests/testing/keyring_session.h"

namespace brm::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The mask drops the file type and keeps the permission and special bits, so a plain 0600 compares
// directly. A missing path gives -1, which equals no mode.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The error code keeps a missing folder from throwing, so it reads the same as an empty one. The
// names are sorted because a folder is listed in no fixed order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Searches the raw line and parses nothing, so it depends on the program writing its JSON without
// spaces after the colons.
bool IsEvent(const std::string& line, const std::string& name) {
  return line.find("\"event\":\"" + name + "\"") != std::string::npos;
}

// The program with its own configuration folder, driven call by call.
class Program {
 public:
  explicit Program(const std::string& home, std::map<std::string, std::string> env = {})
      : p_({"--shell=stdio"}, withHome(home, std::move(env))) {}
  ~Program() {
    p_.CloseStdin();
    p_.Wait(std::chrono::seconds(5));
  }

  // The whole answer line of one call.
  std::string CallRaw(const std::string& method, const json& args) {
    // Ids count up from 1 in each program, and some tests compare them in the answer, so an
    // additional call earlier in such a test shifts the expected numbers.
    int id = ++next_;
    p_.Write(json{{"id", id}, {"call", method}, {"args", args}}.dump());
    std::string key = "{\"id\":" + std::to_string(id) + ",";
    auto line = p_.ReadLineUntil([&](const std::string& l) { return l.rfind(key, 0) == 0; },
                                 std::chrono::seconds(30));
    if (!line) {
      ADD_FAILURE() << method << ": no answer; stderr: " << Stderr("");
      // Still parses as an object, so after the recorded failure the caller's lookups find nothing
      // instead of throwing.
      return "{}";
    }
    return *line;
  }
  json Call(const std::string& method, const json& args) { return json::parse(CallRaw(method, args)); }

  // How many "devices:changed" events have arrived so far. An event of a
  // call is written before its answer.
  int Changes() const {
    const std::vector<std::string> lines = p_.Lines();
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return IsEvent(l, "devices:changed"); }));
  }
  std::string Stderr(const std::string& until) { return p_.StderrUntil(until, std::chrono::seconds(2)); }

 private:
  static std::map<std::string, std::string> withHome(const std::string& home,
                                                     std::map<std::string, std::string> env) {
    env["XDG_CONFIG_HOME"] = home;
    // A value passed by the caller wins. Tests that store keys as plain files must ask for it with
    // kPlaintext.
    env.try_emplace("BRM_KEYSTORE_ALLOW_PLAINTEXT", "");
    return env;
  }
  Process p_;
  int next_ = 0;
};

const std::map<std::string, std::string> kPlaintext = {{"BRM_KEYSTORE_ALLOW_PLAINTEXT", "1"}};

// The members are initialised in the order they are declared, and the other two are built from
// app, so app must stay first.
struct Paths {
  explicit Paths(const std::string& home)
      : app(home + "/brindlemark-connect"), devicesJSON(app + "/devices.json"), certs(app + "/devices") {}
  std::string app, devicesJSON, certs;
};

TEST(Devices, EnrollListAndRemoveEndToEnd) {
  EnrollServer srv;
  if (!srv.ok()) GTEST_SKIP() << "no development broker root in this build";
  TempDir home;
  Paths paths(home.path());
  auto ca = testcerts::MakeCA("installation CA");
  // The server knows the id it will assign before any request arrives, so the expected paths can
  // be built up front.
  const std::string id = srv.deviceID();
  const std::string fp = Fingerprint(ca.cert);

  Program app(home.path(), kPlaintext);
  json answer = app.Call("EnrollDevice", {srv.Link(ca), "laptop"});
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << "\nstderr: " << app.Stderr("");
  EXPECT_EQ(srv.Problems(), std::vector<std::string>{});
  EXPECT_EQ(srv.Requests(), 1);
  EXPECT_EQ(app.Changes(), 1);

  const std::string certPath = paths.certs + "/" + id + ".crt";
  const std::string keyPath = paths.certs + "/" + id + ".key";
  // The installation CA is named by its fingerprint and not by the device, so devices of the same
  // installation share one file; the certificate and key carry the device id.
  const std::string caPath = paths.certs + "/e2e-ca-" + fp + ".crt";
  const std::string rootPath = paths.certs + "/broker-root.crt";
  // ordered_json keeps the members in this order, which matters below, where devices.json is
  // compared as text. The comparison with the answer converts to plain json, where order does not
  // count.
  nlohmann::ordered_json device = {{"device_id", id},
                                   {"tenant_id", "acme"},
                                   {"tenant_display_name", "acme (M1+ enrolled)"},
                                   {"broker_url", "wss://" + srv.host() + ":18443/client"},
                                   {"broker_ca_path", rootPath},
                                   {"device_cert_path", certPath},
                                   {"device_key_path", keyPath},
                                   {"e2e_ca_path", caPath},
                                   {"e2e_server_name", "installation.acme.test"},
                                   {"listen_addr", "127.0.0.1:0"}};
  EXPECT_EQ(answer["result"], json(device));

  // The files, their modes and the written form of devices.json.
  EXPECT_EQ(Listing(paths.certs),
            Sorted({"broker-root.crt", "e2e-ca-" + fp + ".crt", id + ".crt", id + ".key", id + ".nonce"}));
  EXPECT_EQ(ModeOf(paths.certs), 0700);
  EXPECT_EQ(ModeOf(paths.certs + "/" + id + ".nonce"), 0600);
  // The key and the nonce are readable by the owner only, as is devices.json; the certificates are
  // public and may be read by others.
  EXPECT_EQ(ModeOf(keyPath), 0600);
  EXPECT_EQ(ModeOf(certPath), 0644);
  EXPECT_EQ(ModeOf(caPath), 0644);
  EXPECT_EQ(ModeOf(rootPath), 0644);
  EXPECT_EQ(ModeOf(paths.devicesJSON), 0600);
  EXPECT_EQ(ReadText(certPath), srv.IssuedCertPEM());
  EXPECT_EQ(ReadText(caPath), ca.cert_pem);
  EXPECT_EQ(ReadText(rootPath), ReadText(BRM_BINARY_DIR "/dev-broker-root/broker-root.crt"));
  // The file holds two members that the answer of EnrollDevice leaves out: how the key is
  // protected and in which format.
  nlohmann::ordered_json entry = device;
  entry["key_protection"] = "plaintext";
  entry["key_protection_format"] = "";
  nlohmann::ordered_json file = {{"version", 2}, {"devices", {entry}}};
  EXPECT_EQ(ReadText(paths.devicesJSON), file.dump(2));
  // The configuration was reloaded.
  EXPECT_EQ(app.Call("ConfigStatus", json::array())["result"]["devices"], "1");

  json listed = app.Call("ListDevices", json::array());
  json view = device;
  view["key_protection"] = "plaintext";
  view["expires_at"] = FormatRFC3339(srv.notAfter());
  // The id is 3 because enrolling was call 1 and ConfigStatus call 2. The list adds the key
  // protection and the expiry to what enrolling returned, but not the protection format.
  EXPECT_EQ(listed, (json{{"id", 3}, {"result", {view}}}));

  EXPECT_EQ(app.Call("RemoveDevice", {id}), (json{{"id", 4}, {"result", nullptr}}));
  EXPECT_EQ(app.Changes(), 2);
  // Key material and entry gone; the CA files stay for other devices.
  EXPECT_EQ(Listing(paths.certs), Sorted({"broker-root.crt", "e2e-ca-" + fp + ".crt"}));
  EXPECT_EQ(json::parse(ReadText(paths.devicesJSON)), (json{{"version", 2}, {"devices", json::array()}}));
  EXPECT_EQ(app.Call("ListDevices", json::array())["result"], json::array());
  EXPECT_EQ(app.Call("ConfigStatus", json::array())["result"]["devices"], "0");
}

TEST(Devices, WithoutPlaintextOptInTheProbeFailsBeforeAnyNetworkCall) {
  EnrollServer srv;
  if (!srv.ok()) GTEST_SKIP() << "no development broker root in this build";
  auto ca = testcerts::MakeCA("installation CA");
  // Only the exact text 1 opts in. Words that sound like a yes, or a 1 after a space, count as no.
  for (const char* value : {"", "true", "yes", " 1"}) {
    SCOPED_TRACE(std::string("BRM_KEYSTORE_ALLOW_PLAINTEXT=") + value);
    TempDir home;
    // No session bus, so no keyring to reach: no address, no display to
    // start a bus for, no per-user bus socket.
    Program app(home.path(), {{"BRM_KEYSTORE_ALLOW_PLAINTEXT", value},
                              {"DBUS_SESSION_BUS_ADDRESS", ""},
                              {"DISPLAY", ""},
                              {"XDG_RUNTIME_DIR", home.path()}});
    json answer = app.Call("EnrollDevice", {srv.Link(ca), ""});
    EXPECT_EQ(answer["error"],
              "probe device key backend: device key probe failed for secret-service: not_available");
    // What to do about it: a keyring, or the plaintext opt-in and its risk.
    const std::string hint = answer.value("hint", "");
    EXPECT_NE(hint.find("keyring"), std::string::npos) << hint;
    EXPECT_NE(hint.find("BRM_KEYSTORE_ALLOW_PLAINTEXT=1"), std::string::npos) << hint;
    EXPECT_NE(hint.find("unencrypted"), std::string::npos) << hint;
    // The server is shared by all the values, so this count must stay 0 across them. Since the
    // probe fails before any request, the link's token is not used up.
    EXPECT_EQ(srv.Requests(), 0);
    // Not even the folder may be made, as the probe runs before anything is written.
    EXPECT_FALSE(fs::exists(Paths(home.path()).certs));
    EXPECT_EQ(app.Changes(), 0);
  }
}

// A shell that hosts nothing: the App in this process only needs one to start.
class NoShell : public shell::Shell {
 public:
  Error Run(const shell::Options&) override { return {}; }
  void Emit(const std::string&, const shell::json&) override {}
  Result<std::string> SaveFileDialog(const Context&, const shell::SaveDialogOptions&) override {
    return std::string();
  }
  Error OpenURL(const Context&, const std::string&) override { return {}; }
  void Quit() override {}
};

TEST(Devices, EnrollsIntoTheUserKeyringAgainstTheDevelopmentDeployment) {
  // Declared first and so destroyed last: the keyring stays up until the program that uses it has
  // ended.
  KeyringSession keyring;
  if (!keyring.Start()) GTEST_SKIP() << "no keyring daemon to test against: " << keyring.StartError();
  DevstackProcess ds;
  // The program enrolls on the fixed port, at the devstack's own address.
  ASSERT_TRUE(ds.Start({"--enroll-port", "18444"})) << ds.StartError();
  TempDir home;
  Paths paths(home.path());

  // No plaintext opt-in: the probe passes through the keyring of this session.
  Program app(home.path(), {{"BRM_KEYSTORE_ALLOW_PLAINTEXT", ""}, {"DISPLAY", ""}});
  json answer = app.Call("EnrollDevice", {ds.EnrollLink(), "laptop"});
  ASSERT_TRUE(answer.contains("result")) << answer.dump() << "\nstderr: " << app.Stderr("");
  ASSERT_TRUE(ds.WaitEvent("enrolled"));
  const std::string id = answer["result"]["device_id"].get<std::string>();
  const std::string keyPath = paths.certs + "/" + id + ".key.enc";
  EXPECT_EQ(answer["result"]["device_key_path"], keyPath);

  json file = json::parse(ReadText(paths.devicesJSON));
  EXPECT_EQ(file["devices"][0]["key_protection"], "secret-service");
  EXPECT_EQ(file["devices"][0]["key_protection_format"], "aesgcm-v1");
  EXPECT_EQ(ModeOf(keyPath), 0600);
  // The usual PEM heading must not appear in the file, which shows that the key was not written
  // there as plain text.
  EXPECT_EQ(ReadText(keyPath).find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(fs::exists(paths.certs + "/" + id + ".kek.dpapi"));
  EXPECT_FALSE(fs::exists(paths.certs + "/" + id + ".key"));
  // Asks the keyring from outside the program, so the item is proved by its attributes and not by
  // what the program says about itself.
  auto item = RunCommand({"secret-tool", "search", "--all", "purpose", "device-kek", "device_id", id});
  EXPECT_NE(item.out.find("attribute.tenant_id = " + answer["result"]["tenant_id"].get<std::string>()),
            std::string::npos)
      << item.out;

  json listed = app.Call("ListDevices", json::array())["result"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["device_id"], id);
  EXPECT_EQ(listed[0]["key_protection"], "secret-service");

  // What the engine will do to connect: resolve the device and load its TLS
  // material, the key opened with the KEK from the keyring and checked
  // against the device certificate.
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  app::engineDeps deps;
  auto saved = app::newEngine;
  // Stands in for the engine factory: NewApp hands over its callbacks, which are copied into deps,
  // and no engine is made. The test then calls the callbacks itself, as an engine would.
  app::newEngine = [&deps](const app::engineDeps& d) -> std::shared_ptr<app::engineAPI> {
    deps = d;
    return nullptr;
  };
  auto inProcess = app::NewApp();
  // Put back right after NewApp, before any ASSERT can leave the test, so that later tests in this
  // process get the real factory.
  app::newEngine = saved;
  inProcess->startup(Context::Background(), std::make_shared<NoShell>());
  auto device = deps.ResolveDevice(Context::Background(), id);
  ASSERT_TRUE(device.ok()) << device.err().Text();
  auto tls = deps.LoadTLSConfig(*device);
  ASSERT_TRUE(tls.ok()) << tls.err().Text();
  ASSERT_EQ(tls->broker.certificates.size(), 1u);
  // A certificate with its key shows that the whole path worked: the encrypted file was read, its
  // KEK found in the keyring and the key opened.
  EXPECT_TRUE(tls->broker.certificates[0].key);

  // Removal takes the keyring item with the files.
  EXPECT_EQ(app.Call("RemoveDevice", {id})["result"], nullptr);
  EXPECT_FALSE(fs::exists(keyPath));
  item = RunCommand({"secret-tool", "search", "--all", "purpose", "device-kek", "device_id", id});
  EXPECT_EQ(item.out.find(id), std::string::npos) << item.out;
  // The probe stores a test item of its own while enrolling; none may be left in the keyring.
  EXPECT_TRUE(RunCommand({"secret-tool", "search", "--all", "purpose", "probe"}).out.empty());
}

TEST(Devices, FailedEnrollmentsGiveTheirOutcomeAndLeaveNoStrayFiles) {
  auto ca = testcerts::MakeCA("installation CA");
  const std::string fp = Fingerprint(ca.cert);
  const std::string caFile = "e2e-ca-" + fp + ".crt";
  // Two rows share this message: the broker has accepted the device, so the token is spent, but
  // the files could not be saved. The text tells the user not to retry with the same link.
  auto localSaveFailed = [](const std::string& id) {
    return "enrollment_partial_success: device " + id +
           " registered at broker but local save failed; token consumed. Contact your administrator to "
           "revoke this device and issue a new enrollment link after fixing local storage or key protection.";
  };
  // prepare and want take the device id because each row has a server of its own, whose id is
  // known only once it exists.
  struct Case {
    const char* name;
    EnrollServer::Answer answer;
    // Prepares the certificates folder; returns the files it must hold afterwards.
    std::function<std::vector<std::string>(const std::string& certs, const std::string& id)> prepare;
    std::function<std::string(const std::string& id)> want;
  };
  const Case cases[] = {
      {"broker answers 200", EnrollServer::Answer::kOK,
       [](const std::string&, const std::string&) { return std::vector<std::string>{}; },
       [](const std::string&) { return std::string("enroll: broker status=200: {\"ok\":true}"); }},
      {"201 without expires_at", EnrollServer::Answer::kCreatedWithoutExpiry,
       [](const std::string&, const std::string&) { return std::vector<std::string>{}; },
       [](const std::string&) {
         return std::string(
             "enrollment_partial_success: broker registered device; response incomplete; token consumed. "
             "Device ID unavailable. Contact your administrator to identify and revoke the device and issue "
             "a "
             "new enrollment link; do not reuse the token.");
       }},
      {"installation CA file with other content", EnrollServer::Answer::kCreated,
       [&](const std::string& certs, const std::string&) {
         fs::create_directories(certs);
         std::ofstream(certs + "/" + caFile) << testcerts::MakeCA("other CA").cert_pem;
         // The file that was there is all that remains, without even broker-root.crt: the conflict
         // must stop the enrollment without replacing a CA that other devices may use.
         return std::vector<std::string>{caFile};
       },
       localSaveFailed},
      {"certificate write fails", EnrollServer::Answer::kCreated,
       [&](const std::string& certs, const std::string& id) {
         // A folder where the certificate goes makes its rename fail.
         fs::create_directories(certs + "/" + id + ".crt/x");
         // Both CA files stay, being shared, and so does the blocking folder. The key and nonce of
         // the failed device must be gone.
         return std::vector<std::string>{"broker-root.crt", caFile, id + ".crt"};
       },
       localSaveFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnrollServer srv;
    if (!srv.ok()) GTEST_SKIP() << "no development broker root in this build";
    srv.SetAnswer(c.answer);
    TempDir home;
    Paths paths(home.path());
    // Runs before the program starts, so the program finds the obstacle already in place.
    std::vector<std::string> left = c.prepare(paths.certs, srv.deviceID());
    std::string before = ReadText(paths.certs + "/" + caFile);

    Program app(home.path(), kPlaintext);
    json answer = app.Call("EnrollDevice", {srv.Link(ca), "laptop"});
    EXPECT_EQ(answer["error"], c.want(srv.deviceID()));
    // One request also when it fails: the token can be used once, so the program must not send it
    // again by itself.
    EXPECT_EQ(srv.Requests(), 1);
    EXPECT_EQ(app.Changes(), 0);
    EXPECT_EQ(Listing(paths.certs), Sorted(left));
    EXPECT_FALSE(fs::exists(paths.devicesJSON));
    // Only the row that put a CA file there beforehand has text to compare; it must survive
    // unchanged. In the other rows the file did not exist yet.
    if (!before.empty()) {
      EXPECT_EQ(ReadText(paths.certs + "/" + caFile), before);
    }
    EXPECT_EQ(app.Call("ListDevices", json::array())["result"], json::array());
  }
}

TEST(Devices, ParseEnrollmentURINeverShowsTheToken) {
  TempDir home;
  auto ca = testcerts::MakeCA("installation CA");
  std::string link = EnrollLink("broker.acme.test", ca);
  Program app(home.path(), kPlaintext);
  // The raw line is searched, not single members, so the token would be found wherever in the
  // answer it appeared.
  std::string raw = app.CallRaw("ParseEnrollmentURI", {link});
  EXPECT_EQ(raw.find(kEnrollToken), std::string::npos) << raw;
  json result = json::parse(raw)["result"];
  ASSERT_TRUE(result.is_object()) << raw;
  EXPECT_TRUE(result["user_id"].is_number_integer());
  // The expiry depends on when the link was made, so only its form is checked. It is then erased,
  // so that the rest can be compared exactly.
  EXPECT_TRUE(ParseRFC3339(result["expires_at"].get<std::string>()).ok());
  result.erase("expires_at");
  EXPECT_EQ(result, (json{{"type", "enroll"},
                          {"tenant", "acme"},
                          {"user_id", 4711},
                          {"broker_url", "wss://broker.acme.test:18443/client"},
                          {"e2e_server_name", "installation.acme.test"},
                          {"e2e_ca_sha256", Fingerprint(ca.cert)}}));

  // For a link that does not enroll, only its type is returned; the token in it is left out here
  // as well.
  EXPECT_EQ(app.Call("ParseEnrollmentURI", {"brindlemark-connect://add?token=x"})["result"],
            (json{{"type", "add"}}));
  // The action is compared with regard to case, so "Enroll" is not "enroll" and its parameters are
  // not reported.
  EXPECT_EQ(app.Call("ParseEnrollmentURI", {"brindlemark-connect://Enroll?token=x"})["result"],
            (json{{"type", "unknown"}}));
  // A link the URL parser refuses is quoted in its error: without the token.
  std::string bad = "brindlemark-connect://en roll?tenant=acme&token=" + std::string(kEnrollToken) + "&a=1";
  raw = app.CallRaw("ParseEnrollmentURI", {bad});
  EXPECT_EQ(raw.find(kEnrollToken), std::string::npos) << raw;
  EXPECT_EQ(
      json::parse(raw)["error"],
      "parse: parse \"brindlemark-connect://en roll?tenant=acme&token=REDACTED&a=1\": invalid character "
      "\" \" in host name");
  // Enrolling parses the same way and puts "parse URI: " in front, so the replaced token must hold
  // through the wrapped error too.
  raw = app.CallRaw("EnrollDevice", {bad, ""});
  EXPECT_EQ(raw.find(kEnrollToken), std::string::npos) << raw;
  EXPECT_EQ(json::parse(raw)["error"].get<std::string>().rfind("parse URI: parse: parse \"", 0), 0u) << raw;
  EXPECT_EQ(app.Call("ParseEnrollmentURI", {"https://x"})["error"],
            "unknown scheme \"https\" (want brindlemark-connect)");
}

TEST(Devices, UnknownRemovalAndAMissingCertificate) {
  TempDir home;
  Paths paths(home.path());
  // No program enrolled this device: the entry is written by hand, and the files it names are not
  // created.
  const std::string id = "6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  nlohmann::ordered_json entry = {{"device_id", id},
                                  {"tenant_id", "acme"},
                                  {"tenant_display_name", ""},
                                  {"broker_url", "wss://broker.acme.test:18443/client"},
                                  {"broker_ca_path", paths.certs + "/broker-root.crt"},
                                  {"device_cert_path", paths.certs + "/" + id + ".crt"},
                                  {"device_key_path", paths.certs + "/" + id + ".key"},
                                  {"e2e_ca_path", paths.certs + "/e2e-ca.crt"},
                                  {"e2e_server_name", "installation.acme.test"},
                                  {"listen_addr", "127.0.0.1:0"},
                                  {"key_protection", "plaintext"},
                                  {"key_protection_format", ""}};
  // Makes the program's folder but not the one for certificates, so that reading the device
  // certificate has to fail.
  fs::create_directories(paths.app);
  std::ofstream(paths.devicesJSON) << nlohmann::ordered_json{{"version", 2}, {"devices", {entry}}}.dump(2);

  Program app(home.path());
  // The name is quoted and escaped in the message: no"such appears as "no\"such".
  EXPECT_EQ(app.Call("RemoveDevice", {"no\"such"})["error"], "device \"no\\\"such\" not found");
  json listed = app.Call("ListDevices", json::array())["result"];
  json view = entry;
  view.erase("key_protection_format");
  // The device is still listed, just without expires_at: a certificate that cannot be read must
  // not hide it, or the user could not remove it.
  EXPECT_EQ(listed, json::array({view}));
  // The reason goes to the log and not into the answer. The log is a separate stream, so the test
  // waits for the line to arrive.
  std::string err = app.Stderr("device_expiry_unavailable");
  EXPECT_NE(err.find("device_expiry_unavailable device_id=" + id + " err=read cert: "), std::string::npos)
      << err;
  // Neither the refused removal nor the listing changed anything, so no event may tell the UI to
  // reload.
  EXPECT_EQ(app.Changes(), 0);
}

}  // namespace
}  // namespace brm::testing
