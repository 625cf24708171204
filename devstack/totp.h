// One-time passwords for the demo user (RFC 4226 / RFC 6238 with SHA-1,
// 30-second steps, 6 digits) and the base32 text authenticator apps read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace brm::devstack {

inline constexpr int64_t kTOTPStep = 30;  // seconds

// RFC 4648 base32, upper case, without padding.
std::string Base32Encode(std::string_view data);
Result<std::string> Base32Decode(std::string_view text);

// The 6-digit code of the key for a counter value (RFC 4226).
std::string HOTP(std::string_view key, uint64_t counter);
// The code of the step that holds unix_seconds.
std::string TOTPAt(std::string_view key, int64_t unix_seconds);
// Whether code is the code of the step at `now` or of one step either side.
bool TOTPValid(std::string_view key, std::string_view code, WallTime now);

// n random bytes from the system's secure source.
std::string RandomBytes(size_t n);
// A new unguessable token: 32 random bytes, unpadded base64url.
std::string NewSecretToken();

// The salted PBKDF2-SHA256 form a password is kept in, and its check (in
// constant time).
std::string HashPassword(std::string_view password);
bool CheckPassword(const std::string& hashed, std::string_view password);

// Constant-time comparison of two texts.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace brm::devstack
