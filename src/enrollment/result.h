// What the broker's enrollment endpoint answers with a 201: the new
// device's identity and certificate. Shared by the enrollment client, which
// decodes it, and the device store, which files it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace brm::enrollment {

struct EnrollResult {
  std::string DeviceID;               // "device_id", a UUID; required
  std::string DeviceCertPEM;          // "device_cert_pem"; required
  std::string IntermediateChainPEM;   // "intermediate_chain_pem"; may be empty
  std::string TenantID;               // "tenant_id"; required
  int64_t UserID = 0;                 // "user_id"
  std::string DeviceName;             // "device_name"
  std::string SerialDec;              // "serial_dec", the certificate serial in decimal
  std::optional<UnixTime> ExpiresAt;  // "expires_at"; required

  // True when the fields the client cannot work without are present: device
  // id, certificate, tenant id and expiry.
  bool HasRequiredFields() const;

  bool operator==(const EnrollResult&) const = default;
};

}  // namespace brm::enrollment
