/*
 * Checks how the devices.json configuration is read, validated, written and located. Most tests
 * build JSON text with entry and file, write it to a temporary directory through ConfigFile::load,
 * and compare the parsed Config or the exact error text, which contains the file's path. The cases
 * follow the reader's stages: syntax errors come before decoding errors, then the version is
 * checked, then each entry. The final part sets environment variables to test the default path and
 * restores them afterwards.
 */
#include "deviceconfig/config.h"

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tunnelsession/testpki.h"

namespace brm::deviceconfig {
namespace {

using json = nlohmann::ordered_json;

// Builds a valid plaintext entry and applies the overrides to it. A null override removes the key,
// and any other value replaces it or is appended as a new key. The ordered JSON type keeps
// insertion order, which the tests that edit the dumped text rely on.
json entry(const std::string& id, json overrides = json::object()) {
  json e = {
      {"device_id", id},
      {"tenant_id", "tenant-a"},
      {"tenant_display_name", "tenant-a (M1+ enrolled)"},
      {"broker_url", "wss://broker.test:18443/client"},
      {"broker_ca_path", "/d/broker-root.crt"},
      {"device_cert_path", "/d/" + id + ".crt"},
      {"device_key_path", "/d/" + id + ".key"},
      {"e2e_ca_path", "/d/e2e-ca.crt"},
      {"e2e_server_name", "install.test"},
      {"listen_addr", ""},
      {"key_protection", "plaintext"},
      {"key_protection_format", ""},
  };
  for (auto& [k, v] : overrides.items()) {
    if (v.is_null())
      e.erase(k);
    else
      e[k] = v;
  }
  return e;
}

std::string file(const json& devices) { return json{{"version", 2}, {"devices", devices}}.dump(); }

class ConfigFile : public ::testing::Test {
 protected:
  // Goes through a real file so that LoadConfig's path appears in error texts; tests rebuild the
  // same path with path().
  Result<Config> load(const std::string& content) { return LoadConfig(dir.Write("devices.json", content)); }
  std::string path() const { return dir.Path("devices.json"); }
  testpki::TempDir dir;
};

// Loads three entries with different protections and checks that they keep their order. The first
// has an empty listen_addr, so it shows the default, and the third lacks its display name, so it
// shows that this field is optional.
TEST_F(ConfigFile, LoadsEntriesInOrderWithDefaults) {
  auto res = load(file(json::array({
      entry("a"),
      entry("b", {{"device_key_path", "/d/b.key.enc"},
                  {"key_protection", "dpapi"},
                  {"key_protection_format", "aesgcm-v1"},
                  {"listen_addr", "127.0.0.5:9000"}}),
      // Valid in the file although no such backend exists here.
      entry("c", {{"device_key_path", "/d/c.key.enc"},
                  {"key_protection", "secret-service"},
                  {"key_protection_format", "aesgcm-v1"},
                  {"listen_addr", "[::1]:7000"},
                  {"tenant_display_name", nullptr}}),
  })));
  ASSERT_TRUE(res.ok()) << res.err().Text();
  EXPECT_EQ(res->Version, 2);
  ASSERT_EQ(res->Devices.size(), 3u);
  const DeviceEntry& a = res->Devices[0];
  tunnelsession::Device want{"a",
                             "tenant-a",
                             "tenant-a (M1+ enrolled)",
                             "wss://broker.test:18443/client",
                             "/d/broker-root.crt",
                             "/d/a.crt",
                             "/d/a.key",
                             "/d/e2e-ca.crt",
                             "install.test",
                             "127.0.0.1:0"};
  EXPECT_EQ(a.TunnelDevice(), want);
  EXPECT_EQ(a.Metadata(), (devicekeys::Metadata{"plaintext", ""}));
  EXPECT_EQ(res->Devices[1].ListenAddr, "127.0.0.5:9000");
  EXPECT_EQ(res->Devices[1].Metadata(), (devicekeys::Metadata{"dpapi", "aesgcm-v1"}));
  EXPECT_EQ(res->Devices[2].ListenAddr, "[::1]:7000");
  // The null override removed the key, and an absent display name reads as an empty string.
  EXPECT_EQ(res->Devices[2].TenantDisplayName, "");
  EXPECT_EQ(res->Devices[2].Metadata(), (devicekeys::Metadata{"secret-service", "aesgcm-v1"}));
}

// Each of these unusual inputs must load. The table compares just the number of devices, since the
// point is that the reader accepts the form.
TEST_F(ConfigFile, ReaderSemantics) {
  const std::string e = entry("x").dump();
  struct Case {
    const char* name;
    std::string content;
    size_t devices;
  };
  // Key names match without regard to case under Unicode folding: U+212A, the Kelvin sign, counts
  // as k and U+017F, the long s, as s. The literals are split after the escapes because a
  // following hex digit, such as the e in "ey", would be taken as part of the escape. In the
  // duplicate case version 1 is overridden by 2; had the first value won, the load would fail as
  // unsupported.
  const Case cases[] = {
      {"empty list", R"({"version":2,"devices":[]})", 0},
      {"no devices key", R"({"version":2})", 0},
      {"null devices", R"({"version":2,"devices":null})", 0},
      {"keys in any letter case",
       R"({"VERSION":2,"Devices":[{"Device_ID":"x","TENANT_ID":"t","broker_URL":"u",)"
       R"("Broker_CA_Path":"c","device_cert_path":"d","DEVICE_KEY_PATH":"k.key",)"
       R"("e2e_ca_path":"e","E2E_Server_Name":"s","Key_Protection":"plaintext"}]})",
       1},
      {"kelvin sign and long s fold to k and s",
       "{\"ver\xC5\xBF"
       "ion\":2,\"devices\":[" +
           entry("x", {{"key_protection", nullptr}})
               .dump()
               .insert(1,
                       "\"\xE2\x84\xAA"
                       "ey_protection\":\"plaintext\",") +
           "]}",
       1},
      {"bytes after the value are not read", file(json::array({entry("x")})) + "} trailing \xFF garbage", 1},
      {"last duplicate wins", R"({"version":1,"version":2,"devices":[)" + e + "," + e + R"(]})", 2},
      {"null string keeps the value",
       R"({"version":2,"devices":[)" + e.substr(0, e.size() - 1) + R"(,"tenant_display_name":null}]})", 1},
      {"same id twice and non-UUID ids", R"({"version":2,"devices":[)" + e + "," + e + R"(]})", 2},
      {"whitespace around tokens", R"( { "version" : 2 , "devices" : [ ] } )", 0},
  };
  for (const auto& c : cases) {
    auto res = load(c.content);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.err().Text();
    EXPECT_EQ(res->Devices.size(), c.devices) << c.name;
  }
}

TEST_F(ConfigFile, DuplicateKeyInEntryLastWins) {
  std::string e = entry("x").dump();
  // Position 1 is just after the opening brace, so "first" comes ahead of the entry's own
  // tenant_id and the later "tenant-a" must win.
  e.insert(1, R"("tenant_id":"first",)");
  auto res = load(R"({"version":2,"devices":[)" + e + "]}");
  ASSERT_TRUE(res.ok()) << res.err().Text();
  EXPECT_EQ(res->Devices[0].TenantID, "tenant-a");
  EXPECT_EQ(res->Devices[0].TenantDisplayName, "tenant-a (M1+ enrolled)");
}

// Decoding errors name the place of the problem: a quoted key at the top level, or an indexed path
// such as devices[1].listen_addr inside an entry. Indexes count from zero.
TEST_F(ConfigFile, DecodeErrors) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // after "parse <path>: "
  };
  // The version must be written as an integer, so 2.0 is refused although its value is whole, and
  // 18446744073709551615, which is 2^64 - 1, is refused as too large. In the last case both keys
  // are bad and the one that comes first in the file is reported.
  const Case cases[] = {
      {"unknown top-level key", R"({"version":2,"extra":true})", R"(json: unknown field "extra")"},
      {"unknown entry key", file(json::array({entry("a"), entry("b", {{"Comment", "hi"}})})),
       R"(json: unknown field "Comment")"},
      {"version as string", R"({"version":"2","devices":[]})",
       R"(json: cannot unmarshal string into "version" of type integer)"},
      {"version with fraction", R"({"version":2.0})",
       R"(json: cannot unmarshal number 2.0 into "version" of type integer)"},
      {"version too large", R"({"version":18446744073709551615})",
       R"(json: cannot unmarshal number 18446744073709551615 into "version" of type integer)"},
      {"devices as object", R"({"version":2,"devices":{}})",
       R"(json: cannot unmarshal object into "devices" of type array)"},
      {"entry as string", R"({"version":2,"devices":["a"]})",
       R"(json: cannot unmarshal string into devices[0] of type object)"},
      {"field as number", file(json::array({entry("a"), entry("b", {{"listen_addr", 8080}})})),
       R"(json: cannot unmarshal number into devices[1].listen_addr of type string)"},
      {"top level array", "[]", "json: cannot unmarshal array into the configuration of type object"},
      {"first error wins", R"({"version":"2","extra":1})",
       R"(json: cannot unmarshal string into "version" of type integer)"},
  };
  for (const auto& c : cases) {
    auto res = load(c.content);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.err().Text(), "parse " + path() + ": " + c.want) << c.name;
  }
}

