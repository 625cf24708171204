// The binding nonce ("bnonce") a step-up token is minted for and sent with.
#pragma once

#include <string>

#include "base/error.h"

namespace brm::brokerstepup {

// 16 bytes from the system's secure random source as unpadded base64url
// (22 characters). Fails with "brokerstepup: read random bytes: <cause>".
Result<std::string> GenerateBNonce();

}  // namespace brm::brokerstepup
