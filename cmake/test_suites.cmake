# quorvel_add_test_suites(TARGET LABEL label): one ctest entry for each GoogleTest suite of TARGET,
# named after the suite and running its tests in one process (--gtest_filter=Suite.*). For a program
# of many small tests, where starting the process costs more than its test does (the sanitizer
# build's most of all), a process a suite instead of a process a test. The suites are listed when
# ctest starts, from the program's --gtest_list_tests, and again whenever the program is newer than
# the list (as gtest_discover_tests's PRE_TEST mode does).
function(quorvel_add_test_suites target)
  cmake_parse_arguments(arg "" "LABEL" "" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT "
set(program [==[$<TARGET_FILE:${target}>]==])
set(suites_file [==[${base}_tests.cmake]==])
if(NOT EXISTS \"\${program}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${suites_file}\" OR \"\${program}\" IS_NEWER_THAN \"\${suites_file}\")
  execute_process(COMMAND \"\${program}\" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status
                  TIMEOUT 120 WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"\${program} --gtest_list_tests failed (\${status})\")
  endif()
  string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
  set(script \"\")
  foreach(line IN LISTS lines)
    # A suite's line is its name and a full stop, perhaps with a comment on its type parameter.
    if(line MATCHES \"^([A-Za-z_][A-Za-z0-9_/]*)\\\\.( .*)?$\")
      set(suite \"\${CMAKE_MATCH_1}\")
      string(APPEND script \"add_test([==[\${suite}]==] [==[\${program}]==] [==[--gtest_filter=\${suite}.*]==])\\n\")
      string(APPEND script \"set_tests_properties([==[\${suite}]==] PROPERTIES LABELS ${arg_LABEL} \")
      string(APPEND script \"WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])\\n\")
    endif()
  endforeach()
  file(WRITE \"\${suites_file}\" \"\${script}\")
endif()
include(\"\${suites_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
