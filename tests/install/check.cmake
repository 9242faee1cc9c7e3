# Installs the built library into a scratch prefix and uses it as a user would: a consumer
# project found through find_package(zorvapi), with an application's filter test against the
# installed test kit; the same consumer compiled with nothing but the flags
# `pkg-config --cflags --libs zorvapi` gives, and a C program with them; the version in all three places; and the programs
# and documents the install promises.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DCXX -DCC -DLINK_FLAGS -DVERSION -DEXAMPLES_DIR -DPROGRAMS=a,b,
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_run_output program)
  run("running ${program}" ${program})
  if(NOT out MATCHES "version ${VERSION}\n" OR NOT out MATCHES "not open 4294967293")
    message(FATAL_ERROR "${program} printed:\n${out}")
  endif()
endfunction()

# The C consumer has no version to print, only the count of a closed library.
function(expect_c_output program)
  run("running ${program}" ${program})
  if(NOT out MATCHES "not open 4294967293")
    message(FATAL_ERROR "${program} printed:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# find_package, asking for this exact version.
run("consumer configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DZORV_EXPECTED_VERSION=${VERSION}
    -DEXAMPLES_DIR=${EXAMPLES_DIR} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("consumer build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
expect_run_output(${WORK_DIR}/build/consumer)
run("the application's filter test with the installed test kit" ${WORK_DIR}/build/filter_test)
expect_c_output(${WORK_DIR}/build/consumer_c)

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
expect_run_output(${WORK_DIR}/pc-consumer)
# A C99 program with the same flags.
run("compiling C with pkg-config flags" ${CC} -std=c99 -pedantic -Wall -Wextra -Werror -o ${WORK_DIR}/pc-consumer-c
    ${SOURCE_DIR}/consumer_c.c ${pcflags} ${linkflags} -Wl,-rpath,${libdir})
expect_c_output(${WORK_DIR}/pc-consumer-c)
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
