// The operating system's per-user data protection (Windows DPAPI), behind a
// small interface so the backend built on it can be exercised anywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devicekeys/secret_bytes.h"

namespace brm::devicekeys {

// Protects small secrets for the current user. A blob made with some
// entropy opens only with the same entropy, for the same user; an empty
// entropy means none.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The protected blob (not secret itself).
  virtual Result<std::string> Protect(std::string_view secret, std::string_view entropy) = 0;
  virtual Result<SecretBytes> Unprotect(std::string_view blob, std::string_view entropy) = 0;
};

// The platform's protector: CryptProtectData / CryptUnprotectData bound to
// the current Windows user (data_protection_windows.cpp). Elsewhere the
// platform has none, and every call fails with ErrDataProtectionUnavailable.
std::shared_ptr<DataProtector> SystemDataProtector();

inline const Error ErrDataProtectionUnavailable =
    Error::New("data protection API is not available on this platform");

}  // namespace brm::devicekeys