TEST_F(ConfigFile, SyntaxErrors) {
  // A syntax error anywhere in the first value wins over a decoding error.
  for (const std::string content : {"", "   ", R"({"version":2,)", R"({"extra":1,"version":})", "{'a':1}"}) {
    auto res = load(content);
    ASSERT_FALSE(res.ok()) << content;
    // Just the start of the message is compared, so the parser's wording for each syntax error is
    // left open.
    std::string prefix = "parse " + path() + ": json: ";
    EXPECT_EQ(res.err().Text().substr(0, prefix.size()), prefix) << res.err().Text();
    // For {"extra":1,"version":} the unknown key comes before the broken value, yet it must not be
    // what is reported.
    EXPECT_EQ(res.err().Text().find("unknown field"), std::string::npos) << res.err().Text();
  }
}

// A missing version, and a top-level null, both read as version 0. They therefore fail here as
// unsupported and not as decoding errors.
TEST_F(ConfigFile, UnsupportedVersion) {
  for (auto [content, shown] : std::vector<std::pair<std::string, int>>{{R"({"version":1,"devices":[]})", 1},
                                                                        {R"({"devices":[]})", 0},
                                                                        {"null", 0},
                                                                        {R"({"version":3})", 3}}) {
    auto res = load(content);
    ASSERT_FALSE(res.ok()) << content;
    EXPECT_EQ(res.err().Text(),
              path() + ": unsupported config version " + std::to_string(shown) + " (need 2)");
  }
}

