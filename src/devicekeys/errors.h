// Names, records and the error record of device key protection.
#pragma once

#include <string>

#include "base/error.h"

namespace brm::devicekeys {

inline constexpr const char* kBackendPlaintext = "plaintext";
inline constexpr const char* kBackendDPAPI = "dpapi";
inline constexpr const char* kBackendSecretService = "secret-service";

inline constexpr const char* kFormatPlainPEM = "";
inline constexpr const char* kFormatAESGCMV1 = "aesgcm-v1";

inline constexpr const char* kCodeUnsupported = "unsupported";
inline constexpr const char* kCodeNotFound = "not_found";
inline constexpr const char* kCodeNotAvailable = "not_available";
inline constexpr const char* kCodeDenied = "denied";
inline constexpr const char* kCodeCorrupt = "corrupt";

inline constexpr const char* kOpSelect = "select";
inline constexpr const char* kOpProbe = "probe";
inline constexpr const char* kOpProtect = "protect";
inline constexpr const char* kOpLoad = "load";
inline constexpr const char* kOpRemove = "remove";

// How a device key is protected; stored in devices.json.
struct Metadata {
  std::string Backend;
  std::string Format;
  bool operator==(const Metadata&) const = default;
};

struct DeviceRef {
  std::string DeviceID;
  std::string TenantID;
};

// The typed record behind every key-protection failure; find it with
// err.As<devicekeys::KeyError>(). Its text never includes the cause, but the
// error unwraps to it.
struct KeyError {
  std::string Code;
  std::string Backend;
  std::string Op;
  Error Err;
};

// "device key <op> failed for <backend>: <code>", or without " for <backend>"
// when the backend is empty.
Error NewKeyError(std::string code, std::string backend, std::string op, Error cause = {});

}  // namespace brm::devicekeys
