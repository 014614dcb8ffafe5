# Reads the on-device model package table (a build-time input) and writes it as C++ rows for
# src/local_model.cpp. The six rows must come in the recogniser's fixed order, with 64 lower-case
# hexadecimal digits of SHA-256 each.
set(QUORVEL_LOCAL_MODEL_TABLE "${PROJECT_SOURCE_DIR}/cmake/local_model_package.json"
    CACHE FILEPATH "Sizes, digests and download sources of the on-device model package")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEL_LOCAL_MODEL_TABLE}")
file(READ "${QUORVEL_LOCAL_MODEL_TABLE}" table_json)

set(expected_names encoder-epoch-99-avg-1.int8.onnx decoder-epoch-99-avg-1.onnx joiner-epoch-99-avg-1.int8.onnx
    tokens.txt bpe.vocab model.int8.onnx)

function(model_row out_var json)
  string(JSON name GET "${json}" name)
  string(JSON size GET "${json}" size)
  string(JSON sha256 GET "${json}" sha256)
  if(NOT size MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${QUORVEL_LOCAL_MODEL_TABLE}: size of ${name} is not an unsigned integer")
  endif()
  if(NOT sha256 MATCHES "^[0-9a-f]+$" OR NOT sha256 MATCHES "^................................................................$")
    message(FATAL_ERROR "${QUORVEL_LOCAL_MODEL_TABLE}: sha256 of ${name} is not 64 lower-case hex digits")
  endif()
  set(${out_var} "{\"${name}\", ${size}u, \"${sha256}\"}" PARENT_SCOPE)
endfunction()

string(JSON file_count LENGTH "${table_json}" files)
if(NOT file_count EQUAL 6)
  message(FATAL_ERROR "${QUORVEL_LOCAL_MODEL_TABLE}: the package table needs exactly six files")
endif()
set(QUORVEL_LOCAL_MODEL_ROWS "")
foreach(i RANGE 5)
  string(JSON row GET "${table_json}" files ${i})
  string(JSON name GET "${row}" name)
  list(GET expected_names ${i} expected)
  if(NOT name STREQUAL expected)
    message(FATAL_ERROR "${QUORVEL_LOCAL_MODEL_TABLE}: row ${i} is ${name}, expected ${expected}")
  endif()
  model_row(text "${row}")
  string(APPEND QUORVEL_LOCAL_MODEL_ROWS "    ${text},\n")
endforeach()
string(JSON archive GET "${table_json}" archive)
model_row(QUORVEL_LOCAL_MODEL_ARCHIVE "${archive}")
string(JSON QUORVEL_LOCAL_MODEL_SOURCE GET "${table_json}" modelSource)
string(JSON QUORVEL_LOCAL_MODEL_ARCHIVE_SOURCE GET "${table_json}" archiveSource)
foreach(source QUORVEL_LOCAL_MODEL_SOURCE QUORVEL_LOCAL_MODEL_ARCHIVE_SOURCE)
  if(${source} MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${QUORVEL_LOCAL_MODEL_TABLE}: ${source} holds a quote or a backslash")
  endif()
endforeach()

configure_file("${CMAKE_CURRENT_LIST_DIR}/local_model_table.inc.in"
               "${PROJECT_BINARY_DIR}/generated/src/local_model_table.inc" @ONLY)
