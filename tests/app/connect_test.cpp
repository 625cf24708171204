// Connecting as a user does it: the real program driven through its stdio
// shell against the development deployment, a browser's requests made with
// curl through the loopback listener.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "tests/app/process.h"
#include "tests/devstack/devstack_process.h"
#include "tests/testing/devstack_api.h"

namespace brm::testing {
namespace {

using json = nlohmann::json;

// A line that is not JSON gives nullopt instead of an exception, so a search through the program's
// output passes over it and goes on.
std::optional<json> parseLine(const std::string& line) {
  try {
    return json::parse(line);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The program with its own configuration folder; calls answered in order.
class Client {
 public:
  explicit Client(const std::string& home, std::map<std::string, std::string> env = {})
      : p_({"--shell=stdio"}, withHome(home, std::move(env))) {}
  // The end of the input ends the program. Waiting for it here matters where an inner block
  // enrolls a device: the next Client then opens the same folder after the first program has had
  // up to five seconds to finish.
  ~Client() {
    p_.CloseStdin();
    p_.Wait(std::chrono::seconds(5));
  }

  json Call(const std::string& method, const json& args) {
    int id = ++next_;
    p_.Write(json{{"id", id}, {"call", method}, {"args", args}}.dump());
    // An answer is known by how its line begins. The closing comma keeps call 1 from taking the
    // answer of call 10, and the match at the start keeps an id further inside a line from
    // counting.
    std::string key = "{\"id\":" + std::to_string(id) + ",";
    auto line = p_.ReadLineUntil([&](const std::string& l) { return l.rfind(key, 0) == 0; },
                                 std::chrono::seconds(30));
    if (!line) {
      ADD_FAILURE() << method << ": no answer; stderr: " << p_.StderrUntil("", std::chrono::seconds(1));
      // An empty object, not null, because value() throws on anything that is no object; Result
      // then fails its own check and the test goes on.
      return json::object();
    }
    return json::parse(*line);
  }
  // For calls that must succeed. An answer without "result" is recorded with its full text and
  // comes back as null; use Call where an error is the expected outcome.
  json Result(const std::string& method, const json& args) {
    json a = Call(method, args);
    EXPECT_TRUE(a.contains("result")) << method << ": " << a.dump();
    return a.value("result", json());
  }

  // The next event of that name (after those already taken) for which
  // `match` holds.
  std::optional<json> Event(const std::string& name, const std::function<bool(const json&)>& match = {},
                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // The position is kept per event name, so events of different names can be asked for in
    // another order than they arrived in. It counts output lines, not events, and relies on
    // ReadLineUntil offering the lines from the first one on.
    size_t& from = taken_[name];
    size_t index = 0;
    auto line = p_.ReadLineUntil(
        [&](const std::string& l) {
          // If the wanted event was the fifth line, from becomes 5: the next search skips the
          // lines with index 0 to 4 and starts at the sixth. Skipped lines must still be counted,
          // or the new position would be too low.
          if (index++ < from) return false;
          auto j = parseLine(l);
          return j && j->value("event", "") == name && (!match || match((*j)["args"]));
        },
        timeout);
    if (!line) return std::nullopt;
    // Moved only after a match, so a search that timed out leaves its lines to the next one.
    // Events of this name that match refused before the hit are passed over for good.
    from = index;
    return json::parse(*line)["args"];
  }
  // Goes through the output from its start and ignores taken_, so events already returned by Event
  // count again. It does not wait, so a test first waits for a later event or answer.
  std::vector<json> All(const std::string& name) {
    std::vector<json> out;
    for (const auto& l : p_.Lines()) {
      auto j = parseLine(l);
      if (j && j->value("event", "") == name) out.push_back((*j)["args"]);
    }
    return out;
  }
  std::string Stderr() { return p_.StderrUntil("", std::chrono::milliseconds(200)); }
  // The UI stops reading the program's output, and starts again.
  void PauseOutput() { p_.PauseStdout(); }
  void ResumeOutput() { p_.ResumeStdout(); }
  int Lines() const { return static_cast<int>(p_.Lines().size()); }

 private:
  static std::map<std::string, std::string> withHome(const std::string& home,
                                                     std::map<std::string, std::string> env) {
    env["XDG_CONFIG_HOME"] = home;
    // try_emplace keeps a value the caller passed, while the line above replaces any
    // XDG_CONFIG_HOME, so that the program stays in the test's folder.
    env.try_emplace("BRM_KEYSTORE_ALLOW_PLAINTEXT", "1");
    return env;
  }
  Process p_;
  int next_ = 0;
  std::map<std::string, size_t> taken_;
};

// The status and body of one GET through the listener.
struct Fetched {
  int status = 0;
  std::string body;
};
Fetched Get(const std::string& url) {
  // curl writes a newline and the status after the body, so a body {"ok":true} comes out as that
  // text, a newline and 200. Errors are silenced; they show as status 0.
  std::string cmd = "curl -s -m 20 -w '\\n%{http_code}' '" + url + "' 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  Fetched r;
  // The last newline is the one curl added, so a body may contain newlines of its own. Output
  // without any newline means curl gave nothing usable, and the status stays 0.
  auto nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out.substr(0, nl);
  r.status = std::atoi(out.c_str() + nl + 1);
  return r;
}

// The status of one GET on a connection of its own, read within 10 s; 0 if
// none came.
int RawGet(const std::string& addr, const std::string& path) {
  auto conn = net::DialTCP(Context::Background(), addr);
  if (!conn.ok()) return 0;
  (*conn)->SetReadDeadline(Now() + std::chrono::seconds(10));
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  if (!(*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err.ok()) return 0;
  std::string head;
  uint8_t buf[512];
  // Only the status line matters, so reading stops at the first line end and the rest of the
  // answer is dropped. A read without bytes, after a close, an error or the deadline, ends the
  // loop as well.
  while (head.find("\r\n") == std::string::npos) {
    auto r = (*conn)->Read(buf);
    if (r.n == 0) break;
    head.append(reinterpret_cast<const char*>(buf), r.n);
  }
  (*conn)->Close();
  // "HTTP/1.1 " has nine characters, so atoi starts at the status: "HTTP/1.1 200 OK" gives 200 and
  // stops at the space.
  return head.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
}

// The shell's own lookup returns 0 when curl is found; the test that needs curl is skipped
// otherwise.
bool haveCurl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

// The metadata every "tunnel:" event carries as its second argument.
void ExpectMeta(const json& args, uint64_t generation, const std::string& device) {
  // The size check comes first because args[1] must exist to be read. The metadata is compared as
  // a whole, so an additional member would fail too. ASSERT leaves only this function, not the
  // calling test.
  ASSERT_GE(args.size(), 2u) << args.dump();
  EXPECT_EQ(args[1], (json{{"generation", generation}, {"device_id", device}})) << args.dump();
}

// Starts the devstack on construction. A constructor cannot use ASSERT, so the outcome is kept in
// ok, which each test must check before it uses the links or sends commands.
struct Deployment {
  DevstackProcess ds;
  TempDir home;
  bool ok = false;
  explicit Deployment(std::vector<std::string> flags = {}) {
    // The program dials the fixed ports at the devstack's own address.
    flags.insert(flags.end(), {"--enroll-port", "18444", "--session-port", "18443"});
    ok = ds.Start(flags);
  }
  // Asks the running devstack for a further link, for tests that enroll a second device; gives an
  // empty string if the command got no answer.
  std::string NewLink() {
    auto ev = ds.Command({{"cmd", "issue_link"}});
    return ev ? (*ev)["enroll_link"].get<std::string>() : "";
  }
};

std::string Enroll(Client& c, const std::string& link, const std::string& name) {
  json dev = c.Result("EnrollDevice", {link, name});
  return dev.value("device_id", "");
}

TEST(Connect, ConnectStepUpBrowseAndDisconnectThroughTheStdioShell) {
  if (!haveCurl()) GTEST_SKIP() << "curl is not installed";
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  Client c(d.home.path());
  const std::string id = Enroll(c, d.ds.EnrollLink(), "laptop");
  ASSERT_FALSE(id.empty());

  json started = c.Result("ConnectDevice", {id});
  ASSERT_EQ(started["result"], "started") << started.dump();
  EXPECT_EQ(started["device_id"], id);
  const uint64_t g = started["generation"].get<uint64_t>();
  // Zero stands for no connection, as in the answer to a refused connect. The check also keeps the
  // unsigned g - 1 further down from wrapping around.
  ASSERT_GT(g, 0u);

  auto ready = c.Event("tunnel:session_ready");
  ASSERT_TRUE(ready) << c.Stderr();
  ExpectMeta(*ready, g, id);
  auto listener = c.Event("tunnel:listener_ready");
  ASSERT_TRUE(listener);
  ExpectMeta(*listener, g, id);
  const std::string addr = (*listener)[0].get<std::string>();
  // The event's first argument is the address to browse. Its port is read from here and not
  // assumed, but the host must be the loopback address.
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  auto reachable = c.Event("tunnel:installation_ready");
  ASSERT_TRUE(reachable);
  ExpectMeta(*reachable, g, id);
  EXPECT_EQ((*reachable)[0], (json{{"reachable", true}, {"endpoint", "/api/health"}}));
  EXPECT_EQ(c.Result("ActiveDevice", json::array()), id);

  // A browser's view: public pages pass, a step-up path answers the step-up
  // answer until the user steps up with a code of the authenticator.
  Fetched health = Get("http://" + addr + "/api/health");
  EXPECT_EQ(health.status, 200) << health.body;
  Fetched me = Get("http://" + addr + "/api/me");
  EXPECT_EQ(me.status, 503) << me.body;
  // The code is computed from the secret the devstack gave in its ready message and the current
  // time, as an authenticator would do it. Call is used so that the whole answer is at hand for
  // the checks.
  auto stepUp =
      c.Call("ConnectionAction",
             {id,
              g,
              "RequestBrokerStepUp",
              {TestTOTP(d.ds.Ready()["totp_secret"].get<std::string>(), std::chrono::system_clock::now())}});
  ASSERT_TRUE(stepUp.contains("result")) << stepUp.dump();
  EXPECT_TRUE(stepUp["result"].contains("expires_at"));
  EXPECT_EQ(stepUp["result"].size(), 1u) << "the token never leaves the engine";
  me = Get("http://" + addr + "/api/me");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"user\":\"demo\""), std::string::npos) << me.body;

  json status = c.Call("ConnectionAction", {id, g, "RequestTOTPStatus", json::array()});
  EXPECT_EQ(status["result"], (json{{"totp_enabled", true}, {"totp_required", true}})) << status.dump();
  // An action must name both the device and its current generation. An older generation and 0 are
  // refused with session_changed; only with the right pair does the unknown name Reboot get an
  // error of its own.
  EXPECT_EQ(c.Call("ConnectionAction", {id, g - 1, "RequestTOTPStatus", json::array()})["error"],
            "session_changed");
  EXPECT_EQ(c.Call("ConnectionAction", {id, 0, "Disconnect", json::array()})["error"], "session_changed");
  EXPECT_EQ(c.Call("ConnectionAction", {id, g, "Reboot", json::array()})["error"],
            "unknown connection action");

  // The stdio shell reports the browser address instead of opening it.
  EXPECT_EQ(c.Call("ConnectionAction", {id, g, "OpenActiveInBrowser", json::array()})["result"], nullptr);
  auto opened = c.Event("shell:open_url");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)[0], "http://" + addr);

