# Installs the built library into a scratch prefix and uses it as a user would: a consumer
# project found through find_package(zorvapi), with an application's filter test against the
# installed test kit; the same consumer compiled with nothing but the flags
# `pkg-config --cflags --libs zorvapi` gives, and a C program with them; the version in all three places; and the programs
# and documents the install promises.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DREADME -DCXX -DCC -DLINK_FLAGS -DVERSION -DEXAMPLES_DIR -DPROGRAMS=a,b,
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# find_package, asking for this exact version.
run("consumer configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DZORV_EXPECTED_VERSION=${VERSION}
    -DEXAMPLES_DIR=${EXAMPLES_DIR} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("consumer build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
expect_output(${WORK_DIR}/build/consumer WITH_VERSION)
run("the application's filter test with the installed test kit" ${WORK_DIR}/build/filter_test)
expect_output(${WORK_DIR}/build/consumer_c)

# pkg-config, from the installed file alone (no CMake involved).
file(GLOB pcfile ${prefix}/lib*/pkgconfig/zorvapi.pc ${prefix}/lib/*/pkgconfig/zorvapi.pc)
if(NOT pcfile)
  message(FATAL_ERROR "no pkg-config file installed")
endif()
get_filename_component(pcdir ${pcfile} DIRECTORY)
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run("pkg-config --modversion" ${PKG_CONFIG} --modversion zorvapi)
string(STRIP "${out}" pcversion)
if(NOT pcversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config version ${pcversion}, expected ${VERSION}")
endif()
run("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs zorvapi)
separate_arguments(pcflags UNIX_COMMAND "${out}")
separate_arguments(linkflags UNIX_COMMAND "${LINK_FLAGS}")
run("pkg-config --variable=libdir" ${PKG_CONFIG} --variable=libdir zorvapi)
string(STRIP "${out}" libdir)
run("compiling with pkg-config flags" ${CXX} -o ${WORK_DIR}/pc-consumer ${SOURCE_DIR}/consumer.cpp
    ${pcflags} ${linkflags} -Wl,-rpath,${libdir})
expect_output(${WORK_DIR}/pc-consumer WITH_VERSION)
# A C99 program with the same flags.
run("compiling C with pkg-config flags" ${CC} -std=c99 -pedantic -Wall -Wextra -Werror -o ${WORK_DIR}/pc-consumer-c
    ${SOURCE_DIR}/consumer_c.c ${pcflags} ${linkflags} -Wl,-rpath,${libdir})
expect_output(${WORK_DIR}/pc-consumer-c)
# The README's own build lines, as written, with its prefix /opt/zorvapi standing for this one:
# its C filter, and a C++ one; each must build and then find the library when it runs.
file(READ ${README} readme)
string(FIND "${readme}" "```c\n#include <zorvapi_c.h>" at)
string(SUBSTRING "${readme}" ${at} -1 snippet)
string(REGEX REPLACE "^```c\n" "" snippet "${snippet}")
string(FIND "${snippet}" "```" end)
string(SUBSTRING "${snippet}" 0 ${end} snippet)
file(WRITE ${WORK_DIR}/readme/myfilter.c "${snippet}")
configure_file(${SOURCE_DIR}/consumer.cpp ${WORK_DIR}/readme/myfilter.cpp COPYONLY)
file(STRINGS ${README} lines REGEX "^(cc|c\\+\\+) .*-o myfilter myfilter\\.(c|cpp) .*pkg-config")
list(LENGTH lines count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected the README's C and C++ build lines, found: ${lines}")
endif()
foreach(line IN LISTS lines)
  string(REPLACE "/opt/zorvapi" "${prefix}" line "${line}")
  file(REMOVE ${WORK_DIR}/readme/myfilter)
  run("the README's line ${line}" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
      sh -c "${line} ${LINK_FLAGS}" WORKING_DIRECTORY ${WORK_DIR}/readme)
  # The C filter's zorvapi_init fails in an empty host root (exit 1); a program whose library is
  # not found never gets that far (127).
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ZORV_HOST_ROOT=${WORK_DIR}/readme/root ${WORK_DIR}/readme/myfilter
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(line MATCHES "^cc " AND NOT rc EQUAL 1 OR line MATCHES "^c\\+\\+ " AND NOT out MATCHES "version ${VERSION}\n")
    message(FATAL_ERROR "the README's ${line}: the program exits ${rc}:\n${out}\n${err}")
  endif()
endforeach()

run("pkg-config zorvapi-testkit" ${PKG_CONFIG} --cflags --libs zorvapi-testkit)
if(NOT out MATCHES "-lzorvapi_testkit" OR NOT out MATCHES "-lzorvapi( |$)"
   OR NOT out MATCHES "-I${prefix}/.*include/zorvtest")
  message(FATAL_ERROR "pkg-config zorvapi-testkit: ${out}")
endif()

# Programs and documents.
# Each program runs from the prefix as installed (it finds the library) and, given no
# arguments, says how it is used; --help and --version answer on standard output.
foreach(program ${PROGRAMS})
  if(NOT EXISTS ${prefix}/bin/${program})
    message(FATAL_ERROR "bin/${program} not installed")
  endif()
  execute_process(COMMAND ${prefix}/bin/${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 20)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "usage")
    message(FATAL_ERROR "bin/${program} without arguments: exit ${rc}\n${out}\n${err}")
  endif()
  # --help: the usage on standard output, status 0; --version: the name and this version.
  execute_process(COMMAND ${prefix}/bin/${program} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 20)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: [^\n]*${program}" OR NOT out MATCHES "--version" OR NOT err STREQUAL "")
    message(FATAL_ERROR "bin/${program} --help: exit ${rc}\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${prefix}/bin/${program} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 20)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${program} (zorvapi) ${VERSION}\n")
    message(FATAL_ERROR "bin/${program} --version: exit ${rc}\n${out}\n${err}")
  endif()
endforeach()
foreach(doc README.md CHANGELOG.md device-link.md messages.md zorvdump.md testing-your-filter.md trace-format.md)
  if(NOT EXISTS ${prefix}/share/doc/zorvapi/${doc})
    message(FATAL_ERROR "share/doc/zorvapi/${doc} not installed")
  endif()
endforeach()
