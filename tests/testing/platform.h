// What the system under the tests can do, for tests that need more than
// every supported system has.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace brm::testing {

// Wine runs the Windows build's tests here; real Windows runs the program.
inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace brm::testing

// Unix-domain stream sockets: Windows has them since Windows 10, Wine 8
// does not; there the test is skipped, saying why.
#define BRM_SKIP_WITHOUT_UNIX_SOCKETS()                                               \
  do {                                                                                \
    if (::brm::testing::RunningUnderWine())                                           \
      GTEST_SKIP() << "Wine has no AF_UNIX sockets (Windows 10 and later have them)"; \
  } while (0)
