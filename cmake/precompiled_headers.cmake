# Precompiled headers: the standard library, Asio's coroutine kit and nlohmann-json are parsed once
# per build instead of in every translation unit. Two headers are built, each by a target of its own
# that every other target reuses: the product's (libraries, executables, benchmarks, fuzz targets) and
# the tests' (with GoogleTest, under QUORVEL_TEST_COMPILE_OPTIONS). A target that reuses one must agree
# with it on the language options and on every definition it was built with, so each user also gets
# the Asio definitions of quorvel_asio (harmless where Asio is not included), the warning flags and
# -pthread (which some of the system libraries' flags bring anyway).
# Only third-party headers go in: a change of ours never rebuilds the headers.
option(QUORVEL_PCH "Precompile the standard, Asio and JSON headers" ON)

# The timestamp clang writes into a header would make every rebuild of it a ccache miss for every
# unit that uses it (the presets set the matching CCACHE_SLOPPINESS).
list(APPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -fno-pch-timestamp)

set(quorvel_pch_headers
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <exception>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
    <string_view> <thread> <tuple> <unordered_map> <utility> <variant> <vector>
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/detached.hpp>
    <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp> <nlohmann/json.hpp>)

file(WRITE ${PROJECT_BINARY_DIR}/generated/pch/empty.cpp "")
if(QUORVEL_PCH)
  add_library(quorvel_pch OBJECT ${PROJECT_BINARY_DIR}/generated/pch/empty.cpp)
  target_link_libraries(quorvel_pch PRIVATE quorvel_base quorvel_asio quorvel_warnings)
  target_compile_options(quorvel_pch PRIVATE -pthread)
  target_precompile_headers(quorvel_pch PRIVATE ${quorvel_pch_headers})

  add_library(quorvel_test_pch OBJECT ${PROJECT_BINARY_DIR}/generated/pch/empty.cpp)
  target_link_libraries(quorvel_test_pch PRIVATE quorvel_base quorvel_asio quorvel_warnings GTest::gmock GTest::gtest)
  target_compile_options(quorvel_test_pch PRIVATE -pthread ${QUORVEL_TEST_COMPILE_OPTIONS})
  target_precompile_headers(quorvel_test_pch PRIVATE ${quorvel_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# quorvel_use_pch(TARGET [TEST]): TARGET's C++ units start from the product's header, or with TEST from
# the tests' one (the target then also compiles with QUORVEL_TEST_COMPILE_OPTIONS).
function(quorvel_use_pch target)
  cmake_parse_arguments(arg "TEST" "" "" ${ARGN})
  if(arg_TEST)
    target_compile_options(${target} PRIVATE ${QUORVEL_TEST_COMPILE_OPTIONS})
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT QUORVEL_PCH OR type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_link_libraries(${target} PRIVATE quorvel_asio quorvel_warnings)
  target_compile_options(${target} PRIVATE -pthread)
  if(arg_TEST)
    target_precompile_headers(${target} REUSE_FROM quorvel_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM quorvel_pch)
  endif()
endfunction()
