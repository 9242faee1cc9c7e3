# Fails when a program carries the library itself: its load hook (libraryLoad, which the
# library's load constructor calls), its context, or one of its exports.
#   cmake -DTOOL=<nm> -DPROGRAMS=<program>[,<program>...] -P check_programs.cmake
string(REPLACE "," ";" _programs "${PROGRAMS}")
set(_carried "")
foreach(_program IN LISTS _programs)
  execute_process(COMMAND ${TOOL} -C --defined-only ${_program}
    RESULT_VARIABLE _result OUTPUT_VARIABLE _symbols ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${_program}: ${_error}")
  endif()
  string(REGEX MATCHALL "[^\n]*(libraryLoad|libraryUnload|LibraryContext|zorvapi::zorv_[A-Za-z]+\\(|zorvapi_[a-zA-Z]+\\()[^\n]*"
         _found "${_symbols}")
  foreach(_line IN LISTS _found)
    list(APPEND _carried "${_program}: ${_line}")
  endforeach()
endforeach()
if(_carried)
  string(REPLACE ";" "\n  " _text "${_carried}")
  message(FATAL_ERROR "carries the library:\n  ${_text}")
endif()
message(STATUS "none of the library's code in ${PROGRAMS}")
