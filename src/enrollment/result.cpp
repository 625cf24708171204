/*
 * Tells whether a decoded answer is usable, counting empty strings as missing.
 */
#include "enrollment/result.h"

namespace brm::enrollment {

bool EnrollResult::HasRequiredFields() const {
  return !DeviceID.empty() && !DeviceCertPEM.empty() && !TenantID.empty() && ExpiresAt.has_value();
}

}  // namespace brm::enrollment
