// Opening a URL in the user's browser on Windows: the shell's default
// handler for the address, as a click on a link would.
#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "shell/shell.h"

namespace brm::shell {

Error OpenWithSystem(const std::string& url) {
  // Only web addresses: ShellExecute would run a program named by a path.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return Error::New("open url: not a web address: " + url);
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()),
                                nullptr, 0);
  if (n <= 0) return Error::New("open url: not UTF-8");
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), n);
  auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute's own convention: a value above 32 is success.
  if (rc <= 32) return Error::New("open url: ShellExecute failed with " + std::to_string(rc));
  return {};
}

}  // namespace brm::shell

#endif  // _WIN32