// Each case spoils one entry in a list of four and expects the message to name its position and
// id. Cases marked key_error must also carry a KeyError that can be found beneath the added
// context.
TEST_F(ConfigFile, EntryValidation) {
  // Shared by the loopback message, which names the device a second time after the position
  // prefix.
  const std::string loopback = "listen_addr must be loopback (127.0.0.0/8 or ::1), got ";
  struct Case {
    const char* name;
    json overrides;
    std::string want;  // after "<path>: device[2] (id="c"): "
    bool key_error = false;
  };
  // The pair of protection and format is judged before the key path. For example, dpapi without a
  // format has a proper .key.enc path and fails in the select step, while dpapi with its format
  // but a plain .key path gets past that step and fails on the suffix. Encrypted protections need
  // .key.enc; plaintext needs a path that ends in .key, compared case-sensitively.
  const Case cases[] = {
      {"missing tenant", {{"tenant_id", nullptr}}, "tenant_id required"},
      {"localhost", {{"listen_addr", "localhost:8080"}}, "device \"c\": " + loopback + "\"localhost:8080\""},
      {"no port",
       {{"listen_addr", "127.0.0.1"}},
       "listen_addr must be host:port, got \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"plaintext with a format",
       {{"key_protection_format", "aesgcm-v1"}},
       "device key select failed for plaintext: unsupported",
       true},
      {"no key protection", {{"key_protection", nullptr}}, "device key select failed: unsupported", true},
      {"backend name is case-sensitive",
       {{"key_protection", "DPAPI"}, {"key_protection_format", "aesgcm-v1"}},
       "device key select failed for DPAPI: unsupported",
       true},
      {"dpapi without format",
       {{"key_protection", "dpapi"}, {"device_key_path", "/d/c.key.enc"}},
       "device key select failed for dpapi: unsupported",
       true},
      {"dpapi with a plain key path",
       {{"key_protection", "dpapi"}, {"key_protection_format", "aesgcm-v1"}},
       "dpapi key_protection requires device_key_path ending in .key.enc"},
      {"secret-service with a plain key path",
       {{"key_protection", "secret-service"}, {"key_protection_format", "aesgcm-v1"}},
       "secret-service key_protection requires device_key_path ending in .key.enc"},
      {"plaintext with an encrypted key path",
       {{"device_key_path", "/d/c.key.enc"}},
       "plaintext key_protection requires device_key_path ending in .key"},
      {"suffix is case-sensitive",
       {{"device_key_path", "/d/c.KEY"}},
       "plaintext key_protection requires device_key_path ending in .key"},
  };
  for (const auto& c : cases) {
    // The failing entry is the third; the entries before it are valid.
    auto res = load(file(json::array({entry("a"), entry("b"), entry("c", c.overrides), entry("d")})));
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.err().Text(), path() + ": device[2] (id=\"c\"): " + c.want) << c.name;
    // Finds the typed error through the path and device context wrapped around it.
    const auto* ke = res.err().As<devicekeys::KeyError>();
    EXPECT_EQ(ke != nullptr, c.key_error) << c.name;
    if (ke != nullptr) {
      EXPECT_EQ(ke->Op, "select");
      EXPECT_EQ(ke->Code, "unsupported");
      // The expected backend follows what the entry held: the override's value if it has one, an
      // empty name if the override removed the key, and otherwise "plaintext" from entry. The
      // "plaintext with a format" case takes the last branch, and "no key protection" the middle
      // one.
      EXPECT_EQ(ke->Backend,
                c.overrides.contains("key_protection") && !c.overrides["key_protection"].is_null()
                    ? c.overrides["key_protection"].get<std::string>()
                    : (c.overrides.contains("key_protection") ? "" : "plaintext"));
    }
  }
}

