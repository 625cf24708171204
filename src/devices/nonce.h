// The per-device boot nonce that accompanies every broker session.
//
// Stored as base64url text (no padding, no line end) in
// <folder>/<device id>.nonce, mode 0600. A nonce is created once, never
// rotated, and never overwritten: creation publishes a finished temporary
// file with a hard link, so of several concurrent creators (threads or
// processes) exactly one wins and the others read the winner's file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brm::devices {

inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kMinNonceBytes = 16;
inline constexpr size_t kMaxNonceBytes = 64;

// The nonce of device `deviceID` in `folder`, created if absent. The
// application passes the folder of the device's key file.
Result<std::string> ReadOrCreateNonce(const std::string& folder, const std::string& deviceID);

// Creates the nonce of a new device; an existing file is an error
// (err.Is(ErrExist)). Used at enrollment.
Result<std::string> createNewNonce(const std::string& folder, const std::string& deviceID);

// Reads and checks one nonce file without following links. A missing file
// is reported as the bare ErrNotExist.
Result<std::string> readNonceFile(const std::string& path, const std::string& deviceID);

// Generates a nonce and publishes it at path; never replaces a file.
Result<std::string> createNonceFile(const std::string& path, const std::string& deviceID);

// "empty nonce", "invalid base64url nonce",
// "decoded nonce length %d outside 16..64 bytes".
Error validateNonceValue(std::string_view nonce);

// "invalid device_id %q (not a UUID)" unless id is a UUID in one of its
// usual text forms. Keeps ids usable as file names.
Error validateDeviceID(std::string_view id);

}  // namespace brm::devices
