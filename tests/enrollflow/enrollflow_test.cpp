/*
 * Runs a whole enrollment, from the link text to the stored device, against a local test broker.
 * Fixture supplies the CAs, the link, a temporary profile and a device store, and its options
 * replace the host name, the clock, the log and the TCP target, so that names and messages come
 * out the same on every run. The broker's answer comes from a lambda in each test, which is how
 * the failures are staged. The main dividing line is whether the broker has already registered the
 * device: from then on an error must be a PartialSuccessError that names its cause. The last two
 * tests call the naming and file-publishing helpers directly.
 */
#include "enrollflow/enrollflow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "base/strings.h"
#include "certs/installation.h"
#include "devicekeys/backend.h"
#include "devices/store.h"
#include "tests/enrollment/testbroker.h"
#include "url/url.h"

namespace brm::enrollflow {
namespace {

namespace fs = std::filesystem;
using testbroker::Answer;
using testbroker::Seen;
using testbroker::TestBroker;

const char* const kDeviceID = "6f1c2a4e-8b7d-4e3f-9a21-0c5d7e9b1f42";
// A distinctive text, so the outcome table can search error texts and log lines for it.
const char* const kToken = "tok-one-time-7f3a9c";

// The application's adapter: the device store with the backend chosen at
// enrollment (plaintext here).
class DeviceStore : public Store {
 public:
  explicit DeviceStore(devices::Store s) : store_(std::move(s)) {}
  Result<tunnelsession::Device> Add(const net::PKeyPtr& key, const enrollment::EnrollResult& result,
                                    const std::string& brokerURL, const std::string& brokerCAPath,
                                    const std::string& e2eCAPath, const std::string& e2eServerName,
                                    const std::string& listenAddr) override {
    // The plaintext backend leaves the key in a file that LoadX509KeyPair can read, which the
    // first test uses to compare it with the key in the request.
    return store_.AddWithKeyBackend(Context::Background(), devicekeys::NewPlaintextBackend(), key, result,
                                    brokerURL, brokerCAPath, e2eCAPath, e2eServerName, listenAddr);
  }
  const devices::Store& store() const { return store_; }

 private:
  devices::Store store_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  // With an error code the iterator doesn't throw. A folder that doesn't exist gives an empty set,
  // as happens for the cases that prepare nothing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// 2026-06-12 06:49:19 local time.
WallTime FixedLocalTime() {
  struct tm t {};
  // The struct tm fields count from 1900 and from January as 0, so 2026 is stored as 126 and June
  // as 5.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 12;
  t.tm_hour = 6;
  t.tm_min = 49;
  t.tm_sec = 19;
  // Lets mktime work out daylight saving. Formatted as local time again, the value gives 06:49:19
  // in whatever zone the test runs.
  t.tm_isdst = -1;
  return WallClock::from_time_t(mktime(&t));
}

// Everything one enrollment needs: an installation CA, its link, a broker,
// a temporary profile with a device store.
struct Fixture {
  // Members are initialised in the order they are declared: fingerprint reads installation_ca,
  // while certs_dir and store read dir. Moving one of them above its source would use an object
  // not yet constructed.
  testcerts::KeyPair installation_ca = testcerts::MakeCA("installation CA");
  testcerts::KeyPair device_ca = testcerts::MakeCA("device CA");
  std::string fingerprint = certs::InstallationCA(installation_ca.cert_pem)->Fingerprint;
  testbroker::TempDir dir;
  std::string certs_dir = dir.path() + "/devices";
  DeviceStore store{devices::Store{dir.path() + "/devices.json", dir.path() + "/devices"}};
  // Guards dialed and log inside the hooks. The tests read both without the lock, after Enroll has
  // returned.
  std::mutex mu;
  std::vector<std::string> dialed;
  std::vector<std::string> log;

