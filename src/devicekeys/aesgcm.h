// The "aesgcm-v1" key file: the key PEM sealed with AES-256-GCM under a
// 32-byte key-encryption key, bound to one device of one tenant.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "devicekeys/secret_bytes.h"

namespace brm::devicekeys {

inline constexpr size_t kKEKSize = 32;
inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// Fixed labels in front of the associated data and the DPAPI entropy. They
// are part of the file formats: changing them orphans every stored key.
inline constexpr std::string_view kDeviceKeyLabel = "brindlemark-connect/device-key";
inline constexpr std::string_view kDPAPIKEKLabel = "brindlemark-connect/dpapi-kek";
static_assert(kDeviceKeyLabel.size() == 30);
static_assert(kDPAPIKEKLabel.size() == 29);

inline constexpr const char* kFormatDPAPIKEKV1 = "dpapi-kek-v1";

// label \0 version \0 device id \0 tenant id
std::string BindingLabel(std::string_view label, std::string_view version, std::string_view deviceID,
                         std::string_view tenantID);

// AES-256-GCM: ciphertext followed by the 16-byte tag.
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plaintext);
// Fails with ErrAuthentication when the tag does not verify.
Result<SecretBytes> OpenAESGCM(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view sealed);

inline const Error ErrAuthentication = Error::New("cipher: message authentication failed");

// Seal `plaintext` into the key file at keyPath (op "protect"; errors carry `backend`).
Error WriteEncryptedKeyFile(const std::string& keyPath, std::string_view kek, std::string_view deviceID,
                            std::string_view tenantID, std::string_view plaintext,
                            const std::string& backend);
// Open the key file at keyPath (op "load"; errors carry `backend`).
Result<SecretBytes> ReadEncryptedKeyFile(const std::string& keyPath, std::string_view kek,
                                         std::string_view deviceID, std::string_view tenantID,
                                         const std::string& backend);

// Secure random bytes.
Result<SecretBytes> RandomBytes(size_t n);

}  // namespace brm::devicekeys
