// The not-after time of a device certificate, for the UI.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace brm::devices {

// The first PEM block of the file must be a certificate. Errors:
// "read cert: %w", "no CERTIFICATE PEM block", "parse cert: %w".
Result<WallTime> LoadCertExpiry(const std::string& path);

}  // namespace brm::devices
