# The package-table tool on a folder made here: its table is accepted by the build's table reader
# and agrees with the tests' fixture table; a folder it cannot describe, a source it must not write
# and a table the reader must refuse all fail.
# cmake -DPYTHON=<python3> -DTOOL=<write_package_table.py> -DREADER=<local_model_table.cmake>
#       -DFIXTURES=<tests/fixtures/local_asr> -DWORK=<scratch folder> -P write_package_table_test.cmake
cmake_minimum_required(VERSION 3.25)

set(names encoder-epoch-99-avg-1.int8.onnx decoder-epoch-99-avg-1.onnx joiner-epoch-99-avg-1.int8.onnx tokens.txt
    bpe.vocab)
set(model_source "https://models.example/repo/resolve/0123abc")
set(archive_source "https://releases.example/punct-2024-04-12-int8.tar.bz2")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/download")
foreach(name IN LISTS names)
  file(COPY_FILE "${FIXTURES}/tones/${name}" "${WORK}/download/${name}")
endforeach()
file(COPY_FILE "${FIXTURES}/tones-punct.tar.bz2" "${WORK}/download/punct.tar.bz2")

function(run_tool folder output result_var)
  execute_process(COMMAND "${PYTHON}" "${TOOL}" --model-source ${ARGN} "${folder}" -o "${output}"
                  RESULT_VARIABLE result ERROR_VARIABLE errors)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(last_errors "${errors}" PARENT_SCOPE)
endfunction()

function(read_table table result_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DTABLE=${table} -DOUTPUT=${table}.inc -P "${READER}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(last_errors "${errors}" PARENT_SCOPE)
endfunction()

# A complete folder: the reader accepts the table, and each row matches the fixture table.
run_tool("${WORK}/download" "${WORK}/table.json" result "${model_source}" --archive-source "${archive_source}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the tool failed on a complete folder: ${last_errors}")
endif()
read_table("${WORK}/table.json" result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the build's reader refused the tool's table: ${last_errors}")
endif()
file(READ "${WORK}/table.json" written)
file(READ "${FIXTURES}/tones-package.json" expected)
foreach(i RANGE 5)
  foreach(key name size sha256)
    string(JSON got GET "${written}" files ${i} ${key})
    string(JSON want GET "${expected}" files ${i} ${key})
    if(NOT got STREQUAL want)
      message(FATAL_ERROR "row ${i} ${key}: the tool wrote ${got}, the fixture table holds ${want}")
    endif()
  endforeach()
endforeach()
foreach(key name size sha256)
  string(JSON got GET "${written}" archive ${key})
  string(JSON want GET "${expected}" archive ${key})
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "archive ${key}: the tool wrote ${got}, the fixture table holds ${want}")
  endif()
endforeach()
string(JSON got GET "${written}" modelSource)
string(JSON got_archive GET "${written}" archiveSource)
if(NOT got STREQUAL model_source OR NOT got_archive STREQUAL archive_source)
  message(FATAL_ERROR "the sources were not written as given: ${got} ${got_archive}")
endif()
file(READ "${WORK}/table.json.inc" generated)
if(NOT generated MATCHES "PackageTable" OR NOT generated MATCHES "${model_source}")
  message(FATAL_ERROR "the reader wrote no table: ${generated}")
endif()

# What the tool refuses: a missing file, an archive without the punctuation model, a plain source.
file(MAKE_DIRECTORY "${WORK}/incomplete")
file(COPY "${WORK}/download/" DESTINATION "${WORK}/incomplete")
file(REMOVE "${WORK}/incomplete/tokens.txt")
file(MAKE_DIRECTORY "${WORK}/no-model")
file(COPY "${WORK}/download/" DESTINATION "${WORK}/no-model")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cjf "${WORK}/no-model/punct.tar.bz2" tokens.txt
                WORKING_DIRECTORY "${WORK}/download")
set(refused
    "incomplete|${model_source}|${archive_source}"
    "no-model|${model_source}|${archive_source}"
    "download|http://models.example/repo|${archive_source}"
    "download|${model_source}|https://releases.example/a\"b.tar.bz2")
foreach(case IN LISTS refused)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 folder)
  list(GET parts 1 source)
  list(GET parts 2 archive)
  run_tool("${WORK}/${folder}" "${WORK}/refused.json" result "${source}" --archive-source "${archive}")
  if(result EQUAL 0)
    message(FATAL_ERROR "the tool accepted ${case}")
  endif()
endforeach()

# What the reader refuses: a row missing, a digest that is not 64 lower-case hexadecimal digits.
string(JSON five REMOVE "${written}" files 5)
file(WRITE "${WORK}/five.json" "${five}")
string(JSON upper SET "${written}" files 0 sha256 "\"519F2E77D08F8286E81A72A2D358E12A774D92FA798BAE5592CCF7D968D78039\"")
file(WRITE "${WORK}/upper.json" "${upper}")
foreach(table five upper)
  read_table("${WORK}/${table}.json" result)
  if(result EQUAL 0)
    message(FATAL_ERROR "the build's reader accepted ${table}.json")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
