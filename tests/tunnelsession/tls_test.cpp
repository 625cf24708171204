/*
 * Checks that a device's files turn into the right TLS settings for the broker and for the
 * installation, and that these settings accept and refuse the right peers. The fixture writes a
 * fresh, valid set of files before each of its tests. The tests then load them as they are, point
 * a copy of the device at a bad file, or overwrite a file in place, and compare the resulting
 * settings or error texts. The last fixture test feeds the loaded settings into real handshakes
 * over a socket pair. The pool's copy of the settings is tested separately, without files.
 */
#include "tunnelsession/tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/socket.h"

#include "tests/tunnelsession/testpki.h"

namespace brm::tunnelsession {
namespace {

using testpki::CAFlag;

// One device's files: a broker CA file with two roots, a device certificate
// with its intermediate, a plain PEM key and the pinned installation CA stored
// under its conventional name.
class DeviceFiles : public ::testing::Test {
 protected:
  // Builds two separate trust chains. The device certificate leads through "device issuer" to the
  // broker root, while the installation CA stands alone, so a certificate from one side can serve
  // as a wrong one for the other.
  void SetUp() override {
    broker_root = testpki::Issue("broker root");
    auto second_root = testpki::Issue("broker root 2");
    auto intermediate = testpki::Issue("device issuer", CAFlag::kCA, &broker_root);
    device_cert = testpki::Issue("dev-1", CAFlag::kLeaf, &intermediate);
    e2e_ca = testpki::Issue("installation CA");
    // The digest is taken over the DER bytes, not the PEM text, and is the value the conventional
    // file name must carry.
    fingerprint = testpki::SHA256Hex(testpki::DER(e2e_ca.cert));

    device.DeviceID = "dev-1";
    device.TenantID = "tenant-a";
    // Port and path are there to be stripped: the loaded server name is expected to be just
    // "broker.example.test".
    device.BrokerURL = "wss://broker.example.test:18443/client";
    device.BrokerCAPath =
        dir.Write("broker-root.crt", testpki::CertPEM(broker_root.cert) + testpki::CertPEM(second_root.cert));
    // Leaf first, then its intermediate. The broker settings hold only roots, so a verifier needs
    // the intermediate from this file to get from the leaf to the broker root.
    device.DeviceCertPath =
        dir.Write("dev-1.crt", testpki::CertPEM(device_cert.cert) + testpki::CertPEM(intermediate.cert));
    device.DeviceKeyPath = dir.Write("dev-1.key", testpki::KeyPEM(device_cert.key));
    device.E2ECAPath = dir.Write("e2e-ca-" + fingerprint + ".crt", testpki::CertPEM(e2e_ca.cert));
    device.E2EServerName = "install.example.test";
    device.ListenAddr = "127.0.0.1:0";
  }

