// File primitives shared by the key backends. Errors are SysError values, so
// callers can tell "does not exist" from other failures with Is(ErrNotExist).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devicekeys/secret_bytes.h"

namespace brm::devicekeys {

// Creates the target's folder (mode 0700) if needed, writes `content` to
// path + ".tmp" created with `mode`, and renames it over the target. The
// ".tmp" file is deleted whenever the write does not complete, so a failed
// write never leaves a partial key behind and never touches the old target.
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// The whole file, in a buffer that is wiped when it goes away.
Result<SecretBytes> ReadSecretFile(const std::string& path);

// Deletes path; a missing file reports ErrNotExist in its chain.
Error RemoveFile(const std::string& path);

// path's folder joined with name ("dir/name", or name alone for a bare file name).
std::string SiblingPath(const std::string& path, std::string_view name);
std::string JoinPath(const std::string& dir, std::string_view name);

}  // namespace brm::devicekeys
