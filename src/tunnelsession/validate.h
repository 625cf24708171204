// Whether a device record is usable for a connection.
#pragma once

#include "base/error.h"
#include "tunnelsession/device.h"

namespace brm::tunnelsession {

// The listen address used when a device names none: any free loopback port.
inline constexpr const char* kDefaultListenAddr = "127.0.0.1:0";

// Checks the required fields and that the proxy listens on a loopback IP
// literal (127.0.0.0/8, also IPv4-mapped, or ::1); host names, localhost
// included, are refused so that the browser origin can never be reached from
// another machine through name resolution. Returns the record with an empty
// listen address defaulted to kDefaultListenAddr. Files are not opened.
Result<Device> ValidateDevice(const Device& device);

}  // namespace brm::tunnelsession
