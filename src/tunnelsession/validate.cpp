/*
 * Checks a device record field by field, then its listen address, and the first failure decides
 * the error. The caller must go on with the returned copy, since the defaulted address is written
 * only there and the argument stays as it was.
 */
#include "tunnelsession/validate.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "net/addr.h"

namespace brm::tunnelsession {

Result<Device> ValidateDevice(const Device& device) {
  if (device.DeviceID.empty()) return Error::New("device_id required");
  if (device.TenantID.empty()) return Error::New("tenant_id required");
  if (device.BrokerURL.empty()) return Error::New("broker_url required");
  if (device.BrokerCAPath.empty() || device.DeviceCertPath.empty() || device.DeviceKeyPath.empty())
    return Error::New("broker_ca_path / device_cert_path / device_key_path all required");
  if (device.E2ECAPath.empty() || device.E2EServerName.empty())
    return Error::New("e2e_ca_path + e2e_server_name required");

  Device out = device;
  if (out.ListenAddr.empty()) {
    // The default is itself a loopback literal, so it can skip the checks below.
    out.ListenAddr = kDefaultListenAddr;
    return out;
  }
  auto hp = net::SplitHostPort(out.ListenAddr);
  if (!hp.ok())
    return Error::Wrap(fmt::format("listen_addr must be host:port, got {}", Quote(out.ListenAddr)), hp.err());
  auto ip = net::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback())
    return Error::New(fmt::format("device {}: listen_addr must be loopback (127.0.0.0/8 or ::1), got {}",
                                  Quote(out.DeviceID), Quote(out.ListenAddr)));
  return out;
}

}  // namespace brm::tunnelsession
