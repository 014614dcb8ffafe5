# Every third-party library of the build, found once. Modules link what they use in src/CMakeLists.txt.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url CONFIG)
find_package(GTest REQUIRED)
if(QUORVEL_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode libpng)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
# The X11 desktop: key events (XInput2), synthetic events (XTest), clipboard changes (XFixes), screens
# (XRandR), client process ids (X-Resource), accessibility (AT-SPI) and the session and system buses (GIO).
pkg_check_modules(X11_DESKTOP REQUIRED IMPORTED_TARGET x11 xi xtst xfixes xrandr xres atspi-2 gio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The embedded page is brotli-compressed at build time and decoded when served.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec)

# Asio with C++20 coroutines, compiled once (base/asio.cpp) instead of inline in every translation
# unit that includes it: about a quarter of each such unit's compile time. Every target that
# includes Asio links quorvel_asio, so that all of them agree on BOOST_ASIO_SEPARATE_COMPILATION.
add_library(quorvel_asio STATIC ${PROJECT_SOURCE_DIR}/base/asio.cpp)
target_link_libraries(quorvel_asio PUBLIC Boost::headers Threads::Threads)
# Coroutine frames come from plain operator new instead of asio's per-thread recycling cache: clang
# reuses a thread_local's address across a suspension point when it inlines the frame allocation into
# a coroutine body, so a coroutine resumed on another worker took and returned frames through the
# first worker's cache while that worker used it too (double frees, corrupted frames).
target_compile_definitions(quorvel_asio PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
                                               BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_SEPARATE_COMPILATION)

# The sherpa-onnx C interface with ONNX Runtime beside it: the shared libraries of the npm package
# sherpa-onnx-linux-x64 (pinned in third_party/npm, installed by scripts/setup). No header ships;
# src/local_asr/sherpa_onnx.hpp declares what we call. The product maps the library found here on its
# first recognition (src/local_asr/sherpa_library.cpp); only the interface test and the recogniser's
# benchmark link it, and find it through an rpath.
set(QUORVEL_SHERPA_ONNX_DIR "${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/sherpa-onnx-linux-x64"
    CACHE PATH "Folder holding libsherpa-onnx-c-api.so and libonnxruntime.so")
find_library(SHERPA_ONNX_C_API sherpa-onnx-c-api PATHS "${QUORVEL_SHERPA_ONNX_DIR}" NO_DEFAULT_PATH REQUIRED)
add_library(sherpa_onnx SHARED IMPORTED)
set_target_properties(sherpa_onnx PROPERTIES IMPORTED_LOCATION "${SHERPA_ONNX_C_API}")
target_link_options(sherpa_onnx INTERFACE "LINKER:-rpath,${QUORVEL_SHERPA_ONNX_DIR}")