  // The default names port 443 on purpose, so that a test can see the client put its own ports in
  // place.
  std::string Link(const std::string& broker = "wss://127.0.0.1:443") const {
    net::Values q;
    q.Set("broker", broker);
    q.Set("tenant", "acme");
    q.Set("token", kToken);
    q.Set("user_id", "42");
    q.Set("expires_at", "2030-01-01T00:00:00Z");
    q.Set("e2e_server_name", "installation.acme.test");
    q.Set("e2e_ca_sha256", fingerprint);
    // The whole CA certificate travels inside the link, next to its fingerprint, so the link is
    // enough to set up the inner trust.
    q.Set("e2e_ca_pem_b64url", Base64URLEncode(installation_ca.cert_pem));
    return "brindlemark-connect://enroll?" + q.Encode();
  }

  // An empty ca_pem means the broker's real root; the TLS failure case passes another one. The
  // hooks hold a pointer to this fixture, so the options must not outlive it.
  Options Opts(const TestBroker& broker, std::string ca_pem = "",
               Duration timeout = enrollment::kRequestTimeout) {
    Options o;
    o.BrokerCAPEM = ca_pem.empty() ? broker.RootPEM() : ca_pem;
    o.Hostname = [] { return Result<std::string>(std::string("PC01")); };
    o.Now = [] { return FixedLocalTime(); };
    o.Logf = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      log.emplace_back(line);
    };
    std::string target = broker.Address();
    o.NewClient = [this, target, timeout](std::string_view pem) -> Result<std::shared_ptr<Client>> {
      enrollment::ClientOptions co;
      co.Timeout = timeout;
      // Notes the address the client asked for, then connects to the test broker instead. The port
      // choice can be checked that way although nothing listens on it.
      co.Dial = [this, target](const Context& ctx, std::string_view address) {
        {
          // The lock ends with the inner block, so it isn't held while the connection is being
          // made.
          std::lock_guard<std::mutex> lock(mu);
          dialed.emplace_back(address);
        }
        return net::DialTCP(ctx, target);
      };
      auto c = enrollment::NewClient(pem, co);
      if (!c.ok()) return c.err();
      return std::shared_ptr<Client>(*c);
    };
    return o;
  }

  // The fingerprint is part of the name, which gives each installation CA a file of its own. The
  // broker root, in contrast, has one fixed name.
  std::string CAFile() const { return certs_dir + "/e2e-ca-" + fingerprint + ".crt"; }
};

// The answer is built from the request because the certificate has to be issued for the key in
// that request's CSR.
Answer Success(const testcerts::KeyPair& device_ca, const Seen& s, const char* id = kDeviceID) {
  return Answer{201, testbroker::SuccessBody(device_ca, s, id).dump()};
}

int ModeOf(const std::string& path) {
  struct stat st {};
  // The mask keeps the set-ID and sticky bits as well, so an unexpected one fails the comparison.
  // A failed stat gives -1, which equals no real mode.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(Enroll, StoresTheDeviceWithBothCAFiles) {
  Fixture f;
  TestBroker broker([&](const Seen& s) { return Success(f.device_ca, s); });

  auto device = Enroll(Context::Background(), f.store, f.certs_dir, f.Link(), f.Opts(broker));
  ASSERT_TRUE(device.ok()) << device.err().Text();

  // What the broker got: the link's token, the default name, a proper CSR,
  // on the enrollment port although the link names 443.
  auto seen = broker.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].token, kToken);
  // The link carries no device name and the options set none, so it is built from the host name
  // and the clock of the fixture.
  EXPECT_EQ(seen[0].device_name, "PC01-20260612-064919");
  EXPECT_EQ(seen[0].csr_problem, "");
  EXPECT_EQ(seen[0].path, "/api/enrollment/device");
  EXPECT_EQ(f.dialed, std::vector<std::string>{"127.0.0.1:18444"});

  std::string ca_file = f.CAFile();
  std::string broker_file = f.certs_dir + "/broker-root.crt";
  EXPECT_EQ(device->DeviceID, kDeviceID);
  EXPECT_EQ(device->TenantID, "tenant-acme");
  EXPECT_EQ(device->BrokerURL, "wss://127.0.0.1:18443/client");
  EXPECT_EQ(device->BrokerCAPath, broker_file);
  EXPECT_EQ(device->E2ECAPath, ca_file);
  EXPECT_EQ(device->E2EServerName, "installation.acme.test");
  // Port 0 leaves the choice of a free port to the system when the listener is opened.
  EXPECT_EQ(device->ListenAddr, "127.0.0.1:0");

