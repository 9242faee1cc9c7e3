# zorvnet's systemd unit as `cmake --install` writes it, checked by systemd itself: an instance
# of the template (systemd-analyze verify loads zorvnet@check.service from zorvnet@.service)
# must load without a single complaint, its program included.
#   -DBUILD_DIR -DWORK_DIR -DANALYZE=systemd-analyze -DTYPE=notify|exec
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix --component programs)
set(unit ${WORK_DIR}/prefix/lib/systemd/system/zorvnet@.service)
file(READ ${unit} text)
if(NOT text MATCHES "\nType=${TYPE}\n" OR NOT text MATCHES "\nExecStart=${WORK_DIR}/prefix/bin/zorvnet ")
  message(FATAL_ERROR "the installed unit:\n${text}")
endif()
execute_process(COMMAND ${ANALYZE} verify ${WORK_DIR}/prefix/lib/systemd/system/zorvnet@check.service
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}${err}")
endif()
