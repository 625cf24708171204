# Cross-compiling the 64-bit Windows program with MinGW-w64 (POSIX threads,
# so std::thread and std::mutex work as on Linux). scripts/build-windows
# passes BRM_WINDOWS_DEPS: the prefix holding the cross-built OpenSSL and
# GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRM_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRM_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRM_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRM_MINGW_TRIPLE}-windres)

if(NOT BRM_WINDOWS_DEPS AND DEFINED ENV{BRM_WINDOWS_DEPS})
  set(BRM_WINDOWS_DEPS $ENV{BRM_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${BRM_MINGW_TRIPLE} ${BRM_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime and winpthread linked in, so the
# program and the tests run without DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine on the build machine.
find_program(BRM_WINE wine)
if(BRM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRM_WINE})
endif()

# The header-only libraries and the platform settings, after project().
set(CMAKE_PROJECT_brindlemark_connect_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw64-deps.cmake)
