# Checks what a built library exports: the nineteen C++ functions of namespace zorvapi, and
# besides them only names of the classes the library exports on purpose: further zorvapi::zorv_*
# functions, the C interface (zorvapi_*), and in a DLL the Microsoft-decorated aliases of the
# C++ functions. Anything else (test hooks, helpers, standard library instances) fails.
#   cmake -DTOOL=<nm or objdump> -DFORMAT=<elf|pe> -DLIBRARY=<file> -P check_exports.cmake
cmake_minimum_required(VERSION 3.20)

set(_required init free registerDriver unRegisterDriver tcpPostSend tcpPostReceive tcpClose
    tcpSetConnectionState tcpDisableFiltering tcpSetSockOpt udpPostSend udpPostReceive
    udpSetConnectionState udpDisableFiltering addRule deleteRules disableFiltering getConnCount
    setTCPTimeout)

if(FORMAT STREQUAL "elf")
  execute_process(COMMAND ${TOOL} -D -C --defined-only ${LIBRARY}
    OUTPUT_VARIABLE _listing RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_names "")
  foreach(_line IN LISTS _lines)
    # "<address> <type> <name>"
    if(_line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      list(APPEND _names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
elseif(FORMAT STREQUAL "pe")
  execute_process(COMMAND ${TOOL} -p ${LIBRARY} OUTPUT_VARIABLE _listing RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_names "")
  set(_inTable FALSE)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "\\[Ordinal/Name Pointer\\] Table")
      set(_inTable TRUE)
    elseif(_inTable AND _line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND _names "${CMAKE_MATCH_1}")
    elseif(_inTable AND NOT _line MATCHES "^[ \t]*$")
      set(_inTable FALSE)
    endif()
  endforeach()
else()
  message(FATAL_ERROR "FORMAT must be elf or pe")
endif()

if(NOT _names)
  message(FATAL_ERROR "${LIBRARY} exports nothing that could be read")
endif()

set(_found "")
set(_unexpected "")
foreach(_name IN LISTS _names)
  if(_name MATCHES "^zorvapi::zorv_([A-Za-z]+)\\(")           # ELF, demangled
    list(APPEND _found "${CMAKE_MATCH_1}")
  elseif(_name MATCHES "^_ZN7zorvapi[0-9]+zorv_([A-Za-z]+)E")  # PE, Itanium-mangled
    list(APPEND _found "${CMAKE_MATCH_1}")
  elseif(_name MATCHES "^\\?zorv_([A-Za-z]+)@zorvapi@@")     # PE, Microsoft-decorated alias
    list(APPEND _found "${CMAKE_MATCH_1}")
  elseif(_name MATCHES "^zorvapi_[A-Za-z]+$")                 # the C interface
  else()
    list(APPEND _unexpected "${_name}")
  endif()
endforeach()

set(_missing "")
foreach(_function IN LISTS _required)
  if(NOT _function IN_LIST _found)
    list(APPEND _missing "zorv_${_function}")
  endif()
endforeach()

if(_unexpected OR _missing)
  string(REPLACE ";" "\n  " _unexpectedText "${_unexpected}")
  string(REPLACE ";" "\n  " _missingText "${_missing}")
  message(FATAL_ERROR "${LIBRARY}:\nexported but not part of the interface:\n  ${_unexpectedText}\n"
                      "missing:\n  ${_missingText}")
endif()
list(LENGTH _names _count)
message(STATUS "${LIBRARY}: ${_count} exports, all of the interface")
