# Writes OUT with the build's version (from VERSION_FILE), revision and build
# time. Runs at every build; the file (and so the build time) changes only
# when the revision does, so an unchanged tree does not relink.
file(READ ${VERSION_FILE} version)
string(STRIP "${version}" version)
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE commit ERROR_QUIET RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
endif()
if(NOT commit MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  # A build from a source archive: say so instead of inventing a revision.
  set(commit "unknown")
endif()
if(EXISTS ${OUT})
  file(STRINGS ${OUT} old REGEX "kBuildCommit")
  if(old MATCHES "\"${commit}\"")
    file(STRINGS ${OUT} oldv REGEX "kVersion")
    if(oldv MATCHES "\"${version}\"")
      return()
    endif()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%MZ" UTC)
file(WRITE ${OUT}
  "// Generated at build time; do not edit.\n"
  "#include \"app/build_info.h\"\n\n"
  "namespace brm::app::buildinfo {\n"
  "const char* const kVersion = \"${version}\";\n"
  "const char* const kBuildCommit = \"${commit}\";\n"
  "const char* const kBuildDate = \"${date}\";\n"
  "}  // namespace brm::app::buildinfo\n")
