// Whole-file reading with the platform's error texts.
#pragma once

#include <string>

#include "base/error.h"

namespace brm {

// The file's whole content. Errors read "open <path>: <reason>" or
// "read <path>: <reason>" and match ErrNotExist / ErrPermission as the
// errno says (see SysError).
Result<std::string> ReadFile(const std::string& path);

}  // namespace brm
