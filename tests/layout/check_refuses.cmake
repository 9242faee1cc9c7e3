# The include check must fail on a tree that breaks its table: here the table without the one
# allowance that lets the Linux stand-in's device I/O use the link module.
#   cmake -DSOURCE_DIR=<tree> -DTABLE=<table> -DWORK_DIR=<scratch> -P check_refuses.cmake
file(READ "${TABLE}" _table)
set(_row "| `src/platform/` | the operating system, `src/link/` (the Linux stand-in's device I/O) |")
string(FIND "${_table}" "${_row}" _at)
if(_at LESS 0)
  message(FATAL_ERROR "the table has no row ${_row}: change this test with it")
endif()
string(REPLACE "${_row}" "| `src/platform/` | the operating system |" _table "${_table}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/architecture.md" "${_table}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DTABLE=${WORK_DIR}/architecture.md
          -P ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake
  RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(_result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree whose table forbids what it includes:\n${_out}")
endif()
if(NOT _out MATCHES "src/platform/linux/device\\.cpp: includes src/link/")
  message(FATAL_ERROR "the check failed, but not on the forbidden include:\n${_out}")
endif()
message(STATUS "refused, as it should:\n${_out}")
