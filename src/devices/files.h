// File primitives of the device store: the certs folder check, the atomic
// replace-by-rename write, and the mode text used in error messages.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"

namespace brm::devices {

// With POSIX file modes the store sets and checks permission bits: exactly
// 0700 for the certs folder and 0600 for nonce files. Off where the platform
// has no such modes.
#ifdef _WIN32
inline constexpr bool kStrictPermissions = false;
#else
inline constexpr bool kStrictPermissions = true;
#endif

inline constexpr mode_t kDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kCertFileMode = 0644;

// Makes sure `folder` exists as a folder (created with its parents, mode
// 0700) and, with strict permissions, that its mode is exactly 0700.
// Errors: "certs dir required", "not a directory", "mode %04o, want 0700",
// or the system's error of the look-up or creation.
Error ensureCertsDir(const std::string& folder);

// Creates the target's folder (mode 0700) if needed, writes `content` to
// path + ".tmp" with `mode` and renames it over the target. Readers see the
// old or the new content, never a mix; a failed write leaves no ".tmp".
Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// A mode as Go's os.FileMode prints it: type letters ("d", "L", "D", "p",
// "S", "u", "g", "c", "t") or "-", then "rwxrwxrwx" with "-" for unset bits.
std::string FileModeString(mode_t mode);

using brm::JoinPath;

}  // namespace brm::devices
