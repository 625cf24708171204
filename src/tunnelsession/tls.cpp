/*
 * Builds the client TLS settings for two peers: the broker, to which the device presents its
 * certificate, and the installation, which is checked against its own CA. LoadTLSConfig takes
 * everything from the paths in Device, while LoadBrokerTLSWithKey is handed the private key in
 * memory; both assemble the broker side through the same helpers. Either way TLS 1.3 is the
 * minimum, and the first failing step ends the load with an error that says what could not be
 * used.
 */
#include "tunnelsession/tls.h"
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "certs/installation.h"
#include "url/url.h"

namespace brm::tunnelsession {

namespace {

// The expected server name comes from Device.BrokerURL, while Session dials its separate
// BrokerWSSURL; the certificate of the host dialed has to cover this name.
Result<std::string> brokerServerName(const Device& device) {
  auto u = net::ParseURL(device.BrokerURL);
  if (!u.ok()) return Error::Wrap(fmt::format("parse broker URL {}", Quote(device.BrokerURL)), u.err());
  std::string host = u->Hostname();
  if (host.empty()) return Error::New(fmt::format("broker URL {} missing hostname", Quote(device.BrokerURL)));
  return host;
}

Result<std::shared_ptr<net::CertPool>> brokerRoots(const Device& device) {
  auto pem = brm::ReadFile(device.BrokerCAPath);
  if (!pem.ok()) return Error::Wrap(fmt::format("read broker CA {}", device.BrokerCAPath), pem.err());
  auto pool = std::make_shared<net::CertPool>();
  // A file without a usable certificate fails here, at load time, rather than later as a handshake
  // that trusts nobody.
  if (!pool->AppendCertsFromPEM(*pem))
    return Error::New(fmt::format("broker CA {}: append failed (not PEM?)", device.BrokerCAPath));
  return pool;
}

Error keyPairError(const Device& device, const Error& cause) {
  return Error::Wrap(
      fmt::format("load device cert/key ({} + {})", device.DeviceCertPath, device.DeviceKeyPath), cause);
}

net::TLSConfig brokerConfig(std::string server_name, std::shared_ptr<net::CertPool> roots,
                            net::Certificate cert) {
  net::TLSConfig cfg;
  cfg.certificates.push_back(std::move(cert));
  cfg.root_cas = std::move(roots);
  cfg.server_name = std::move(server_name);
  cfg.min_version = TLS1_3_VERSION;
  return cfg;
}

}  // namespace

// On failure both configurations are empty, even if the broker's was already complete, so a caller
// cannot go on with half a result.
LoadTLSResult LoadTLSConfig(const Device& device) {
  auto host = brokerServerName(device);
  if (!host.ok()) return {{}, host.err()};
  auto roots = brokerRoots(device);
  if (!roots.ok()) return {{}, roots.err()};
  auto pair = net::LoadX509KeyPair(device.DeviceCertPath, device.DeviceKeyPath);
  if (!pair.ok()) return {{}, keyPairError(device, pair.err())};
  net::TLSConfig broker = brokerConfig(std::move(*host), std::move(*roots), std::move(*pair));
  auto installation = LoadInstallationTLS(device);
  if (!installation.ok()) return {{}, installation.err()};
  return {{std::move(broker), std::move(*installation)}, {}};
}

// DeviceKeyPath is not opened; the certificate still comes from its file and must belong to
// key_pem.
Result<net::TLSConfig> LoadBrokerTLSWithKey(const Device& device, std::string_view key_pem) {
  auto host = brokerServerName(device);
  if (!host.ok()) return host.err();
  auto roots = brokerRoots(device);
  if (!roots.ok()) return roots.err();
  auto cert_pem = brm::ReadFile(device.DeviceCertPath);
  if (!cert_pem.ok())
    return Error::Wrap(fmt::format("read device cert {}", device.DeviceCertPath), cert_pem.err());
  auto pair = net::X509KeyPair(*cert_pem, key_pem);
  if (!pair.ok()) return keyPairError(device, pair.err());
  return brokerConfig(std::move(*host), std::move(*roots), std::move(*pair));
}

Result<net::TLSConfig> LoadInstallationTLS(const Device& device) {
  const std::string& path = device.E2ECAPath;
  auto pem = brm::ReadFile(path);
  if (!pem.ok()) return Error::Wrap(fmt::format("read E2E CA {}", path), pem.err());
  auto ca = certs::InstallationCA(*pem);
  if (!ca.ok()) return Error::Wrap(fmt::format("parse E2E CA {}", path), ca.err());

  // A file that follows the naming convention carries its pin in its name; a
  // content that does not hash to that name was swapped and must not be trusted.
  std::string name = std::filesystem::path(path).filename().string();
  // The whole name is compared, so a renamed copy that keeps the prefix but adds an ending is
  // refused too.
  if (HasPrefix(name, certs::kInstallationCAPrefix) &&
      name != certs::kInstallationCAPrefix + ca->Fingerprint + certs::kInstallationCASuffix)
    return Error::New(fmt::format("E2E CA {}: fingerprint does not match profile", path));

  // No certificate is set, so the device does not identify itself to the installation through TLS.
  // The server name comes from the profile, not from a URL.
  net::TLSConfig cfg;
  cfg.root_cas = std::make_shared<net::CertPool>();
  cfg.root_cas->AddCert(ca->Certificate);
  cfg.server_name = device.E2EServerName;
  cfg.min_version = TLS1_3_VERSION;
  return cfg;
}

// Changes only the clone, so the caller's settings keep their session cache and protocol list. The
// copy has no cache to resume sessions from and offers no application protocol; absent settings
// stay absent.
std::optional<net::TLSConfig> ClonePoolTLSConfig(const std::optional<net::TLSConfig>& settings) {
  if (!settings) return std::nullopt;
  net::TLSConfig copy = settings->Clone();
  copy.client_session_cache = nullptr;
  copy.next_protos.clear();
  return copy;
}

}  // namespace brm::tunnelsession
