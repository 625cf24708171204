# brm_add_test(NAME name SOURCES a.cpp ... LIBS brm_x ... [LABELS l ...])
# One GoogleTest executable per call; each test case becomes a CTest test
# carrying all the given labels (the package name, and categories such as
# interop or soak).
function(brm_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_NAME IN_LIST BRM_TESTS_NOT_HERE)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    BRM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BRM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    # Listing the cases would start every test program under the emulator
    # at build time: one CTest test per program instead.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600 LABELS "${T_LABELS}")
    return()
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT 120)
  # Discovery cannot pass a list-valued property, so a second include file,
  # read by CTest after the discovered list, sets the labels.
  if(T_LABELS)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${script}
      "if(${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# brm_package_tests(pkg LIBS ... [LABELS ...]): one test executable per
# <name>_test.cpp in the current folder, named <pkg>_<name>_test, so a test
# file that does not build yet never blocks the others.
function(brm_package_tests pkg)
  cmake_parse_arguments(P "" "" "LIBS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    brm_add_test(NAME ${pkg}_${stem} SOURCES ${t} ${P_EXTRA_SOURCES} LIBS ${P_LIBS} LABELS ${pkg} ${P_LABELS})
  endforeach()
endfunction()