  testpki::TempDir dir;
  testpki::Issued broker_root, device_cert, e2e_ca;
  std::string fingerprint;
  Device device;
};

// A failing ASSERT leaves only this helper, not the test that called it. The pool must hold
// exactly the pinned CA, and the empty certificate list means the device presents no certificate
// of its own to the installation.
void expectInstallation(const net::TLSConfig& cfg, const testpki::Issued& ca) {
  ASSERT_TRUE(cfg.root_cas);
  ASSERT_EQ(cfg.root_cas->Size(), 1u);
  EXPECT_EQ(X509_cmp(cfg.root_cas->Certs()[0].get(), ca.cert.get()), 0);
  EXPECT_EQ(cfg.server_name, "install.example.test");
  EXPECT_EQ(cfg.min_version, TLS1_3_VERSION);
  EXPECT_TRUE(cfg.certificates.empty());
}

TEST_F(DeviceFiles, LoadsBothSettings) {
  auto res = LoadTLSConfig(device);
  ASSERT_TRUE(res.err.ok()) << res.err.Text();
  const net::TLSConfig& broker = res.tls.broker;
  EXPECT_EQ(broker.server_name, "broker.example.test");
  EXPECT_EQ(broker.min_version, TLS1_3_VERSION);
  ASSERT_TRUE(broker.root_cas);
  EXPECT_EQ(broker.root_cas->Size(), 2u);
  ASSERT_EQ(broker.certificates.size(), 1u);
  ASSERT_EQ(broker.certificates[0].chain.size(), 2u);  // leaf and intermediate, in order
  EXPECT_EQ(X509_cmp(broker.certificates[0].Leaf().get(), device_cert.cert.get()), 0);
  // EVP_PKEY_eq returns 1 for equal keys and zero or a negative value otherwise, hence the
  // comparison with 1.
  EXPECT_EQ(EVP_PKEY_eq(broker.certificates[0].key.get(), device_cert.key.get()), 1);
  expectInstallation(res.tls.installation, e2e_ca);
}

TEST_F(DeviceFiles, BrokerWithKeyFromBackend) {
  // The key arrives as PEM text instead of being read from DeviceKeyPath.
  auto res = LoadBrokerTLSWithKey(device, testpki::KeyPEM(device_cert.key));
  ASSERT_TRUE(res.ok()) << res.err().Text();
  EXPECT_EQ(res->server_name, "broker.example.test");
  EXPECT_EQ(res->min_version, TLS1_3_VERSION);
  ASSERT_EQ(res->certificates.size(), 1u);
  EXPECT_EQ(res->certificates[0].chain.size(), 2u);

  Device missing = device;
  missing.DeviceCertPath = dir.Path("absent.crt");
  auto err = LoadBrokerTLSWithKey(missing, testpki::KeyPEM(device_cert.key)).err();
  EXPECT_EQ(err.Text(), "read device cert " + missing.DeviceCertPath + ": open " + missing.DeviceCertPath +
                            ": no such file or directory");
  // The cause must stay recognisable by kind, not only by its text.
  EXPECT_TRUE(err.Is(ErrNotExist));

  // A valid key that belongs to another certificate. The message still names DeviceKeyPath
  // although the key was passed in; rfind with position 0 tests only that the text starts this
  // way, leaving the detail after the colon open.
  auto wrong = LoadBrokerTLSWithKey(device, testpki::KeyPEM(e2e_ca.key)).err();
  EXPECT_EQ(wrong.Text().rfind(
                "load device cert/key (" + device.DeviceCertPath + " + " + device.DeviceKeyPath + "): ", 0),
            0u)
      << wrong.Text();
}

// Each case spoils one setting of an otherwise valid device, so the reported error can only come
// from that change.
TEST_F(DeviceFiles, Failures) {
  // A well-formed certificate from the right issuer, but marked CA:FALSE, so only the check for a
  // CA can refuse it.
  const std::string leaf_pem = testpki::CertPEM(testpki::Issue("leaf", CAFlag::kLeaf, &e2e_ca).cert);
  // As long as a real SHA-256 in hex, so the name has the proper shape and only the value differs.
  const std::string wrong_fp(64, 'a');
  struct Case {
    const char* name;
    std::function<void(Device&)> change;
    std::function<std::string(const Device&)> want_prefix;  // the text starts with this
    // Checked in every case: errors not caused by an absent file must not look like ErrNotExist.
    bool not_exist = false;
  };
  const Case cases[] = {
      {"url without host", [](Device& d) { d.BrokerURL = "/client"; },
       [](const Device&) { return "broker URL \"/client\" missing hostname"; }},
      {"url that does not parse", [](Device& d) { d.BrokerURL = "wss://[::1/client"; },
       [](const Device&) { return "parse broker URL \"wss://[::1/client\": "; }},
      {"missing broker CA", [&](Device& d) { d.BrokerCAPath = dir.Path("none.crt"); },
       [](const Device& d) {
         return "read broker CA " + d.BrokerCAPath + ": open " + d.BrokerCAPath +
                ": no such file or directory";
       },
       true},
      {"broker CA without certificates",
       [&](Device& d) { d.BrokerCAPath = dir.Write("key-only.crt", testpki::KeyPEM(e2e_ca.key)); },
       [](const Device& d) { return "broker CA " + d.BrokerCAPath + ": append failed (not PEM?)"; }},
      {"missing key", [&](Device& d) { d.DeviceKeyPath = dir.Path("none.key"); },
       [](const Device& d) {
         return "load device cert/key (" + d.DeviceCertPath + " + " + d.DeviceKeyPath + "): ";
       },
       true},
      {"key of another certificate",
       [&](Device& d) { d.DeviceKeyPath = dir.Write("other.key", testpki::KeyPEM(e2e_ca.key)); },
       [](const Device& d) {
         return "load device cert/key (" + d.DeviceCertPath + " + " + d.DeviceKeyPath + "): ";
       }},
      {"missing installation CA", [&](Device& d) { d.E2ECAPath = dir.Path("none.crt"); },
       [](const Device& d) {
         return "read E2E CA " + d.E2ECAPath + ": open " + d.E2ECAPath + ": no such file or directory";
       },
       true},
      {"installation CA file holds a key",
       [&](Device& d) { d.E2ECAPath = dir.Write("e2e-key.pem", testpki::KeyPEM(e2e_ca.key)); },
       [](const Device& d) { return "parse E2E CA " + d.E2ECAPath + ": no CERTIFICATE PEM block"; }},
      {"installation CA is a leaf", [&](Device& d) { d.E2ECAPath = dir.Write("leaf.pem", leaf_pem); },
       [](const Device& d) { return "parse E2E CA " + d.E2ECAPath + ": certificate is not a CA"; }},
      {"name with another fingerprint",
       [&](Device& d) {
         d.E2ECAPath = dir.Write("e2e-ca-" + wrong_fp + ".crt", testpki::CertPEM(e2e_ca.cert));
       },
       [](const Device& d) { return "E2E CA " + d.E2ECAPath + ": fingerprint does not match profile"; }},
      {"name with the fingerprint in upper case",
       [&](Device& d) {
         std::string upper = fingerprint;
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         // The digest itself is right, so the expected refusal shows that the name is compared
         // with regard to case.
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         d.E2ECAPath = dir.Write("e2e-ca-" + upper + ".crt", testpki::CertPEM(e2e_ca.cert));
       },
       [](const Device& d) { return "E2E CA " + d.E2ECAPath + ": fingerprint does not match profile"; }},
      {"name with the prefix only",
       [&](Device& d) { d.E2ECAPath = dir.Write("e2e-ca-.crt", testpki::CertPEM(e2e_ca.cert)); },
       [](const Device& d) { return "E2E CA " + d.E2ECAPath + ": fingerprint does not match profile"; }},
  };
  for (const auto& c : cases) {
    // A copy keeps one case's change out of the next; files the cases write stay in the shared
    // folder until the test ends.
    Device d = device;
    c.change(d);
    auto res = LoadTLSConfig(d);
    ASSERT_FALSE(res.err.ok()) << c.name;
    std::string want = c.want_prefix(d);
    EXPECT_EQ(res.err.Text().substr(0, want.size()), want) << c.name << ": " << res.err.Text();
    // An expected text that ends in a space is only a prefix, as the detail after it is left open.
    // "...): " for the missing key is therefore checked by its start, while "...does not match
    // profile" has to match in full.
    if (want.back() != ' ') {
      EXPECT_EQ(res.err.Text(), want) << c.name;
    }
    EXPECT_EQ(res.err.Is(ErrNotExist), c.not_exist) << c.name;
  }
}

// The fingerprint is compared only when the file name follows the "e2e-ca-" convention. The same
// CA under another name loads without that check.
TEST_F(DeviceFiles, UnconventionalNameIsNotChecked) {
  Device d = device;
  d.E2ECAPath = dir.Write("installation-ca.pem", testpki::CertPEM(e2e_ca.cert));
  auto res = LoadInstallationTLS(d);
  ASSERT_TRUE(res.ok()) << res.err().Text();
  expectInstallation(*res, e2e_ca);
}

TEST_F(DeviceFiles, FilesAreReadAtEveryCall) {
  ASSERT_TRUE(LoadInstallationTLS(device).ok());
  auto replacement = testpki::Issue("replacement CA");
  // Replaces the content under the same path, so the name still carries the old CA's fingerprint.
  // A result remembered from the first call would succeed here; the mismatch shows that the file
  // was read again.
  dir.Write(std::filesystem::path(device.E2ECAPath).filename().string(), testpki::CertPEM(replacement.cert));
  auto res = LoadInstallationTLS(device);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().Text(), "E2E CA " + device.E2ECAPath + ": fingerprint does not match profile");
}

// Runs a TLS server with `server` on one end of a socket pair and a client
// with `client` on the other; returns the client's handshake error and the
// server's view of the connection.
struct HandshakeOutcome {
  Error client_err;
  Error server_err;
  net::ConnectionState server_state;
  net::ConnectionState client_state;
};

// The server needs its own thread because each side waits for the other's messages. Both
// handshakes share a five second limit, so a stuck peer cannot hang the test.
HandshakeOutcome handshake(const net::TLSConfig& server, const net::TLSConfig& client) {
  auto pair = net::SocketPair();
  // Without a socket pair both sides report the same error, and the states stay empty.
  if (!pair.ok()) return {pair.err(), pair.err(), {}, {}};
  HandshakeOutcome out;
  auto srv = net::TLSConn::Server(pair->a, server);
  auto cli = net::TLSConn::Client(pair->b, client);
  auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(5));
  std::thread t([&] {
    out.server_err = srv->Handshake(ctx.ctx);
    // Closing the failed side ends the peer's wait at once instead of letting it run into the time
    // limit; the client does the same below.
    if (!out.server_err.ok()) srv->Close();
  });
  out.client_err = cli->Handshake(ctx.ctx);
  if (!out.client_err.ok()) cli->Close();
  // Must come before anything the server thread wrote or used is read: until then server_err and
  // srv belong to that thread.
  t.join();
  out.server_state = srv->State();
  out.client_state = cli->State();
  srv->Close();
  cli->Close();
  ctx.cancel();
  return out;
}

