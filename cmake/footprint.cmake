# Static libraries are thin archives that name their objects instead of copying them: a sanitizer
# build's libraries are otherwise a second copy of its gigabytes of objects, and CI machines have
# little disk to spare.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()
