# Unity builds (the ci and asan presets set CMAKE_UNITY_BUILD): a target's C++ sources are compiled
# in batches, so the standard, Asio and JSON templates they share are instantiated and optimised once
# a batch instead of once a file. A source that sees Xlib, directly or through one of the project's
# headers named below (those that include it), is compiled alone: Xlib's macros (None, Status, Bool,
# True, Success...) would break every source after it in its batch.
set(quorvel_unity_batch_size 8)
set(quorvel_xlib_headers desktop_dictation program_session x11_selection_peers x11_session x11_windows)
list(JOIN quorvel_xlib_headers "|" quorvel_xlib_headers)
set(quorvel_xlib_pattern "X11/|gdk/gdkx\\.h|([^>\"]*/)?(${quorvel_xlib_headers})\\.hpp")

# Marks the sources of every target under `dir` that include Xlib as compiled alone.
function(quorvel_unity_isolate_xlib dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_BATCH_SIZE ${quorvel_unity_batch_size})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.(cpp|cc)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      if(NOT EXISTS ${path})
        continue()  # generated: none of them sees Xlib
      endif()
      file(STRINGS ${path} xlib REGEX "^#include [<\"](${quorvel_xlib_pattern})")
      if(xlib)
        set_property(SOURCE ${path} DIRECTORY ${dir} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quorvel_unity_isolate_xlib(${subdir})
  endforeach()
endfunction()
