# Checks the version resource of a built zorvapi.dll: the fixed file information (signature
# 0xFEEF04BD, then FILEVERSION as two little-endian words MAJOR<<16|MINOR and PATCH<<16|0) and
# the ProductVersion string carry the version of the header.
#   cmake -DDLL=path/zorvapi.dll -DHEADER=include/zorvapi.h -P dll_version.cmake
file(STRINGS ${HEADER} lines REGEX "^#define ZORVAPI_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "ZORVAPI_VERSION_${part} +([0-9]+)" match "${lines}")
  set(${part} ${CMAKE_MATCH_1})
endforeach()

function(le32 out value)  # eight hex digits, least significant byte first
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 v)
  string(LENGTH "${v}" n)
  while(n LESS 8)
    string(PREPEND v "0")
    math(EXPR n "${n} + 1")
  endwhile()
  string(TOLOWER "${v}" v)
  string(SUBSTRING "${v}" 6 2 b0)
  string(SUBSTRING "${v}" 4 2 b1)
  string(SUBSTRING "${v}" 2 2 b2)
  string(SUBSTRING "${v}" 0 2 b3)
  set(${out} "${b0}${b1}${b2}${b3}" PARENT_SCOPE)
endfunction()

function(utf16 out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

file(READ ${DLL} dll HEX)
le32(ms "(${MAJOR} << 16) | ${MINOR}")
le32(ls "${PATCH} << 16")
string(FIND "${dll}" "bd04effe00000100${ms}${ls}" fixed)
utf16(name "ProductVersion")
utf16(value "${MAJOR}.${MINOR}.${PATCH}")
string(REGEX MATCH "${name}(0000)+${value}0000" product "${dll}")
if(fixed EQUAL -1 OR NOT product)
  message(FATAL_ERROR "${DLL} carries no version resource for ${MAJOR}.${MINOR}.${PATCH}")
endif()
message(STATUS "${DLL}: version resource ${MAJOR}.${MINOR}.${PATCH}")
