// The method table's argument handling and the event bridge, with a fake
// engine and a recording shell.
#include "app/bindings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "app/app.h"
#include "tests/app/process.h"
#include "tests/testing/scoped.h"

namespace brm::app {
namespace {

TEST(MethodTable, ArgumentsAreCheckedAgainstTheParameters) {
  MethodTable t;
  // Each conversion returns at the first failure, so a case with one bad argument gets exactly
  // that argument's error. Indexes count from 0 but the texts from 1: index 1 fails as "argument
  // 2". Indexing a const json array past its end is undefined, so each case must pass three
  // arguments.
  t.Add("Echo", [](const json& args) -> Result<json> {
    auto s = detail::argFrom<std::string>("Echo", 0, args[0]);
    if (!s.ok()) return s.err();
    auto g = detail::argFrom<uint64_t>("Echo", 1, args[1]);
    if (!g.ok()) return g.err();
    auto l = detail::argFrom<std::vector<std::string>>("Echo", 2, args[2]);
    if (!l.ok()) return l.err();
    return json{*s, *g, *l};
  });
  struct Case {
    json args;
    std::string want;  // the result's dump, or the error text
  };
  // A whole-number float passes as an integer (3.0 comes back as 3) while 1.5 is a type error; -1
  // has the right type but does not fit uint64_t, hence "out of range". One bad element rejects
  // the whole list, reported as "got array". The empty list is written json::array() because empty
  // braces do not make an array.
  const Case cases[] = {
      {{"d1", 3, {"a"}}, R"(["d1",3,["a"]])"},
      {{"d1", 3.0, json::array()}, R"(["d1",3,[]])"},
      {{7, 3, {"a"}}, "Echo: argument 1 must be a string, got number"},
      {{"d1", "3", {"a"}}, "Echo: argument 2 must be an integer, got string"},
      {{"d1", 1.5, {"a"}}, "Echo: argument 2 must be an integer, got number"},
      {{"d1", -1, {"a"}}, "Echo: argument 2 is out of range"},
      {{"d1", 3, {"a", 1}}, "Echo: argument 3 must be a list of strings, got array"},
      {{"d1", 3, nullptr}, "Echo: argument 3 must be a list of strings, got null"},
  };
  for (const Case& c : cases) {
    auto r = t.Call("Echo", c.args);
    EXPECT_EQ(r.ok() ? r->dump() : r.err().Text(), c.want) << c.args.dump();
  }
  EXPECT_EQ(t.Call("Nope", json::array()).err().Text(), "unknown method \"Nope\"");
}

TEST(MethodTable, BoundMethodsCheckTheArgumentCount) {
  auto table = BuildMethodTable(NewApp());
  EXPECT_EQ(table.Call("ConfigStatus", json{1, 2}).err().Text(), "ConfigStatus: expected 0 arguments, got 2");
  auto idle = table.Call("ActiveDevice", json::array());
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, "") << "without engine there is no active device";
}

// One event as [name, args]; built explicitly so that nlohmann never reads a
// list of (name, args) pairs as an object.
json ev(const std::string& name, json args) { return json::array({name, std::move(args)}); }

class RecordingShell : public shell::Shell {
 public:
  Error Run(const shell::Options&) override { return {}; }
  // The link forwarder emits from its own task while the test thread polls Events, so both take
  // the lock.
  void Emit(const std::string& name, const json& args) override {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back(ev(name, args));
  }
  Result<std::string> SaveFileDialog(const Context&, const shell::SaveDialogOptions&) override {
    return std::string();
  }
  Error OpenURL(const Context&, const std::string&) override { return {}; }
  void Quit() override {}
  // Returns a copy made under the lock, so the caller can loop over it while events still arrive.
  json Events() {
    std::lock_guard<std::mutex> lk(mu);
    return events;
  }
  std::mutex mu;
  json events = json::array();
};

// Knows generations 0 and 5 (started for "dev-5"); 4 is stale.
class FakeEngine : public engineAPI, public eventFreshness {
 public:
  std::string ActiveAddr() override { return ""; }
  std::string ActiveDevice() override { return "dev-5"; }
  void ClearStepUp() override {}
  Error Connect(const Context&, const std::string&) override { return Error::New("not used"); }
  connectionIdentity ConnectionIdentity() override { return {"dev-5", 5}; }
  Error DisableNativeSSH() override { return {}; }
  Error Disconnect() override { return {}; }
  Result<std::string> EnableNativeSSH(const Context&, const std::string&) override {
    return Error::New("not used");
  }
  bool IsFresh(uint64_t g) override { return g == 5; }
  std::string NativeSSHAddr() override { return ""; }
  Error NativeSSHError() override { return {}; }
  std::optional<Context> SessionContext() override { return std::nullopt; }
  // A value means deliver, nullopt means drop. Generation 0 gets a value here although IsFresh
  // accepts only 5, so events outside a connection still pass.
  std::optional<std::string> FreshEventDevice(uint64_t g, const std::string&) override {
    if (g == 5) return "dev-5";
    if (g == 0) return "";
    return std::nullopt;
  }
};

TEST(EventBridge, FreshnessMetadataAndStartup) {
  testing::TempDir home;
  testing::ScopedEnv configHome("XDG_CONFIG_HOME", home.path());
  std::shared_ptr<App> a;
  {
    // The override is needed only while NewApp runs; the app keeps the fake engine after the
    // factory is restored.
    testing::ScopedOverride<engineFactory> fake(
        newEngine, [](const engineDeps&) { return std::make_shared<FakeEngine>(); });
    a = NewApp();
  }
  ASSERT_TRUE(a->engine);
  EXPECT_EQ(a->ActiveDevice(), "dev-5");

  json hooked = json::array();
  a->eventHook = [&hooked](const std::string& name, const json& args) { hooked.push_back(ev(name, args)); };
  // Queued before startup, so the link must wait there until the forwarder picks it up.
  a->uriQueue.emplace(8);
  a->uriQueue->TrySend("brindlemark-connect://enroll?early=1");

  // Before startup nothing reaches the page, but the hook sees fresh events.
  a->eventsEmitFresh(0, "devices:changed", json::array());
  auto shell = std::make_shared<RecordingShell>();
  a->startup(Context::Background(), shell);

  a->eventsEmitFresh(0, "devices:changed", json::array());
  a->eventsEmitFresh(5, "tunnel:stopped", json::array({"dev-5"}));
  a->eventsEmitFresh(5, "tunnel:session_ready", json::array());
  a->eventsEmitFresh(4, "tunnel:stopped", json::array({"old"}));  // stale: dropped everywhere

  json meta = json::object({{"generation", 5}, {"device_id", "dev-5"}});
  // The link forwarder runs on its own task; wait for its event.
  for (int i = 0; i < 3000 && shell->Events().size() < 4; ++i) ::usleep(10000);
  // Four events are due: three fresh ones and the link. The wait gives up after 3000 rounds of 10
  // ms, about 30 s, so a lost event fails the comparisons below instead of hanging the test.
  json events = shell->Events();
  json link_event = ev("uri:received", json::array({"brindlemark-connect://enroll?early=1"}));
  // The link may land anywhere among the others, so it is taken out first and the rest are
  // compared in order.
  json others = json::array();
  bool saw_link = false;
  for (const auto& e : events) {
    if (e == link_event) {
      saw_link = true;
    } else {
      others.push_back(e);
    }
  }
  EXPECT_TRUE(saw_link) << events.dump();
  // Metadata goes in as the second argument: ["dev-5"] becomes ["dev-5", meta], and an empty list
  // is padded to [null, meta]. Generation 0 gets none.
  EXPECT_EQ(others, json::array({ev("devices:changed", json::array()),
                                 ev("tunnel:stopped", json::array({"dev-5", meta})),
                                 ev("tunnel:session_ready", json::array({nullptr, meta}))}));
  // The hook sees "devices:changed" twice, as it also ran before startup, and gets the arguments
  // without metadata. The stale event and the forwarded link do not reach it.
  EXPECT_EQ(hooked, json::array({ev("devices:changed", json::array()), ev("devices:changed", json::array()),
                                 ev("tunnel:stopped", json::array({"dev-5"})),
                                 ev("tunnel:session_ready", json::array())}));
  a->uriQueue->Close();
}

}  // namespace
}  // namespace brm::app
