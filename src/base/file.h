// File-system helpers with the platform's error texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace brm {

// The file's whole content. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" and match ErrNotExist / ErrPermission as the
// errno says (see SysError).
Result<std::string> ReadFile(const std::string& path);

// Creates dir and every missing parent with `mode` (Go's os.MkdirAll); an
// existing folder is left as it is, also one another process made meanwhile.
// A non-folder in the way fails with "mkdir <path>: not a directory".
Error MkdirAll(const std::string& dir, mode_t mode);

// Writes content to path + ".tmp" (mode exactly `mode`, never through a link,
// synced) and renames it over path, so readers see the old or the new
// content. The folder is created with mode 0700 if missing. The temporary
// file is removed on every failure.
Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// dir / name; just name when dir is empty.
std::string JoinPath(const std::string& dir, std::string_view name);
// The folder part of path ("" when there is none).
std::string DirOf(const std::string& path);

}  // namespace brm
