# Warnings for the project's own targets; third-party headers come in as system headers.
add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE -Wall -Wextra -Wpedantic)
# Functions that must run under a lock say so (base/mutex.hpp); clang checks every caller.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(quorvel_warnings INTERFACE -Wthread-safety)
endif()
if(QUORVEL_WERROR)
  target_compile_options(quorvel_warnings INTERFACE -Werror)
endif()

# One sanitizer build serves the sanitizer tests and the fuzz targets: with QUORVEL_FUZZ every library
# also gets libFuzzer's coverage instrumentation, and only the fuzz targets link libFuzzer itself
# (fuzz/CMakeLists.txt). Outside a fuzzer the coverage hooks are the runtime's empty defaults.
if(QUORVEL_FUZZ AND NOT QUORVEL_SANITIZE)
  message(FATAL_ERROR "QUORVEL_FUZZ builds on the sanitizer build: set QUORVEL_SANITIZE too (the asan preset)")
endif()
if(QUORVEL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUORVEL_FUZZ needs clang (libFuzzer)")
endif()
if(QUORVEL_SANITIZE)
  set(sanitizers address,undefined)
  if(QUORVEL_FUZZ)
    set(sanitizers fuzzer-no-link,${sanitizers})
  endif()
  add_compile_options(-fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizer build's programs are never shipped, and as position-independent executables each
  # of their thousands of test processes would spend a third of its start relocating millions of
  # pointers (the coverage tables and the sanitizers' global descriptors).
  add_link_options(-no-pie)
endif()

# Compile options of the unit and integration test programs only (not the product's libraries, the
# fakes or the benchmarks): the ci preset compiles them unoptimised, since they only drive the
# optimised product and their own speed is never measured.
set(QUORVEL_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test programs (for example -O0)")
# Nothing fuzzes the test programs or the fakes: libFuzzer's coverage hooks there would only make
# them slower to build and to run. They keep the sanitizers.
if(QUORVEL_FUZZ)
  set(QUORVEL_TEST_COMPILE_OPTIONS ${QUORVEL_TEST_COMPILE_OPTIONS} -fno-sanitize=fuzzer-no-link)
endif()
