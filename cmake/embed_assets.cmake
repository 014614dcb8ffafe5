# quorvel_embed_assets(TARGET FOLDER [DEPENDS file-or-target...]): every file under FOLDER compressed
# with brotli (Node's zlib) into a generated source of the table that shell/embedded_assets.hpp
# declares, compiled into TARGET. A folder written by the build names its outputs in DEPENDS.
find_program(QUORVEL_NODE node REQUIRED)
function(quorvel_embed_assets target folder)
  cmake_parse_arguments(arg "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*")
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_assets_table.cpp)
  set(script ${PROJECT_SOURCE_DIR}/tools/page/embed_assets.mjs)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND ${QUORVEL_NODE} ${script} ${folder} ${output}
    DEPENDS ${files} ${arg_DEPENDS} ${script}
    COMMENT "Embedding the page from ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
