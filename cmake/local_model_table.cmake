# The on-device model package table (a build-time input): quorvel_write_model_table reads a table
# file and writes it as a C++ definition for an #include. The six rows must come in the recogniser's
# fixed order, with 64 lower-case hexadecimal digits of SHA-256 each; anything else stops the build.
#
# The program's own table is QUORVEL_LOCAL_MODEL_TABLE, the published one (write it with
# tools/local_asr/write_package_table.py). Left empty, the build carries no table: the program then
# downloads nothing and reports the on-device model as unavailable. The tests use their own fixture
# table (tests/fixtures/local_asr/tones-package.json), never this one.
#
# Script mode checks a table the same way:
#   cmake -DTABLE=<file> -DOUTPUT=<file.inc> [-DNAME=kTable] -P cmake/local_model_table.cmake

set(QUORVEL_MODEL_TABLE_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/local_model_table.inc.in")

# Writes `output` defining `const std::optional<PackageTable> <name>` from the table file `table`;
# an empty `table` defines it empty (no table configured).
function(quorvel_write_model_table table output name)
  set(QUORVEL_TABLE_NAME "${name}")
  if(table STREQUAL "")
    set(QUORVEL_TABLE_FROM "no table (QUORVEL_LOCAL_MODEL_TABLE is empty)")
    set(QUORVEL_TABLE_VALUE "")
    configure_file("${QUORVEL_MODEL_TABLE_TEMPLATE}" "${output}" @ONLY)
    return()
  endif()
  if(NOT EXISTS "${table}")
    message(FATAL_ERROR "${table}: the on-device model package table does not exist")
  endif()
  file(READ "${table}" table_json)

  set(expected_names encoder-epoch-99-avg-1.int8.onnx decoder-epoch-99-avg-1.onnx joiner-epoch-99-avg-1.int8.onnx
      tokens.txt bpe.vocab model.int8.onnx)
  function(model_row out_var json)
    string(JSON name GET "${json}" name)
    string(JSON size GET "${json}" size)
    string(JSON sha256 GET "${json}" sha256)
    if(NOT size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${table}: size of ${name} is not an unsigned integer")
    endif()
    if(NOT sha256 MATCHES "^[0-9a-f]+$" OR NOT sha256 MATCHES "^................................................................$")
      message(FATAL_ERROR "${table}: sha256 of ${name} is not 64 lower-case hex digits")
    endif()
    set(${out_var} "{\"${name}\", ${size}u, \"${sha256}\"}" PARENT_SCOPE)
  endfunction()

  string(JSON file_count LENGTH "${table_json}" files)
  if(NOT file_count EQUAL 6)
    message(FATAL_ERROR "${table}: the package table needs exactly six files")
  endif()
  set(rows "")
  foreach(i RANGE 5)
    string(JSON row GET "${table_json}" files ${i})
    string(JSON row_name GET "${row}" name)
    list(GET expected_names ${i} expected)
    if(NOT row_name STREQUAL expected)
      message(FATAL_ERROR "${table}: row ${i} is ${row_name}, expected ${expected}")
    endif()
    model_row(text "${row}")
    string(APPEND rows "        ${text},\n")
  endforeach()
  string(JSON archive GET "${table_json}" archive)
  string(JSON archive_name GET "${archive}" name)
  if(NOT archive_name STREQUAL "punct.tar.bz2")
    message(FATAL_ERROR "${table}: the archive is ${archive_name}, expected punct.tar.bz2")
  endif()
  model_row(archive_row "${archive}")
  string(JSON model_source GET "${table_json}" modelSource)
  string(JSON archive_source GET "${table_json}" archiveSource)
  foreach(source model_source archive_source)
    if(${source} MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${table}: ${source} holds a quote or a backslash")
    endif()
  endforeach()

  set(QUORVEL_TABLE_FROM "${table}")
  set(QUORVEL_TABLE_VALUE "{PackageTable{\n    {{\n${rows}    }},\n    ${archive_row},\n    \"${model_source}\",\n    \"${archive_source}\",\n}}")
  configure_file("${QUORVEL_MODEL_TABLE_TEMPLATE}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED NAME)
    set(NAME kTable)
  endif()
  quorvel_write_model_table("${TABLE}" "${OUTPUT}" "${NAME}")
  return()
endif()

set(QUORVEL_LOCAL_MODEL_TABLE "" CACHE FILEPATH
    "Sizes, digests and download sources of the published on-device model package; empty: none")
# Build folders configured before the test table moved to the fixtures still name it: none then.
if(QUORVEL_LOCAL_MODEL_TABLE STREQUAL "${PROJECT_SOURCE_DIR}/cmake/local_model_package.json")
  set_property(CACHE QUORVEL_LOCAL_MODEL_TABLE PROPERTY VALUE "")
endif()
if(QUORVEL_LOCAL_MODEL_TABLE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEL_LOCAL_MODEL_TABLE}")
else()
  message(STATUS "No published on-device model table (QUORVEL_LOCAL_MODEL_TABLE): the program will offer no model download")
endif()
quorvel_write_model_table("${QUORVEL_LOCAL_MODEL_TABLE}" "${PROJECT_BINARY_DIR}/generated/src/local_model_table.inc"
                          kBuiltInTable)
