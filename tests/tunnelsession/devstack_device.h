// A device enrolled against a running brm-devstack, for the tests and the
// benchmark that drive real broker sessions: enrollment through the
// enrollment flow into a temporary folder, the broker and installation TLS
// from LoadTLSConfig, the boot nonce, and session settings whose dial goes
// to the devstack's session port (the device's broker URL keeps the fixed
// port).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "devices/nonce.h"
#include "devices/store.h"
#include "enrollflow/enrollflow.h"
#include "enrollment/client.h"
#include "http/http.h"
#include "net/socket.h"
#include "tests/devstack/devstack_process.h"
#include "tests/testing/tempdir.h"
#include "tunnelsession/session.h"
#include "tunnelsession/tls.h"

namespace brm::testing {

// Enroll must succeed before anything else here is used: Config, Health, device and tls only read
// the members it fills.
class DevstackDevice {
 public:
  DevstackDevice() = default;
  DevstackDevice(const DevstackDevice&) = delete;
  DevstackDevice& operator=(const DevstackDevice&) = delete;

  // Needs a devstack that is already running, since its addresses, root path and enrollment link
  // are read here. The steps depend on each other: TLS and nonce are loaded for the device that
  // enrollment returned. The first error ends the call, leaving later members unset.
  Error Enroll(DevstackProcess& ds, const std::string& name = "openers-test") {
    tmp_ = std::make_unique<TempDir>("brm-device");
    dir_ = tmp_->path();
    session_addr_ = ds.SessionAddress();
    devices::Store store{dir_ + "/devices.json", dir_ + "/devices"};
    storeAdapter adapter(store);
    enrollflow::Options opts;
    opts.DeviceName = name;
    // The ready record holds a path to the root certificate, so the file's contents are read here.
    // A file that cannot be opened yields an empty string, not an error at this point.
    opts.BrokerCAPEM = readFile(ds.Ready()["broker_root"].get<std::string>());
    const std::string enroll = ds.EnrollAddress();
    opts.NewClient = [enroll](std::string_view pem) -> Result<std::shared_ptr<enrollflow::Client>> {
      enrollment::ClientOptions o;
      o.Timeout = 5s;
      // The address asked for is ignored, so every enrollment dial lands on the devstack.
      o.Dial = [enroll](const Context& ctx, std::string_view) { return net::DialTCP(ctx, enroll); };
      auto c = enrollment::NewClient(pem, o);
      if (!c.ok()) return c.err();
      return std::shared_ptr<enrollflow::Client>(*c);
    };
    auto dev = enrollflow::Enroll(Context::Background(), adapter, dir_ + "/devices", ds.EnrollLink(), opts);
    if (!dev.ok()) return dev.err();
    device_ = *dev;
    auto tls = tunnelsession::LoadTLSConfig(device_);
    if (!tls.err.ok()) return tls.err;
    tls_ = tls.tls;
    // Uses the same folder that enrollment was given, keyed by the new device's ID.
    auto nonce = devices::ReadOrCreateNonce(dir_ + "/devices", device_.DeviceID);
    if (!nonce.ok()) return nonce.err();
    nonce_ = *nonce;
    return {};
  }

  // Settings with short backoffs, dialing the devstack.
  tunnelsession::SessionConfig Config(tunnelsession::EmitFunc emit = {}) const {
    tunnelsession::SessionConfig cfg;
    cfg.Device = device_;
    cfg.BrokerWSSURL = device_.BrokerURL;
    cfg.HTTPClient.TLS = tls_.broker;
    // A local copy lets the dial callback own its address, so the config does not point back into
    // this object.
    const std::string addr = session_addr_;
    cfg.HTTPClient.Dial = [addr](const Context& ctx, std::string_view) { return net::DialTCP(ctx, addr); };
    cfg.BootNonce = nonce_;
    cfg.InitialBackoff = 10ms;
    cfg.MaxBackoff = 50ms;
    cfg.OpenSubstreamTimeout = 5s;
    cfg.Emit = std::move(emit);
    return cfg;
  }

  // GET /api/health over an established inner TLS connection.
  net::http::ExchangeResult Health(net::Conn& conn) const {
    net::http::Request req;
    req.method = "GET";
    req.url = *net::ParseURL("https://" + device_.E2EServerName + "/api/health");
    req.host = device_.E2EServerName;
    return net::http::Exchange(conn, req, {});
  }

  const tunnelsession::Device& device() const { return device_; }
  const tunnelsession::DeviceTLS& tls() const { return tls_; }

 private:
  // Lets the enrollment flow, which expects its own Store interface, write to a devices::Store by
  // forwarding Add unchanged.
  class storeAdapter : public enrollflow::Store {
   public:
    explicit storeAdapter(devices::Store s) : s_(std::move(s)) {}
    Result<tunnelsession::Device> Add(const net::PKeyPtr& key, const enrollment::EnrollResult& r,
                                      const std::string& brokerURL, const std::string& brokerCAPath,
                                      const std::string& e2eCAPath, const std::string& e2eServerName,
                                      const std::string& listenAddr) override {
      return s_.Add(key, r, brokerURL, brokerCAPath, e2eCAPath, e2eServerName, listenAddr);
    }

   private:
    devices::Store s_;
  };
  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Held as long as the device, because its store, certificates folder and nonce live under this
  // path.
  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
  std::string session_addr_;
  tunnelsession::Device device_;
  tunnelsession::DeviceTLS tls_;
  std::string nonce_;
};

}  // namespace brm::testing
