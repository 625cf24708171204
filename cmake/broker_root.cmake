# The broker root certificate built into the program.
#
# A deployment passes its own root with -DBRM_BROKER_ROOT_CERT=/path/root.crt.
# Without one, a development root is generated once into
# <build>/dev-broker-root/ (broker-root.crt and broker-root.key, PEM); its key
# stays in the build folder for the development broker and never enters the
# repository.
set(BRM_BROKER_ROOT_CERT "" CACHE FILEPATH "PEM file of the deployment's broker root certificate")

set(_root_dir ${CMAKE_BINARY_DIR}/dev-broker-root)
if(BRM_BROKER_ROOT_CERT)
  set(_root_crt ${BRM_BROKER_ROOT_CERT})
  set(BRM_BROKER_ROOT_KIND "deployment")
else()
  set(_root_crt ${_root_dir}/broker-root.crt)
  set(BRM_BROKER_ROOT_KIND "development")
  if(NOT EXISTS ${_root_crt})
    find_program(OPENSSL_CLI openssl REQUIRED)
    file(MAKE_DIRECTORY ${_root_dir})
    file(CHMOD ${_root_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(
      COMMAND ${OPENSSL_CLI} req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256
              -sha256 -nodes -days 3650
              -subj /CN=brindlemark-broker-root
              -addext "subjectAltName=DNS:brindlemark-broker-root"
              -addext "basicConstraints=critical,CA:TRUE"
              -addext "keyUsage=critical,keyCertSign,cRLSign"
              -keyout ${_root_dir}/broker-root.key
              -out ${_root_crt}
      RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "generating the development broker root failed: ${_err}")
    endif()
    file(CHMOD ${_root_dir}/broker-root.key PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endif()

file(READ ${_root_crt} BRM_BROKER_ROOT_PEM)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_root_crt})
configure_file(${CMAKE_SOURCE_DIR}/cmake/broker_root.cpp.in ${CMAKE_BINARY_DIR}/generated/broker_root.cpp @ONLY)
add_library(brm_broker_root ${CMAKE_BINARY_DIR}/generated/broker_root.cpp)
target_include_directories(brm_broker_root PUBLIC ${CMAKE_SOURCE_DIR})
