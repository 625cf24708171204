# Included after project() by toolchain-mingw64.cmake. fmt, nlohmann_json and
# Boost come from the build machine's Debian packages, used header-only: only
# their header folders are exposed (never /usr/include as a whole, whose
# glibc headers would shadow MinGW's).
if(NOT WIN32)
  return()
endif()
if(NOT BRM_WINDOWS_DEPS)
  message(FATAL_ERROR "BRM_WINDOWS_DEPS (the cross-built OpenSSL and GoogleTest) is not set: use scripts/build-windows")
endif()

set(brm_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${brm_host_headers})
foreach(dir fmt nlohmann boost)
  if(NOT EXISTS ${brm_host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${brm_host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

# Windows 10 and later: AF_UNIX and the per-monitor DPI of the manifest.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# POSIX names the platform lacks or spells differently, for every source.
add_compile_options(-include ${CMAKE_SOURCE_DIR}/src/base/platform_win.h)
# POSIX headers that name Winsock's declarations (<arpa/inet.h> and the like).
include_directories(BEFORE SYSTEM ${CMAKE_SOURCE_DIR}/src/base/win_posix)

set(brm_configs ${CMAKE_BINARY_DIR}/host-configs)
file(WRITE ${brm_configs}/fmt/fmt-config.cmake [=[
if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${BRM_HOST_HEADERS}"
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
endif()
]=])
file(WRITE ${brm_configs}/fmt/fmt-config-version.cmake "set(PACKAGE_VERSION 9.1.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
file(WRITE ${brm_configs}/nlohmann_json/nlohmann_json-config.cmake [=[
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${BRM_HOST_HEADERS}")
endif()
]=])
file(WRITE ${brm_configs}/nlohmann_json/nlohmann_json-config-version.cmake "set(PACKAGE_VERSION 3.11.2)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
file(WRITE ${brm_configs}/Boost/BoostConfig.cmake [=[
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${BRM_HOST_HEADERS}"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()
set(Boost_INCLUDE_DIRS "${BRM_HOST_HEADERS}")
]=])
file(WRITE ${brm_configs}/Boost/BoostConfigVersion.cmake "set(PACKAGE_VERSION 1.81.0)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
set(BRM_HOST_HEADERS ${brm_host_headers})
set(fmt_DIR ${brm_configs}/fmt CACHE PATH "" FORCE)
set(nlohmann_json_DIR ${brm_configs}/nlohmann_json CACHE PATH "" FORCE)
set(Boost_DIR ${brm_configs}/Boost CACHE PATH "" FORCE)

set(OPENSSL_ROOT_DIR ${BRM_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(GTest_DIR ${BRM_WINDOWS_DEPS}/lib/cmake/GTest CACHE PATH "" FORCE)

# Winsock for every socket user; the control socket's AF_UNIX is in it too.
link_libraries(ws2_32)
# platform_win.cpp's start-up (binary files) in every program.
add_link_options(-Wl,--undefined=brm_platform_init)

# Test programs that cannot run here: the keyring (Secret Service) is a
# Linux desktop's, and the independent multiplexer peer is a Linux program.
set(BRM_TESTS_NOT_HERE devicekeys_secret_service_test mux_interop_test mux_bounded_interop_test)
enable_language(RC)
