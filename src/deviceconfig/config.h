// devices.json: the enrolled devices of this user, format version 2.
//
// Read here, written only by the device store (through MarshalConfig and its
// atomic file replacement).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devicekeys/errors.h"
#include "tunnelsession/device.h"

namespace brm::deviceconfig {

inline constexpr int64_t kConfigVersion = 2;
inline constexpr const char* kAppDirName = "brindlemark-connect";
inline constexpr const char* kConfigFileName = "devices.json";

// One element of "devices": the device fields directly in the entry object,
// then how its private key is protected.
struct DeviceEntry : tunnelsession::Device {
  std::string KeyProtection;        // "key_protection"
  std::string KeyProtectionFormat;  // "key_protection_format"

  // The embedded device record, all ten fields as they are.
  tunnelsession::Device TunnelDevice() const { return *this; }
  devicekeys::Metadata Metadata() const { return {KeyProtection, KeyProtectionFormat}; }

  bool operator==(const DeviceEntry&) const = default;
};

struct Config {
  int64_t Version = 0;               // "version"
  std::vector<DeviceEntry> Devices;  // "devices", in the order they were added

  bool operator==(const Config&) const = default;
};

// The per-user configuration folder: $XDG_CONFIG_HOME when it is set and
// absolute, else $HOME/.config. Also the home of the control socket.
// Error: "neither $XDG_CONFIG_HOME nor $HOME are defined".
Result<std::string> UserConfigDir();

// <user config dir>/brindlemark-connect/devices.json; if the folder cannot be
// determined: "resolve user config dir: %w".
Result<std::string> DefaultConfigPath();

// Reads, decodes and validates the file. Key names match without regard to
// letter case, unknown keys are an error, bytes after the first JSON value
// are not examined. Each entry's device part comes back normalised (listen
// address defaulted). A missing file keeps its cause (err.Is(ErrNotExist)).
Result<Config> LoadConfig(const std::string& path);

// The written form: two-space indent, keys in table order, every key present
// ("devices" as an array, never null), no newline after the closing brace.
std::string MarshalConfig(const Config& config);

}  // namespace brm::deviceconfig
