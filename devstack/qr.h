// QR codes as PNG images, for the TOTP provisioning URI.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brm::devstack {

// A black-on-white PNG of the QR code of text: 4 pixels per module and a
// quiet zone of 4 modules, 8-bit grey.
Result<std::string> QRCodePNG(std::string_view text);

}  // namespace brm::devstack
