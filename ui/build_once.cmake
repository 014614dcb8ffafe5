# Builds the page once for every build folder of the checkout: the Vite output is kept under
# SHARED/<hash of its inputs>/ and copied into DIST; a build folder whose inputs were already built
# (another preset's, or an earlier build) only copies. Run with cmake -P:
#   -DNODE= -DVITE= -DSOURCE_DIR=ui/ -DINPUTS=<file listing the inputs> -DSHARED= -DDIST=
file(STRINGS ${INPUTS} inputs)
list(SORT inputs)
set(manifest "")
foreach(input IN LISTS inputs)
  file(SHA256 ${input} digest)
  file(RELATIVE_PATH name ${SOURCE_DIR} ${input})
  string(APPEND manifest "${name} ${digest}\n")
endforeach()
string(SHA256 key "${manifest}")
string(SUBSTRING ${key} 0 16 key)

file(MAKE_DIRECTORY ${SHARED})
# Two build folders building at once take turns; the second one finds the first one's output.
file(LOCK ${SHARED}/.lock GUARD PROCESS TIMEOUT 600)
if(NOT EXISTS ${SHARED}/${key}/index.html)
  file(REMOVE_RECURSE ${SHARED}/${key}.partial)
  execute_process(COMMAND ${NODE} ${VITE} build --outDir ${SHARED}/${key}.partial --emptyOutDir --logLevel warn
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE ${SHARED}/${key}.partial)
    message(FATAL_ERROR "the page's build failed")
  endif()
  # Only the newest build is kept.
  file(GLOB older LIST_DIRECTORIES true ${SHARED}/*)
  foreach(dir IN LISTS older)
    if(IS_DIRECTORY ${dir} AND NOT dir MATCHES "\\.partial$")
      file(REMOVE_RECURSE ${dir})
    endif()
  endforeach()
  file(RENAME ${SHARED}/${key}.partial ${SHARED}/${key})
endif()
file(REMOVE_RECURSE ${DIST})
file(COPY ${SHARED}/${key}/ DESTINATION ${DIST})
# The copies are new outputs of this build folder, not as old as the first build.
file(GLOB_RECURSE copies ${DIST}/*)
file(TOUCH ${copies})
file(LOCK ${SHARED}/.lock RELEASE)
