# Runs the include check over the fixture and expects it to fail with
# exactly the planted violations: a lower layer including a higher one, a
# private header used outside its package; the owner's own use of its
# private header and covered includes pass.
execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${MANIFEST} -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with violations:\n${all}")
endif()
foreach(expected
    "src/low/low.cpp (low) includes \"high/high.h\" of high, which low does not link"
    "src/mid/mid.cpp (mid) includes \"high/internal/detail.h\" private to high"
    "layers: 2 include(s) not covered by the declared links")
  string(FIND "${all}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the check's report: ${expected}\n--- report:\n${all}")
  endif()
endforeach()
if(all MATCHES "high\\.cpp")
  message(FATAL_ERROR "the owner's own includes were reported:\n${all}")
endif()
message(STATUS "the check refused the planted violations")
