// The two TLS client settings of a device: mutual TLS to the broker, and the
// inner end-to-end TLS to the installation pinned to its own CA.
//
// Nothing is cached: every call reads the named files again, so a replaced
// CA or certificate takes effect at the next connection.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "tls/tls.h"
#include "tunnelsession/device.h"

namespace brm::tunnelsession {

struct DeviceTLS {
  net::TLSConfig broker;        // client certificate, broker CA roots, broker host, TLS 1.3+
  net::TLSConfig installation;  // the installation CA as the only root, e2e server name, TLS 1.3+
};

struct LoadTLSResult {
  DeviceTLS tls;
  Error err;
};

// The engine's default loader: the private key is a plain PEM file at
// device_key_path.
LoadTLSResult LoadTLSConfig(const Device& device);

// The broker settings for a key obtained elsewhere (a key-protection
// backend): the same steps and messages as LoadTLSConfig, except that the
// certificate file is read here ("read device cert %s: %w") and paired with
// key_pem. The caller owns (and wipes) key_pem.
Result<net::TLSConfig> LoadBrokerTLSWithKey(const Device& device, std::string_view key_pem);

// The installation settings alone.
Result<net::TLSConfig> LoadInstallationTLS(const Device& device);

// A copy for a substream pool: no session cache (no resumption across pooled
// substreams) and no ALPN. The given settings are not changed; nothing in,
// nothing out.
std::optional<net::TLSConfig> ClonePoolTLSConfig(const std::optional<net::TLSConfig>& settings);

}  // namespace brm::tunnelsession