net::TLSConfig serverConfig(const testpki::Issued& leaf, const testpki::Issued& issuer) {
  net::TLSConfig cfg;
  // The server sends the leaf followed by its issuer. Sending the issuer does not make it trusted:
  // the client still decides by its own pool.
  cfg.certificates.push_back(net::Certificate{{leaf.cert, issuer.cert}, leaf.key});
  return cfg;
}

TEST_F(DeviceFiles, SettingsHandshake) {
  auto res = LoadTLSConfig(device);
  ASSERT_TRUE(res.err.ok()) << res.err.Text();

  // The installation answers with a certificate from its pinned CA.
  auto install = testpki::Issue("installation", CAFlag::kLeaf, &e2e_ca, {"DNS:install.example.test"});
  auto ok = handshake(serverConfig(install, e2e_ca), res.tls.installation);
  EXPECT_TRUE(ok.client_err.ok()) << ok.client_err.Text();
  EXPECT_EQ(ok.client_state.version, TLS1_3_VERSION);

  // A certificate for the right name from any other CA is refused.
  auto impostor = testpki::Issue("installation", CAFlag::kLeaf, &broker_root, {"DNS:install.example.test"});
  // The name matches, so the refusal has to come from the chain, which ends at the broker root
  // instead of the pinned CA.
  EXPECT_FALSE(handshake(serverConfig(impostor, broker_root), res.tls.installation).client_err.ok());

  // The broker sees the device certificate; the client checks the broker's name.
  auto broker = testpki::Issue("broker", CAFlag::kLeaf, &broker_root, {"DNS:broker.example.test"});
  net::TLSConfig broker_server = serverConfig(broker, broker_root);
  broker_server.client_auth = net::ClientAuth::kRequireAndVerify;
  // The broker roots also verify the device here, because the device certificate chains to the
  // first of them through the intermediate the client sends.
  broker_server.client_cas = res.tls.broker.root_cas;
  auto mtls = handshake(broker_server, res.tls.broker);
  ASSERT_TRUE(mtls.client_err.ok()) << mtls.client_err.Text();
  // In TLS 1.3 the client can finish before the server has judged its certificate, so the client's
  // success alone does not prove that the device was accepted.
  ASSERT_TRUE(mtls.server_err.ok()) << mtls.server_err.Text();
  ASSERT_FALSE(mtls.server_state.peer_certificates.empty());
  EXPECT_EQ(X509_cmp(mtls.server_state.peer_certificates[0].get(), device_cert.cert.get()), 0);

  auto wrong_name = testpki::Issue("broker", CAFlag::kLeaf, &broker_root, {"DNS:other.example.test"});
  // The opposite of the impostor: a trusted issuer but the wrong name, so only the check against
  // the broker URL's host can refuse it.
  EXPECT_FALSE(handshake(serverConfig(wrong_name, broker_root), res.tls.broker).client_err.ok());
}

