// Unpadded URL-safe Base64 and UUID text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brm {

// RFC 4648 URL-safe alphabet, no padding.
std::string Base64URLEncode(std::string_view data);
// Rejects padding ('='), characters outside the alphabet and impossible
// lengths: "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

// Standard Base64 with padding (for PEM bodies and similar).
std::string Base64StdEncode(std::string_view data);

using UUID = std::array<uint8_t, 16>;
// The usual text forms: 36 characters with hyphens, 32 hex digits, a
// "urn:uuid:" prefix, or enclosed in braces. Errors: "invalid UUID length: N"
// or "invalid UUID format".
Result<UUID> ParseUUID(std::string_view text);
// Canonical lowercase 8-4-4-4-12 form.
std::string FormatUUID(const UUID& id);
// A random (version 4) UUID from the system's secure random source.
UUID NewRandomUUID();

}  // namespace brm