TEST_F(ConfigFile, IdAsReadIsQuoted) {
  auto res = load(file(json::array({entry("a\"b", {{"listen_addr", "10.0.0.1:1"}})})));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().Text(), path() +
                                  R"(: device[0] (id="a\"b"): device "a\"b": listen_addr must be loopback )"
                                  R"((127.0.0.0/8 or ::1), got "10.0.0.1:1")");
}

TEST_F(ConfigFile, MissingFileKeepsCause) {
  // Calls LoadConfig directly, because load would create the file first.
  auto res = LoadConfig(path());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().Text(), "read " + path() + ": open " + path() + ": no such file or directory");
  // The added text must not hide the cause: callers can still tell a missing file from other read
  // errors.
  EXPECT_TRUE(res.err().Is(ErrNotExist));
}

TEST_F(ConfigFile, WrittenForm) {
  // An empty list is written as [] and not null, and there is no newline at the end.
  EXPECT_EQ(MarshalConfig(Config{2, {}}), "{\n  \"version\": 2,\n  \"devices\": []\n}");

  // The values also satisfy the reader's entry validation, for instance dpapi with a .key.enc
  // path, because this entry is loaded back below.
  DeviceEntry e;
  e.DeviceID = "3f2c9a0e-1b7d-4c55-9e0a-6d1f2b3c4d5e";
  e.TenantID = "tenant-a";
  e.BrokerURL = "wss://broker.test:18443/client";
  e.BrokerCAPath = "/d/broker-root.crt";
  e.DeviceCertPath = "/d/x.crt";
  e.DeviceKeyPath = "/d/x.key.enc";
  e.E2ECAPath = "/d/e2e-ca-x.crt";
  e.E2EServerName = "install.test";
  e.ListenAddr = "127.0.0.1:0";
  e.KeyProtection = "dpapi";
  e.KeyProtectionFormat = "aesgcm-v1";
  Config cfg{2, {e}};
  // Pins the written form: two-space indentation, a fixed key order, and empty fields such as
  // tenant_display_name written out instead of omitted.
  const std::string want = R"({
  "version": 2,
  "devices": [
    {
      "device_id": "3f2c9a0e-1b7d-4c55-9e0a-6d1f2b3c4d5e",
      "tenant_id": "tenant-a",
      "tenant_display_name": "",
      "broker_url": "wss://broker.test:18443/client",
      "broker_ca_path": "/d/broker-root.crt",
      "device_cert_path": "/d/x.crt",
      "device_key_path": "/d/x.key.enc",
      "e2e_ca_path": "/d/e2e-ca-x.crt",
      "e2e_server_name": "install.test",
      "listen_addr": "127.0.0.1:0",
      "key_protection": "dpapi",
      "key_protection_format": "aesgcm-v1"
    }
  ]
})";
  EXPECT_EQ(MarshalConfig(cfg), want);

  DeviceEntry odd = e;
  // Covers characters that JSON must escape, namely a quote, a backslash and a tab, plus a
  // two-byte UTF-8 letter. Reading the written text back must give an equal Config.
  odd.DeviceID = "quote\" backslash\\ tab\t \xC3\xA9";
  cfg.Devices.push_back(odd);
  auto res = load(MarshalConfig(cfg));
  ASSERT_TRUE(res.ok()) << res.err().Text();
  EXPECT_EQ(*res, cfg);
}

