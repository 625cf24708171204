// File primitives shared by the key backends. Errors are SysError values, so
// callers can tell "does not exist" from other failures with Is(ErrNotExist).
#pragma once

#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "devicekeys/secret_bytes.h"

namespace brm::devicekeys {

// Key files are written with brm::WriteFileAtomic: a failed write never
// leaves a partial key behind and never touches the old target.
using brm::WriteFileAtomic;

// The whole file, in a buffer that is wiped when it goes away.
Result<SecretBytes> ReadSecretFile(const std::string& path);

// Deletes path; a missing file reports ErrNotExist in its chain.
Error RemoveFile(const std::string& path);

// path's folder joined with name ("dir/name", or name alone for a bare file name).
std::string SiblingPath(const std::string& path, std::string_view name);
using brm::JoinPath;

}  // namespace brm::devicekeys