  // Another device replaces the first without a "tunnel:stopped".
  const std::string second = Enroll(c, d.NewLink(), "desktop");
  ASSERT_FALSE(second.empty());
  json replaced = c.Result("ConnectDevice", {second});
  ASSERT_EQ(replaced["result"], "started");
  const uint64_t g2 = replaced["generation"].get<uint64_t>();
  EXPECT_GT(g2, g);
  auto ready2 = c.Event("tunnel:installation_ready");
  ASSERT_TRUE(ready2);
  ExpectMeta(*ready2, g2, second);
  // The first device's old pair no longer works once the second has replaced it, so a late click
  // for the old connection cannot act on the new one.
  EXPECT_EQ(c.Call("ConnectionAction", {id, g, "RequestTOTPStatus", json::array()})["error"],
            "session_changed");

  EXPECT_EQ(c.Call("ConnectionAction", {second, g2, "Disconnect", json::array()})["result"], "");
  auto stopped = c.Event("tunnel:stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)[0], second);
  // The disconnect itself moves the generation on: a connection with generation 2 reports its stop
  // with 3. A reader that compares generations must expect one more than the connect returned.
  ExpectMeta(*stopped, g2 + 1, second);
  EXPECT_EQ(c.Result("ActiveDevice", json::array()), "");
  EXPECT_EQ(c.Call("OpenActiveInBrowser", json::array())["error"], "no active device");
  EXPECT_EQ(c.Call("RequestTOTPSetup", json::array())["error"], "no_active_tunnel");
  // All looks from the start of the output, so one event here also shows that replacing the first
  // device emitted no "tunnel:stopped".
  EXPECT_EQ(c.All("tunnel:stopped").size(), 1u);
  for (const auto& e : c.All("tunnel:fatal")) ADD_FAILURE() << "fatal: " << e.dump();
}

// A UI that stops reading the program's output (a frozen page, a script
// that only writes) must not stop the browser's traffic, which reports
// itself in events all the time; answers still reach it when it reads again.
TEST(Connect, AUIThatStopsReadingDoesNotStopTheTraffic) {
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  Client c(d.home.path());
  const std::string id = Enroll(c, d.ds.EnrollLink(), "laptop");
  ASSERT_FALSE(id.empty());
  json started = c.Result("ConnectDevice", {id});
  ASSERT_EQ(started["result"], "started") << started.dump();
  auto listener = c.Event("tunnel:listener_ready");
  ASSERT_TRUE(listener);
  const std::string addr = (*listener)[0].get<std::string>();
  ASSERT_TRUE(c.Event("tunnel:installation_ready"));

  c.PauseOutput();
  // The line count is taken after the pause, so the difference below covers what the requests
  // reported and not what connecting did.
  const int before = c.Lines();
  // Far more events than a pipe holds: a program that wrote them on the
  // emitting thread stopped answering within the first hundred requests.
  int ok = 0;
  while (ok < 400 && RawGet(addr, "/api/health") == 200) ++ok;
  EXPECT_EQ(ok, 400);
  // Reading must resume before the next call, because Result waits for an answer line in the same
  // output.
  c.ResumeOutput();
  EXPECT_EQ(c.Result("ActiveDevice", json::array()), id);
  // Guards the test's own premise: with only a few events the pipe would not fill, and the 400
  // requests would pass without showing anything.
  EXPECT_GT(c.Lines() - before, 100) << "the requests reported too little to fill the pipe";
}

// A deployment with a state folder keeps its CAs, devices and user across a
// restart: the device enrolled before connects again without enrolling,
// and a revocation made before still holds.
TEST(Connect, ADeploymentRestartedWithItsStateFolderKnowsItsDevices) {
  TempDir state, home;
  // Both runs get the same state folder and ports. The first leaves the address to the devstack;
  // the second passes the one the first reported.
  auto start = [&](DevstackProcess& ds, const std::string& address) {
    std::vector<std::string> flags = {"--state-dir", state.path() + "/devstack", "--enroll-port",
                                      "18444",       "--session-port",           "18443"};
    // The device dials the address it enrolled with.
    if (!address.empty()) flags.insert(flags.end(), {"--address", address});
    return ds.Start(flags);
  };
  // The same program lives through the restart, so its earlier events remain in the output when
  // the second deployment runs.
  Client c(home.path());
  std::string kept, revoked, address, password, totp;
  {
    DevstackProcess first;
    ASSERT_TRUE(start(first, "")) << first.StartError();
    address = first.Address();
    password = first.Ready()["user_password"];
    totp = first.Ready()["totp_secret"];
    kept = Enroll(c, first.EnrollLink(), "laptop");
    auto link = first.Command({{"cmd", "issue_link"}});
    ASSERT_TRUE(link);
    revoked = Enroll(c, (*link)["enroll_link"], "desktop");
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(revoked.empty());
    // The kept device connects once before the restart, so a failure afterwards points to the
    // restart and not to its enrollment.
    json started = c.Result("ConnectDevice", {kept});
    ASSERT_EQ(started["result"], "started") << started.dump();
    ASSERT_TRUE(c.Event("tunnel:installation_ready"));
    EXPECT_EQ(c.Call("Disconnect", json::array())["result"], "");
    ASSERT_TRUE(first.Command({{"cmd", "revoke"}, {"device_id", revoked}}));
  }  // the deployment stops

  DevstackProcess second;
  ASSERT_TRUE(start(second, address)) << second.StartError();
  EXPECT_EQ(second.Ready()["user_password"], password);
  EXPECT_EQ(second.Ready()["totp_secret"], totp);
  std::map<std::string, bool> known;
  for (const auto& dev : second.Ready()["devices"]) known[dev["device_id"]] = dev["revoked"];
  // The map is compared whole: both devices must be known, each with its own revoked flag, and no
  // third one may appear.
  EXPECT_EQ(known, (std::map<std::string, bool>{{kept, false}, {revoked, true}}));

  json again = c.Result("ConnectDevice", {kept});
  ASSERT_EQ(again["result"], "started") << again.dump();
  const uint64_t g = again["generation"].get<uint64_t>();
  // The first run's listener_ready was not taken, so a plain search would return its old address.
  // Matching the generation picks the event of this connection.
  auto listener = c.Event("tunnel:listener_ready", [&](const json& a) { return a[1]["generation"] == g; });
  ASSERT_TRUE(listener);
  auto ready = c.Event("tunnel:installation_ready", [&](const json& a) { return a[1]["generation"] == g; });
  ASSERT_TRUE(ready) << c.Stderr();
  EXPECT_EQ((*ready)[0]["reachable"], true);
  EXPECT_EQ(RawGet((*listener)[0].get<std::string>(), "/api/health"), 200);

  json other = c.Result("ConnectDevice", {revoked});
  // Connecting still starts for the revoked device, as this program has not yet been told of the
  // revocation; the refusal follows as an event.
  ASSERT_EQ(other["result"], "started") << other.dump();
  auto denied = c.Event("tunnel:device_denied");
  ASSERT_TRUE(denied) << c.Stderr();
  EXPECT_EQ((*denied)[0]["device_id"], revoked);
}

TEST(Connect, RevocationDeniesTheDeviceOnceAndForGood) {
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  Client c(d.home.path());
  const std::string id = Enroll(c, d.ds.EnrollLink(), "laptop");
  json started = c.Result("ConnectDevice", {id});
  ASSERT_EQ(started["result"], "started");
  const uint64_t g = started["generation"].get<uint64_t>();
  ASSERT_TRUE(c.Event("tunnel:installation_ready"));

  ASSERT_TRUE(d.ds.Command({{"cmd", "revoke"}, {"device_id", id}}));
  auto denied = c.Event("tunnel:device_denied");
  ASSERT_TRUE(denied) << c.Stderr();
  EXPECT_EQ((*denied)[0], (json{{"status", "denied"}, {"reason", "device_revoked"}, {"device_id", id}}));
  // Unlike "tunnel:stopped", the denial carries the generation of the connection it ended, not the
  // next one.
  ExpectMeta(*denied, g, id);

  EXPECT_EQ(c.Call("ConnectionAction", {id, g, "RequestTOTPStatus", json::array()})["error"],
            "session_changed");
  json again = c.Result("ConnectDevice", {id});
  // The denial is remembered: a new attempt is answered at once with the reason and generation 0,
  // and no second denial event follows.
  EXPECT_EQ(again, (json{{"result", "device_revoked"}, {"device_id", id}, {"generation", 0}}));
  json listed = c.Result("ListDevices", json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "denied");
  EXPECT_EQ(listed[0]["reason"], "device_revoked");
  EXPECT_EQ(c.All("tunnel:device_denied").size(), 1u);
  EXPECT_TRUE(c.All("tunnel:stopped").empty());
  EXPECT_TRUE(c.All("tunnel:fatal").empty());
}

// Builds the whole expected state. The endpoint is empty by default, as the tests expect an
// address only with status "ready".
json SSHState(const std::string& status, const std::string& component, const std::string& phase,
              const std::string& reason, const std::string& endpoint = "") {
  return {{"status", status},
          {"component", component},
          {"phase", phase},
          {"reason", reason},
          {"endpoint", endpoint}};
}

// Bytes written through the endpoint come back from the devstack's echoing
// installation, after our half-close.
std::string EchoThrough(const std::string& endpoint, const std::string& text) {
  auto c = net::DialTCP(Context::Background(), endpoint);
  // Failures come back as text in place of the echo, so the caller's comparison fails and shows
  // their cause.
  if (!c.ok()) return "dial: " + c.err().Text();
  (*c)->SetDeadline(Now() + 20s);
  net::WriteString(**c, text);
  // The half-close tells the far side that no more text comes. ReadAll returns only at the end of
  // the stream, so without it the read would run into the 20 second deadline.
  net::CloseWrite(**c);
  auto got = net::ReadAll(**c);
  (*c)->Close();
  return got.ok() ? *got : "read: " + got.err().Text();
}

TEST(Connect, NativeSSHEndpointThroughTheStdioShell) {
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  Client c(d.home.path());
  const std::string id = Enroll(c, d.ds.EnrollLink(), "laptop");
  // Before any connection the call still answers with a full state and no error; session_changed
  // is its reason.
  EXPECT_EQ(c.Result("EnableNativeSSH", {id}),
            SSHState("unavailable", "connect", "listener", "session_changed"));
  json started = c.Result("ConnectDevice", {id});
  ASSERT_EQ(started["result"], "started");
  const uint64_t g = started["generation"].get<uint64_t>();
  ASSERT_TRUE(c.Event("tunnel:session_ready")) << c.Stderr();

  json on = c.Result("EnableNativeSSH", {id});
  ASSERT_EQ(on["status"], "ready") << on.dump();
  const std::string endpoint = on["endpoint"];
  EXPECT_EQ(on, SSHState("ready", "connect", "listener", "", endpoint));
  EXPECT_TRUE(endpoint.starts_with("127.0.0.1:")) << endpoint;
  EXPECT_EQ(EchoThrough(endpoint, "hello through the broker"), "hello through the broker");
  EXPECT_EQ(c.Result("NativeSSHStatus", {id}), SSHState("ready", "connect", "listener", "", endpoint));
  // The state belongs to the connected device: another id gets unavailable even while the endpoint
  // is ready.
  EXPECT_EQ(c.Result("NativeSSHStatus", {"another-device"}),
            SSHState("unavailable", "connect", "listener", "session_changed"));

  EXPECT_EQ(c.Result("DisableNativeSSH", json::array()), SSHState("disabled", "connect", "listener", ""));
  EXPECT_EQ(c.Result("NativeSSHStatus", {id}), SSHState("disabled", "connect", "listener", ""));
  // Disabling must close the listener and not just change the state, so a new dial to the old
  // address has to fail.
  EXPECT_FALSE(net::DialTCP(Context::Background(), endpoint).ok());

  // A busy broker refuses the stream of the probe.
  ASSERT_TRUE(d.ds.Command({{"cmd", "substreams"}, {"mode", "refuse"}}));
  EXPECT_EQ(c.Call("ConnectionAction", {id, g, "EnableNativeSSH", json::array()})["result"],
            SSHState("busy", "broker", "status", "stream_limit"));
  // The status call repeats the last failure, so the reason stays visible after the attempt that
  // caused it.
  EXPECT_EQ(c.Result("NativeSSHStatus", {id}), SSHState("busy", "broker", "status", "stream_limit"));
  // Each fault is switched off before the next is tried, so that every expected state has one
  // cause. The component field tells which side refused: broker or installation.
  ASSERT_TRUE(d.ds.Command({{"cmd", "substreams"}, {"mode", "normal"}}));
  // So does a broker that denies it, and an installation without its SSH
  // service.
  ASSERT_TRUE(d.ds.Command({{"cmd", "native_ssh_status"},
                            {"side", "broker"},
                            {"status", "denied"},
                            {"reason", "missing_broker_capability"}}));
  EXPECT_EQ(c.Result("EnableNativeSSH", {id}),
            SSHState("denied", "broker", "status", "missing_broker_capability"));
  ASSERT_TRUE(d.ds.Command({{"cmd", "native_ssh_status"}, {"side", "broker"}, {"status", "ready"}}));
  ASSERT_TRUE(d.ds.Command({{"cmd", "native_ssh_status"},
                            {"side", "installation"},
                            {"status", "unavailable"},
                            {"reason", "bastion_not_running"}}));
  EXPECT_EQ(c.Result("EnableNativeSSH", {id}),
            SSHState("unavailable", "installation", "status", "bastion_not_running"));
  ASSERT_TRUE(d.ds.Command({{"cmd", "native_ssh_status"}, {"side", "installation"}, {"status", "ready"}}));

  // A broker connection without the feature, then one with it again: each
  // redial is a new chance.
  auto enableAfterRedial = [&](const std::string& ackMode) {
    // The mode must be set before the connections are dropped, or the redial could be answered in
    // the old mode. Event then skips the session_ready already taken and waits for the one of the
    // new connection. EXPECT is used because ASSERT cannot leave a lambda that returns a value.
    EXPECT_TRUE(d.ds.Command({{"cmd", "hello_ack"}, {"mode", ackMode}}));
    EXPECT_TRUE(d.ds.Command({{"cmd", "drop_connections"}}));
    // The next broker connection is the one that answers.
    EXPECT_TRUE(c.Event("tunnel:session_ready")) << c.Stderr();
    return c.Result("EnableNativeSSH", {id});
  };
  EXPECT_EQ(enableAfterRedial("no_features"),
            SSHState("unsupported", "broker", "negotiation", "broker_unsupported"));
  json back = enableAfterRedial("normal");
  ASSERT_EQ(back["status"], "ready") << back.dump();
  // The endpoint is read anew, as nothing promises that the address from before the redial is used
  // again.
  const std::string again = back["endpoint"];
  EXPECT_EQ(EchoThrough(again, "again"), "again");

  // A relayed connection in progress ends with the connection.
  auto held = net::DialTCP(Context::Background(), again);
  ASSERT_TRUE(held.ok());
  (*held)->SetDeadline(Now() + 20s);
  net::WriteString(**held, "ping");
  std::string echoed;
  // Getting the four bytes of "ping" back proves that the relay is running before the disconnect.
  // There is no half-close here, so only the disconnect can end it.
  ASSERT_TRUE(net::ReadSome(**held, echoed, 4).err.ok());
  EXPECT_EQ(c.Result("Disconnect", json::array()), "");
  auto rest = net::ReadAll(**held);
  // The end may show as a read error or as a plain close; either is accepted as long as no further
  // data arrives.
  EXPECT_TRUE(!rest.ok() || rest->empty());
  EXPECT_EQ(c.Result("NativeSSHStatus", {id}),
            SSHState("unavailable", "connect", "listener", "session_changed"));
  EXPECT_FALSE(net::DialTCP(Context::Background(), again).ok());
}

TEST(Connect, AnUnhealthyInstallationIsReportedOnceAndItsRecoveryToo) {
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  // Set before connecting, so that the first health check already finds the installation down.
  ASSERT_TRUE(d.ds.Command({{"cmd", "health"}, {"status", 503}}));
  Client c(d.home.path());
  const std::string id = Enroll(c, d.ds.EnrollLink(), "laptop");
  json started = c.Result("ConnectDevice", {id});
  ASSERT_EQ(started["result"], "started");
  const uint64_t g = started["generation"].get<uint64_t>();

  auto down = c.Event("tunnel:installation_unreachable");
  ASSERT_TRUE(down) << c.Stderr();
  EXPECT_EQ(
      (*down)[0],
      (json{{"reachable", false}, {"endpoint", "/api/health"}, {"reason", "http_status"}, {"status", 503}}));
  ExpectMeta(*down, g, id);
  ASSERT_TRUE(d.ds.Command({{"cmd", "health"}, {"status", 200}}));
  auto up = c.Event("tunnel:installation_ready");
  ASSERT_TRUE(up);
  // The recovery is reported under the same generation: the connection stayed up, and only the
  // installation behind it changed.
  ExpectMeta(*up, g, id);
  EXPECT_EQ(c.All("tunnel:installation_unreachable").size(), 1u);
}

TEST(Connect, APoolSettingOutOfRangeFailsTheConnectWithAFatalEvent) {
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  TempDir home;
  std::string id;
  {
    // Enrolls with the default setting, so that only the later connect meets the bad value. The
    // block ends this program before the second one opens the same folder.
    Client enroller(home.path());
    id = Enroll(enroller, d.ds.EnrollLink(), "laptop");
  }
  Client c(home.path(), {{"BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT", "1ms"}});
  json r = c.Result("ConnectDevice", {id});
  const std::string text = r["result"].get<std::string>();
  EXPECT_NE(text.find("BRM_SUBSTREAM_POOL_ACQUIRE_TIMEOUT"), std::string::npos) << text;
  // The failed connect returns generation 0, yet its fatal event carries 1: the attempt was given
  // a number although no connection came of it.
  EXPECT_EQ(r["generation"], 0);
  auto fatal = c.Event("tunnel:fatal");
  ASSERT_TRUE(fatal);
  EXPECT_EQ((*fatal)[0], text);
  ExpectMeta(*fatal, 1, id);
  // Connect answers with the bare text, where ConnectDevice gives an object with result, device id
  // and generation.
  EXPECT_EQ(c.Result("Connect", {"no-such-device"}), "device not found: no-such-device");
}

TEST(Connect, AutoConnectConnectsTheNamedDeviceAtStartup) {
  Deployment d;
  ASSERT_TRUE(d.ok) << d.ds.StartError();
  TempDir home;
  std::string id;
  {
    Client enroller(home.path());
    id = Enroll(enroller, d.ds.EnrollLink(), "laptop");
  }
  Client c(home.path(), {{"BRM_AUTO_CONNECT", id}});
  auto auto_ = c.Event("tunnel:auto_connect");
  ASSERT_TRUE(auto_) << c.Stderr();
  // This event's second argument is the outcome of the connect and not the generation and device,
  // so ExpectMeta does not fit it.
  EXPECT_EQ(*auto_, (json{id, "started"}));
  auto ready = c.Event("tunnel:installation_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)[1]["device_id"], id);

  TempDir empty;
  Client unknown(empty.path(), {{"BRM_AUTO_CONNECT", id}});
  // Absence can only be watched for a while; the short timeout keeps the test from waiting the
  // default 20 seconds.
  EXPECT_FALSE(unknown.Event("tunnel:auto_connect", {}, std::chrono::seconds(1)))
      << "no devices.json: no auto-connect";
}

}  // namespace
}  // namespace brm::testing