// Environment variables belong to the whole process, so the fixture records them before each test
// and puts them back afterwards; without that, one test's settings would reach the next.
class UserConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save("XDG_CONFIG_HOME");
    save("HOME");
    save("APPDATA");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was unset is removed again, which differs from setting it to an empty
      // string.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void save(const std::string& name) {
    const char* v = getenv(name.c_str());
    // The value is copied at once because the pointer from getenv may become invalid when the
    // variable is changed.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#ifdef _WIN32
// On Windows APPDATA alone decides: XDG_CONFIG_HOME is set here to show that it is ignored, and
// removing APPDATA gives an error even though the other is still set.
TEST_F(UserConfigDirTest, RoamingApplicationData) {
  setenv("APPDATA", "C:\\Users\\u\\AppData\\Roaming", 1);
  setenv("XDG_CONFIG_HOME", "C:\\xdg", 1);
  EXPECT_EQ(UserConfigDir().value(), "C:\\Users\\u\\AppData\\Roaming");
  EXPECT_EQ(DefaultConfigPath().value(), "C:\\Users\\u\\AppData\\Roaming\\brindlemark-connect\\devices.json");
  unsetenv("APPDATA");
  auto path = DefaultConfigPath();
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.err().Text(), "resolve user config dir: %AppData% is not defined");
}
#else
TEST_F(UserConfigDirTest, Resolution) {
  // Both variables are set, so the result shows that an absolute XDG_CONFIG_HOME takes precedence
  // over HOME.
  setenv("XDG_CONFIG_HOME", "/xdg/conf", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UserConfigDir().value(), "/xdg/conf");
  EXPECT_EQ(DefaultConfigPath().value(), "/xdg/conf/brindlemark-connect/devices.json");

  // A relative XDG_CONFIG_HOME is passed over without an error, and the path falls back to .config
  // under HOME.
  setenv("XDG_CONFIG_HOME", "relative/conf", 1);
  EXPECT_EQ(DefaultConfigPath().value(), "/home/u/.config/brindlemark-connect/devices.json");

  unsetenv("XDG_CONFIG_HOME");
  // The trailing slash must not produce a doubled separator in the joined path.
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(DefaultConfigPath().value(), "/home/u/.config/brindlemark-connect/devices.json");

  unsetenv("HOME");
  auto dir = UserConfigDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.err().Text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  auto p = DefaultConfigPath();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.err().Text(), "resolve user config dir: neither $XDG_CONFIG_HOME nor $HOME are defined");
  // The error from UserConfigDir stays attached as the cause, in addition to being part of the
  // text.
  EXPECT_FALSE(p.err().Unwrap().ok());
}
#endif  // _WIN32

}  // namespace
}  // namespace brm::deviceconfig
