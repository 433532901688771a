# Keeps the tests' temporary folder (DIR) from growing across ctest runs; ctest
# runs it before and after the tests (tests/CMakeLists.txt).
#   MODE=start: marks the start of the run.
#   MODE=end:   removes the tiny-model cache and everything earlier runs left;
#               a folder a failed test of this run left stays to be looked at.
if(NOT DIR)
  message(FATAL_ERROR "DIR is not set")
endif()
set(stamp "${DIR}/.run-start")
if(MODE STREQUAL "start")
  file(MAKE_DIRECTORY "${DIR}")
  file(TOUCH "${stamp}")
elseif(MODE STREQUAL "end")
  file(REMOVE_RECURSE "${DIR}/tiny-model-cache")
  set(start 0)
  if(EXISTS "${stamp}")
    file(TIMESTAMP "${stamp}" start "%s")
  endif()
  file(GLOB entries LIST_DIRECTORIES true "${DIR}/*")
  foreach(entry ${entries})
    file(TIMESTAMP "${entry}" made "%s")
    if(made LESS start)
      file(REMOVE_RECURSE "${entry}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "MODE must be start or end")
endif()
