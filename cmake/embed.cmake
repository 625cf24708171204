# Files built into the program as a table of assets (shell/assets.h), so
# nothing is read from disk at run time.
#
# brm_embed_assets(TARGET lib SYMBOL name FILES f... [NAMES n...])
# makes the static library `lib` holding
#   const brm::shell::Asset name[]; const size_t name_count;
# with each file under its name (default: the file's base name) and a MIME
# type from its extension. The table is rebuilt when a file changes.
set(BRM_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_script.cmake)

function(brm_embed_assets)
  cmake_parse_arguments(E "" "TARGET;SYMBOL" "FILES;NAMES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_SYMBOL}.cpp)
  if(NOT E_NAMES)
    foreach(f IN LISTS E_FILES)
      get_filename_component(n ${f} NAME)
      list(APPEND E_NAMES ${n})
    endforeach()
  endif()
  string(REPLACE ";" "|" files_arg "${E_FILES}")
  string(REPLACE ";" "|" names_arg "${E_NAMES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${E_SYMBOL} "-DFILES=${files_arg}" "-DNAMES=${names_arg}"
            -P ${BRM_EMBED_SCRIPT}
    DEPENDS ${E_FILES} ${BRM_EMBED_SCRIPT}
    COMMENT "Embedding ${E_SYMBOL}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out})
  target_link_libraries(${E_TARGET} PUBLIC brm_shell)
endfunction()