TEST(ClonePoolTLSConfigTest, DropsSessionCacheAndALPN) {
  // Absent settings stay absent and do not turn into default ones.
  EXPECT_FALSE(ClonePoolTLSConfig(std::nullopt).has_value());

  net::TLSConfig original;
  original.server_name = "install.example.test";
  original.min_version = TLS1_3_VERSION;
  // An empty pool is enough, since no handshake takes place and only the pointer is compared.
  original.root_cas = std::make_shared<net::CertPool>();
  original.next_protos = {"h2", "http/1.1"};
  original.client_session_cache = net::NewClientSessionCache();
  // Keeps the original pointer so that the end of the test can tell whether the caller's cache was
  // cleared or replaced.
  auto cache = original.client_session_cache;

  auto copy = ClonePoolTLSConfig(original);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->next_protos.empty());
  EXPECT_EQ(copy->client_session_cache, nullptr);
  EXPECT_EQ(copy->server_name, "install.example.test");
  EXPECT_EQ(copy->min_version, TLS1_3_VERSION);
  // Pointer equality: the copy shares the CA pool with the original and does not duplicate it.
  EXPECT_EQ(copy->root_cas, original.root_cas);
  // The caller's settings stay as they were.
  EXPECT_EQ(original.next_protos, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(original.client_session_cache, cache);
}

}  // namespace
}  // namespace brm::tunnelsession