  EXPECT_EQ(certs::InstallationCA(ReadFile(ca_file))->Fingerprint, f.fingerprint);
  EXPECT_EQ(ReadFile(broker_file), broker.RootPEM());
  EXPECT_EQ(ModeOf(ca_file), 0644);
  EXPECT_EQ(ModeOf(broker_file), 0644);

  // The stored key belongs to the issued certificate, and the device is listed.
  auto pair = net::LoadX509KeyPair(device->DeviceCertPath, device->DeviceKeyPath);
  ASSERT_TRUE(pair.ok()) << pair.err().Text();
  // Compares the key on disk with the public key from the CSR the broker received, so a key
  // swapped or generated anew between request and storage would fail here.
  EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), seen[0].csr_key.get()), 1);
  auto entries = f.store.store().ListEntries();
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].DeviceID, kDeviceID);

  std::string crt = std::string(kDeviceID) + ".crt";
  std::string key = std::string(kDeviceID) + ".key";
  std::string nonce = std::string(kDeviceID) + ".nonce";
  // The set is compared as a whole, so a temporary file left behind would fail the test too.
  EXPECT_EQ(Files(f.certs_dir),
            (std::set<std::string>{"e2e-ca-" + f.fingerprint + ".crt", "broker-root.crt", crt, key, nonce}));

  ASSERT_EQ(f.log.size(), 2u);
  EXPECT_EQ(f.log[0], "enroll -> https://127.0.0.1:18444/api/enrollment/device (tenant=acme user_id=42)");
  EXPECT_EQ(f.log[1], std::string("enrolled device_id=") + kDeviceID +
                          " name=PC01-20260612-064919 (cert exp 2027-01-02T03:04:05Z)");
}

TEST(Enroll, SecondDeviceOfTheInstallationSharesTheCAFiles) {
  Fixture f;
  const char* second = "0b7e4d2c-1a3f-4c5e-8d9b-2e4f6a8c0d1e";
  int calls = 0;
  // The counter gives the first request kDeviceID and the next one the second ID, so one broker
  // can enroll two devices.
  TestBroker broker(
      [&](const Seen& s) { return Success(f.device_ca, s, calls++ == 0 ? kDeviceID : second); });
  Options opts = f.Opts(broker);
  // A name set in the options is sent as it stands, without the host and time of the default.
  opts.DeviceName = "laptop";
  ASSERT_TRUE(Enroll(Context::Background(), f.store, f.certs_dir, f.Link(), opts).ok());
  struct stat before_ca {
  }, before_root{};
  ::stat(f.CAFile().c_str(), &before_ca);
  ::stat((f.certs_dir + "/broker-root.crt").c_str(), &before_root);

  auto device = Enroll(Context::Background(), f.store, f.certs_dir, f.Link(), opts);
  ASSERT_TRUE(device.ok()) << device.err().Text();
  EXPECT_EQ(device->DeviceID, second);
  EXPECT_EQ(device->E2ECAPath, f.CAFile());
  EXPECT_EQ(broker.Requests()[1].device_name, "laptop");

  // Neither file was replaced: same inode.
  struct stat after_ca {
  }, after_root{};
  ::stat(f.CAFile().c_str(), &after_ca);
  ::stat((f.certs_dir + "/broker-root.crt").c_str(), &after_root);
  // Comparing contents wouldn't be enough: a rename of identical text over the file would look the
  // same but change the inode.
  EXPECT_EQ(after_ca.st_ino, before_ca.st_ino);
  EXPECT_EQ(after_root.st_ino, before_root.st_ino);
  EXPECT_EQ(f.store.store().ListEntries()->size(), 2u);
}

