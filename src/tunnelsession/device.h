// The tunnel-ready device record shared by configuration, store and engine.
#pragma once

#include <string>

namespace brm::tunnelsession {

// One enrolled device as the connection side sees it. The fields are the
// device part of a devices.json entry (keys "device_id" ... "listen_addr").
struct Device {
  std::string DeviceID;
  std::string TenantID;
  std::string TenantDisplayName;
  std::string BrokerURL;
  std::string BrokerCAPath;
  std::string DeviceCertPath;
  std::string DeviceKeyPath;
  std::string E2ECAPath;
  std::string E2EServerName;
  std::string ListenAddr;

  bool operator==(const Device&) const = default;
};

}  // namespace brm::tunnelsession
