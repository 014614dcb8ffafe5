# quorvel_embed_assets(TARGET ROOT STARTUP_SCRIPT SCRIPT FILES file... [DEPENDS file-or-target...]):
# the FILES (paths under ROOT, which the build may write) compressed with brotli (Node's zlib) into a
# generated source of the table that shell/embedded_assets.hpp declares, together with the window
# shell's start-up script and its hash for the page's policy, compiled into TARGET.
find_program(QUORVEL_NODE node REQUIRED)
function(quorvel_embed_assets target root)
  cmake_parse_arguments(arg "" "STARTUP_SCRIPT" "FILES;DEPENDS" ${ARGN})
  if(NOT arg_FILES OR NOT arg_STARTUP_SCRIPT)
    message(FATAL_ERROR "quorvel_embed_assets: FILES and STARTUP_SCRIPT are required")
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets_table.cpp)
  set(script ${PROJECT_SOURCE_DIR}/tools/page/embed_assets.mjs)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND ${QUORVEL_NODE} ${script} ${output} ${arg_STARTUP_SCRIPT} ${root} ${arg_FILES}
    DEPENDS ${arg_FILES} ${arg_DEPENDS} ${arg_STARTUP_SCRIPT} ${script}
    COMMENT "Embedding the page"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
