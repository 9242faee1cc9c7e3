# Makes the packages of the build tree with CPack and uses them as a Debian user would: the .debs
# unpacked into a throw-away root (dpkg -x), a C and a C++ consumer built against it with CMake
# and with pkg-config and run, an installed program run from it, the Python package loading the
# packaged libraries by itself, the control fields (names,
# versions, dependencies, the library's soname and shlibs) read back with dpkg-deb, lintian's
# verdict where it is installed; and the .tar.gz, which must hold exactly what the .debs hold
# together, unpacked elsewhere and built against in the same way.
#   -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DCC -DCXX -DVERSION -DSOVERSION -DEXAMPLES_DIR
#   -DPROGRAMS=a,b,
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
# What lintian may say as an error: only what the tree cannot say for itself yet, the project's
# licence (the copyright file comes from LICENSE) and a real maintainer address.
include(${BUILD_DIR}/CPackConfig.cmake)
set(LINTIAN_TOLERATED "")
if(NOT CPACK_ZORV_LICENSE_FILE)
  list(APPEND LINTIAN_TOLERATED no-copyright-file)
endif()
if(CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "@localhost>$")
  list(APPEND LINTIAN_TOLERATED bogus-mail-host bogus-mail-host-in-debian-changelog)
endif()
set(debversion ${VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(runtime libzorvapi${SOVERSION})
run("dpkg --print-architecture" dpkg --print-architecture)
string(STRIP "${out}" architecture)

file(REMOVE_RECURSE ${WORK_DIR})
foreach(generator DEB TGZ)
  run("cpack -G ${generator}" cpack -G ${generator} --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
endforeach()
file(GLOB debs ${WORK_DIR}/cpack/*.deb)
file(GLOB tarball ${WORK_DIR}/cpack/*.tar.gz)

# The control fields of each package.
function(field deb name)
  run("dpkg-deb -f ${deb} ${name}" dpkg-deb -f ${deb} ${name})
  string(STRIP "${out}" out)
  set(${name} "${out}" PARENT_SCOPE)
endfunction()
function(expect what value pattern)
  if(NOT "${value}" MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: '${value}' does not match '${pattern}'")
  endif()
endfunction()
set(packages "")
foreach(deb IN LISTS debs)
  field(${deb} Package)
  field(${deb} Version)
  field(${deb} Architecture)
  field(${deb} Depends)
  list(APPEND packages ${Package})
  expect("${Package} version" "${Version}" "^${debversion}$")
  set(exact "(^|, )${runtime} \\(= ${debversion}\\)(,|$)")
  if(Package STREQUAL runtime)
    expect("${Package} depends" "${Depends}" "libc6 \\(>= ")
    expect("${Package} depends" "${Depends}" "libstdc\\+\\+6")
    run("shlibs of ${Package}" dpkg-deb -I ${deb} shlibs)
    expect("${Package} shlibs" "${out}" "^libzorvapi ${SOVERSION} ${runtime} \\(>= ${debversion}\\)\n?$")
    run("triggers of ${Package}" dpkg-deb -I ${deb} triggers)
    expect("${Package} triggers" "${out}" "activate-noawait ldconfig")
    # The shared library and nothing to build with.
    run("contents of ${Package}" dpkg-deb -c ${deb})
    expect("${Package} contents" "${out}" "/usr/lib/libzorvapi\\.so\\.${SOVERSION} -> ")
    if(out MATCHES "/include/|\\.so \\->|\\.a\n|/bin/")
      message(FATAL_ERROR "${Package} holds more than the library:\n${out}")
    endif()
  elseif(Package STREQUAL "libzorvapi-dev" OR Package STREQUAL "zorvapi-tools")
    if(Package STREQUAL "libzorvapi-dev")
      run("contents of ${Package}" dpkg-deb -c ${deb})
      if(out MATCHES "/libzorvtest\\.so\\.")  # the test kit's C surface: a library of its own
        run("triggers of ${Package}" dpkg-deb -I ${deb} triggers)
        expect("${Package} triggers" "${out}" "activate-noawait ldconfig")
      endif()
    endif()
    expect("${Package} depends" "${Depends}" "${exact}")
  elseif(Package STREQUAL "python3-zorvapi")
    expect("${Package} architecture" "${Architecture}" "^all$")
    expect("${Package} depends" "${Depends}" "${exact}")
    expect("${Package} depends" "${Depends}" "(^|, )python3( |,|$)")
  else()
    message(FATAL_ERROR "unexpected package ${Package} (${deb})")
  endif()
  if(NOT Package STREQUAL "python3-zorvapi")
    expect("${Package} architecture" "${Architecture}" "^${architecture}$")
  endif()
endforeach()
foreach(package ${runtime} libzorvapi-dev zorvapi-tools)
  if(NOT package IN_LIST packages)
    message(FATAL_ERROR "no package ${package} among ${packages}")
  endif()
endforeach()

# A throw-away root with every package unpacked, as dpkg would install them.
set(root ${WORK_DIR}/root)
foreach(deb IN LISTS debs)
  run("dpkg -x ${deb}" dpkg -x ${deb} ${root})
endforeach()
run("objdump of the library" objdump -p ${root}/usr/lib/libzorvapi.so.${SOVERSION})
expect("soname" "${out}" "SONAME +libzorvapi\\.so\\.${SOVERSION}\n")
file(READ_SYMLINK ${root}/usr/lib/libzorvapi.so link)
expect("the development link" "${link}" "^libzorvapi\\.so\\.${SOVERSION}$")
file(READ ${root}/usr/lib/systemd/system/zorvnet@.service unit)
expect("the unit" "${unit}" "\nExecStart=/usr/bin/zorvnet --config=/etc/zorvnet/%i.conf --name=%i\n")
# The instance's host root must not be below /run/zorvnet: systemd would make that folder 0755,
# and transparent mode then finds its lock folder open to others and refuses to start.
expect("the unit's host root" "${unit}" "\nEnvironment=ZORV_HOST_ROOT=/run/zorvnet-%i\nRuntimeDirectory=zorvnet-%i\n")
foreach(program ${PROGRAMS})
  if(NOT EXISTS ${root}/usr/bin/${program})
    message(FATAL_ERROR "no package installs /usr/bin/${program}")
  endif()
endforeach()
# The programs find the library beside them, wherever the root is.
execute_process(COMMAND ${root}/usr/bin/zorvctl RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 2 OR NOT err MATCHES "usage")
  message(FATAL_ERROR "zorvctl from the packages: exit ${rc}\n${err}")
endif()

# The Python package, when there is one, loads the library and the test kit of the packages by
# itself (nothing in the environment names them).
if("python3-zorvapi" IN_LIST packages)
  file(GLOB_RECURSE init ${root}/usr/__init__.py)
  list(FILTER init INCLUDE REGEX "/zorvapi/__init__\\.py$")
  get_filename_component(site ${init} DIRECTORY)
  get_filename_component(site ${site} DIRECTORY)
  run("the packaged Python package"
      ${CMAKE_COMMAND} -E env --unset=ZORVAPI_LIBRARY --unset=ZORVTEST_LIBRARY --unset=LD_LIBRARY_PATH
      python3 -I -B -c "import os, sys
sys.path.insert(0, sys.argv[1])
import zorvapi
from zorvapi import testing
for path in (zorvapi.load()._name, testing.load_kit()._name):
    assert os.path.realpath(path).startswith(os.path.realpath(sys.argv[2]) + os.sep), path
print('loaded')" ${site} ${root})
  expect("the packaged Python package" "${out}" "loaded")
endif()

# Consumers against a tree, with CMake and with pkg-config; `lib` is where the loader must look
# (on a real system /usr/lib is searched anyway).
function(build_consumers tree name)
  run("${name}: consumer configure" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${name}-cmake
      -DCMAKE_PREFIX_PATH=${tree} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX}
      -DZORV_EXPECTED_VERSION=${VERSION} -DEXAMPLES_DIR=${EXAMPLES_DIR})
  run("${name}: consumer build" ${CMAKE_COMMAND} --build ${WORK_DIR}/${name}-cmake)
  expect_output(${WORK_DIR}/${name}-cmake/consumer WITH_VERSION)
  expect_output(${WORK_DIR}/${name}-cmake/consumer_c)
  run("${name}: the filter test with the packaged test kit" ${WORK_DIR}/${name}-cmake/filter_test)
  set(ENV{PKG_CONFIG_PATH} ${tree}/lib/pkgconfig)
  run("${name}: pkg-config" pkg-config --cflags --libs zorvapi)
  separate_arguments(flags UNIX_COMMAND "${out}")
  run("${name}: C with pkg-config" ${CC} -std=c99 -pedantic -Wall -Werror -o ${WORK_DIR}/${name}-c
      ${SOURCE_DIR}/consumer_c.c ${flags})
  run("${name}: C++ with pkg-config" ${CXX} -std=c++17 -Wall -Werror -o ${WORK_DIR}/${name}-cxx
      ${SOURCE_DIR}/consumer.cpp ${flags})
  expect_output(${WORK_DIR}/${name}-c ENV LD_LIBRARY_PATH=${tree}/lib)
  expect_output(${WORK_DIR}/${name}-cxx WITH_VERSION ENV LD_LIBRARY_PATH=${tree}/lib)
endfunction()
build_consumers(${root}/usr debs)

# The archive: everything the packages hold (less Debian's own changelogs), unpacked anywhere.
list(LENGTH tarball count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .tar.gz, found: ${tarball}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/tgz)
file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${WORK_DIR}/tgz)
file(GLOB tgz ${WORK_DIR}/tgz/*)
file(GLOB_RECURSE in_tgz LIST_DIRECTORIES false RELATIVE ${tgz} ${tgz}/*)
file(GLOB_RECURSE in_debs LIST_DIRECTORIES false RELATIVE ${root}/usr ${root}/usr/*)
list(FILTER in_debs EXCLUDE REGEX "^share/doc/[^/]+/(changelog\\.Debian\\.gz|copyright)$")
list(SORT in_tgz)
list(SORT in_debs)
if(NOT in_tgz STREQUAL in_debs)
  message(FATAL_ERROR "the .tar.gz and the .debs differ:\n.tar.gz: ${in_tgz}\n.debs:   ${in_debs}")
endif()
file(READ ${tgz}/lib/systemd/system/zorvnet@.service unit)
expect("the archive's unit" "${unit}" "\nExecStart=zorvnet --config=")
build_consumers(${tgz} tgz)

# Lintian, when it is installed: no error but those this project knowingly has (passed in).
find_program(LINTIAN lintian)
if(LINTIAN)
  set(suppress "")
  if(LINTIAN_TOLERATED)
    list(JOIN LINTIAN_TOLERATED "," joined)
    set(suppress --suppress-tags ${joined})
  endif()
  execute_process(COMMAND ${LINTIAN} --fail-on error ${suppress} ${debs}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "lintian:\n${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian failed (${rc}):\n${out}\n${err}")
  endif()
else()
  message(STATUS "lintian is not installed: its checks are left out")
endif()