TEST(Enroll, OutcomesBeforeAndAfterTheTokenIsSpent) {
  // Here the broker's answer was complete, so the message can name the device that has to be
  // revoked. The text below it covers the answer that can't be used, where no ID is given.
  const std::string local_save_failed =
      std::string("enrollment_partial_success: device ") + kDeviceID +
      " registered at broker but local save failed; token consumed. Contact your administrator to revoke "
      "this device and issue a new enrollment link after fixing local storage or key protection.";
  const std::string incomplete =
      "enrollment_partial_success: broker registered device; response incomplete; token consumed. Device ID "
      "unavailable. Contact your administrator to identify and revoke the device and issue a new enrollment "
      "link; do not reuse the token.";
  struct Case {
    const char* name;
    // Answer of the broker; nullptr: a normal success.
    std::function<Answer(Fixture&, const Seen&)> answer;
    // Prepares the profile folder before the enrollment.
    std::function<void(Fixture&)> prepare;
    bool wrong_root = false;
    Duration timeout = enrollment::kRequestTimeout;
    std::string want;  // whole text (or prefix when want_prefix)
    bool want_prefix = false;
    // Partial success: its fields; the cause's text starts with cause_prefix.
    bool partial = false;
    bool response_incomplete = false;
    std::string cause_prefix;
    // Files left in the certificates folder (besides what prepare made).
    std::set<std::string> files;
  };
  auto success = [](Fixture& f, const Seen& s) { return Success(f.device_ca, s); };
  std::vector<Case> cases;
  // The returned reference points into the vector and is good until the next add, which may move
  // the elements. Each case that sets further fields therefore does so in a block of its own.
  auto add = [&cases](const char* name, std::function<Answer(Fixture&, const Seen&)> answer,
                      std::string want) -> Case& {
    Case c;
    c.name = name;
    c.answer = std::move(answer);
    c.want = std::move(want);
    cases.push_back(std::move(c));
    return cases.back();
  };
  auto partial = [](Case& c, std::string cause_prefix, std::set<std::string> files = {}) {
    c.partial = true;
    c.cause_prefix = std::move(cause_prefix);
    c.files = std::move(files);
  };

  // Enrollment is confirmed by 201. A 200 is reported like a refusal, with status and body, and
  // not as a partial success.
  add(
      "broker answers 200",
      [](Fixture&, const Seen&) {
        return Answer{200, "already enrolled"};
      },
      "enroll: broker status=200: already enrolled");
  add(
      "broker refuses with a body",
      [](Fixture&, const Seen&) {
        return Answer{403, "enrollment token expired"};
      },
      "enroll: broker status=403: enrollment token expired");
  {
    // The client trusts a different root, so the handshake fails before the token can be sent.
    // Just the start of the text is compared, because the rest comes from the TLS library.
    Case& c = add("TLS failure", success, "enroll: POST: tls: certificate verify failed");
    c.wrong_root = true;
    c.want_prefix = true;
  }
  // No answer arrives within the 200 ms timeout, and the result is a plain error, not a partial
  // success.
  add(
      "silent broker",
      [](Fixture&, const Seen&) {
        return Answer{201, "", true};
      },
      "enroll: POST: context deadline exceeded")
      .timeout = std::chrono::milliseconds(200);
  {
    Case& c = add(
        "201 without expires_at",
        [](Fixture& f, const Seen& s) {
          JSON j = testbroker::SuccessBody(f.device_ca, s, kDeviceID);
          // A 201 means that the token is spent, even if the body can't be used. The device ID is
          // in this body, yet the error reports it as unavailable, because an incomplete answer is
          // rejected as a whole.
          j.erase("expires_at");
          return Answer{201, j.dump()};
        },
        incomplete);
    partial(c, "decode response: missing device credentials or metadata");
    c.response_incomplete = true;
  }
  {
    Case& c = add("installation CA file with other content", success, local_save_failed);
    c.prepare = [](Fixture& f) {
      fs::create_directories(f.certs_dir);
      // A valid certificate, but of another CA, under the name that carries this CA's fingerprint.
      // The flow must stop there: the file stays and the broker root isn't written.
      WriteFile(f.CAFile(), testcerts::MakeCA("impostor").cert_pem);
    };
    partial(c, "existing installation CA at ");
  }
  {
    Case& c = add("broker root CA cannot be written", success, local_save_failed);
    // A folder occupying the file's name makes the publishing step fail. The installation CA is
    // written before it, so that file is expected to remain.
    c.prepare = [](Fixture& f) { fs::create_directories(f.certs_dir + "/broker-root.crt"); };
    partial(c, "publish ", {"E2E"});
  }
  {
    Case& c = add("device certificate cannot be written", success, local_save_failed);
    c.prepare = [](Fixture& f) {
      // The same trick one step later: both CA files are already in place when the store fails to
      // write the certificate.
      fs::create_directories(f.certs_dir + "/" + kDeviceID + ".crt");
      fs::permissions(f.certs_dir, fs::perms::owner_all);  // the store insists on 0700
    };
    partial(c, "write cert: ", {"E2E", "broker-root.crt"});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TestBroker broker([&](const Seen& s) { return c.answer(f, s); });
    if (c.prepare) c.prepare(f);
    // Taken after prepare, so whatever a case put there itself counts as expected below.
    std::set<std::string> before = Files(f.certs_dir);
    auto other_root = testcerts::MakeCA("other root");
    Options opts = f.Opts(broker, c.wrong_root ? other_root.cert_pem : "", c.timeout);

    auto got = Enroll(Context::Background(), f.store, f.certs_dir, f.Link(), opts);
    ASSERT_FALSE(got.ok());
    const Error& err = got.err();
    if (c.want_prefix) {
      EXPECT_TRUE(HasPrefix(err.Text(), c.want)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    const auto* partial = err.As<PartialSuccessError>();
    // Checks both directions: the cases marked partial must carry the typed error, and the others
    // must not.
    ASSERT_EQ(partial != nullptr, c.partial);
    if (partial != nullptr) {
      EXPECT_EQ(partial->ResponseIncomplete, c.response_incomplete);
      EXPECT_FALSE(partial->Saved);
      EXPECT_EQ(partial->DeviceID, c.response_incomplete ? "" : kDeviceID);
      EXPECT_TRUE(HasPrefix(partial->Cause.Text(), c.cause_prefix)) << partial->Cause.Text();
      // The cause has to stay reachable through Unwrap, so that callers can examine the reason
      // itself and not just the text.
      EXPECT_TRUE(err.Unwrap().SameAs(partial->Cause));
    }
    // The token appears nowhere in the error chain or the log.
    for (Error e = err; !e.ok(); e = e.Unwrap())
      EXPECT_EQ(e.Text().find(kToken), std::string::npos) << e.Text();
    for (const auto& line : f.log) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

    // Nothing but the expected files; never a temporary file or a half-stored device.
    std::set<std::string> want = before;
    // "E2E" is a placeholder: the real name contains the fingerprint, which is known once the
    // case's fixture has made its CA, long after the table was filled.
    for (const auto& name : c.files) want.insert(name == "E2E" ? "e2e-ca-" + f.fingerprint + ".crt" : name);
    EXPECT_EQ(Files(f.certs_dir), want);
    auto entries = f.store.store().ListEntries();
    ASSERT_TRUE(entries.ok());
    // Holds for the partial successes too: the broker knows the device, but the local list must
    // not show one whose storing failed.
    EXPECT_TRUE(entries->empty());
  }
}

TEST(Enroll, PartialSuccessTexts) {
  // Built by hand, because each partial success in the table above ends with Saved false.
  PartialSuccessError saved;
  saved.DeviceID = kDeviceID;
  saved.Saved = true;
  saved.Cause = Error::New("reload devices.json: boom");
  Error e = saved.ToError();
  EXPECT_EQ(e.Text(), std::string("enrollment_partial_success: device ") + kDeviceID +
                          " saved in profile; token consumed. Restart Connect to reload the profile; do not "
                          "reuse the token. If the device is still missing, contact your administrator.");
  ASSERT_NE(e.As<PartialSuccessError>(), nullptr);
  EXPECT_TRUE(e.As<PartialSuccessError>()->Saved);
  EXPECT_TRUE(e.Unwrap().SameAs(saved.Cause));
  // Response-incomplete wins over saved.
  saved.ResponseIncomplete = true;
  EXPECT_TRUE(
      HasPrefix(saved.Text(), "enrollment_partial_success: broker registered device; response incomplete"));
}

TEST(Enroll, BadLinksFailBeforeAnythingIsSent) {
  Fixture f;
  TestBroker broker([&](const Seen& s) { return Success(f.device_ca, s); });
  struct Case {
    std::string link;
    std::string want;
  };
  // The third link has a type the parser doesn't know, which is reported as "unknown". The fourth
  // is an enrollment link that ends after the broker, so the missing tenant is the first
  // complaint.
  std::vector<Case> cases = {
      {"", "parse URI: empty URI"},
      {"brindlemark-connect://add", "URI type \"add\" does not support enrollment"},
      {"brindlemark-connect://open?x=1", "URI type \"unknown\" does not support enrollment"},
      {"brindlemark-connect://enroll?broker=wss://b", "parse URI: enroll: missing tenant"},
  };
  for (const auto& c : cases) {
    auto got = Enroll(Context::Background(), f.store, f.certs_dir, c.link, f.Opts(broker));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().Text(), c.want);
  }
  EXPECT_TRUE(broker.Requests().empty());
  // A rejected link must leave no trace on disk either: not even the certificates folder is
  // created.
  EXPECT_FALSE(fs::exists(f.certs_dir));
}

TEST(Enroll, BrokerHostKeepsIPv6BracketsAndDropsThePort) {
  Fixture f;
  // This answer is never sent, since the handshake fails first. The test is about the address that
  // was dialed.
  TestBroker broker([&](const Seen&) { return Answer{418, "teapot"}; });
  auto got = Enroll(Context::Background(), f.store, f.certs_dir, f.Link("wss://[::1]:443"), f.Opts(broker));
  // The test broker's certificate names 127.0.0.1 only, so the handshake fails.
  EXPECT_TRUE(HasPrefix(got.err().Text(), "enroll: POST: tls: ")) << got.err().Text();
  // Without the brackets the port couldn't be told from the last group of the IPv6 address.
  EXPECT_EQ(f.dialed, std::vector<std::string>{"[::1]:18444"});
}

TEST(Enroll, DefaultDeviceNameIsHostAndLocalTime) {
  EXPECT_EQ(defaultDeviceName("PC01", FixedLocalTime()), "PC01-20260612-064919");
  // An empty host name keeps the dash; there is no substitute name.
  EXPECT_EQ(defaultDeviceName("", FixedLocalTime()), "-20260612-064919");
}

TEST(Enroll, PublishCertNeverReplacesWithAHardLink) {
  testbroker::TempDir dir;
  std::string path = dir.path() + "/sub/ca.crt";
  // Mode 0 asks for the default, which the checks below show to be 0644. The missing parent folder
  // is created as well, open to its owner alone.
  ASSERT_TRUE(publishCert(path, "first", 0, PublishMethod::kHardLink).ok());
  EXPECT_EQ(ModeOf(dir.path() + "/sub"), 0700);
  EXPECT_EQ(ModeOf(path), 0644);
  // A hard link can't be made over an existing name, so the check and the creation are one atomic
  // step. The first content stays, and the error can be recognised as ErrExist.
  Error again = publishCert(path, "second", 0600, PublishMethod::kHardLink);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.Is(ErrExist)) << again.Text();
  EXPECT_TRUE(HasPrefix(again.Text(), "publish " + path + ": link ")) << again.Text();
  EXPECT_EQ(ReadFile(path), "first");
  // The rename method does replace the file, and the new mode takes effect along with the new
  // content.
  ASSERT_TRUE(publishCert(path, "third", 0600, PublishMethod::kRename).ok());
  EXPECT_EQ(ReadFile(path), "third");
  EXPECT_EQ(ModeOf(path), 0600);
  // After two successes and one failure the target is the sole file left, so the failed attempt
  // cleaned up its temporary file too.
  EXPECT_EQ(Files(dir.path() + "/sub"), std::set<std::string>{"ca.crt"});
}

}  // namespace
}  // namespace brm::enrollflow
