# Runs `node --check` on every file of FILES (a ;-list); fails on the first it rejects.
# A broken script is checked first, so a node that checks nothing cannot pass the test.
# Usage: cmake -DNODE=... -DFILES=... -DWORK=<folder> -P check_scripts.cmake
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/broken.js" "(() => {\n  const x = ;\n")
execute_process(COMMAND "${NODE}" --check "${WORK}/broken.js" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
if(_rc EQUAL 0)
  message(FATAL_ERROR "${NODE} --check accepted a script with a syntax error")
endif()
if(NOT FILES)
  message(FATAL_ERROR "no scripts to check")
endif()
foreach(_file IN LISTS FILES)
  execute_process(COMMAND "${NODE}" --check "${_file}" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "syntax error in ${_file}:\n${_err}")
  endif()
  message(STATUS "ok ${_file}")
endforeach()
