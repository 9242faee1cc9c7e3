# Packages, made by CPack from the install rules of the build tree:
#   cpack -G DEB   one .deb per install component (Linux)
#   cpack -G TGZ   the whole install as one .tar.gz, relocatable (Linux)
#   cpack -G ZIP   the whole install as one .zip (a Windows build)
# Included last, once every install rule of the tree is known.

# The components the install rules use, and the Debian package each becomes. A rule without a
# component lands in "Unspecified", which no package takes: the package test refuses it.
set(ZORV_PACKAGE_COMPONENTS runtime dev programs python)
get_cmake_property(_zorv_installed_components COMPONENTS)
set(CPACK_COMPONENTS_ALL "")
foreach(_zorv_component IN LISTS ZORV_PACKAGE_COMPONENTS)
  if(_zorv_component IN_LIST _zorv_installed_components)
    list(APPEND CPACK_COMPONENTS_ALL ${_zorv_component})
  endif()
endforeach()
foreach(_zorv_component IN LISTS _zorv_installed_components)
  if(NOT _zorv_component IN_LIST ZORV_PACKAGE_COMPONENTS)
    message(WARNING "install component '${_zorv_component}' is in no package (install rules need COMPONENT "
                    "runtime, dev, programs or python)")
  endif()
endforeach()

set(ZORV_PACKAGE_MAINTAINER "zorvapi developers <zorvapi@localhost>" CACHE STRING
    "The Maintainer field of the Debian packages")
set(ZORV_PACKAGE_RELEASE 1 CACHE STRING "The Debian revision of the packages (the N of VERSION-N)")

set(CPACK_PACKAGE_NAME zorvapi)
set(CPACK_PACKAGE_VENDOR zorvapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZORV_PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: each Debian package's description below begins with its
# own synopsis line.
set(CPACK_PACKAGE_DESCRIPTION "zorvapi reads a network-filtering driver's event batches on a thread of
its own and turns them into calls of the application's event handler;
through it the application passes, changes, suspends, closes and releases
TCP connections and UDP sockets.")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
# The archives hold everything, in one tree under zorvapi-VERSION-SYSTEM/.
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-files.cmake)
foreach(_zorv_license LICENSE LICENSE.txt COPYING)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_zorv_license})
    set(CPACK_ZORV_LICENSE_FILE ${PROJECT_SOURCE_DIR}/${_zorv_license})
    set(CPACK_RESOURCE_FILE_LICENSE ${CPACK_ZORV_LICENSE_FILE})
    break()
  endif()
endforeach()

# Debian: libzorvapi0, libzorvapi-dev, zorvapi-tools, python3-zorvapi. The library's package
# tells dependants its soname and version (shlibs); the others depend on the library's exact
# version, and dpkg-shlibdeps adds the system libraries each binary links.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZORV_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZORV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs link the library of the runtime package: dpkg-shlibdeps finds it in the build tree.
get_target_property(_zorv_library_dir zorvapi LIBRARY_OUTPUT_DIRECTORY)
if(NOT _zorv_library_dir)
  get_target_property(_zorv_library_dir zorvapi BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_zorv_library_dir}")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzorvapi${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# ldconfig runs through dpkg's trigger, once for all the libraries a run installs.
file(WRITE ${PROJECT_BINARY_DIR}/package/runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "user-mode interface to a network-filtering driver (library)
${CPACK_PACKAGE_DESCRIPTION}
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzorvapi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The test kit's C surface, libzorvtest.so.0, is a shared library of the development package.
set(CPACK_DEBIAN_DEV_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/runtime/triggers)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_DESCRIPTION "user-mode interface to a network-filtering driver (development files)
${CPACK_PACKAGE_DESCRIPTION}
This package holds the C++ and C headers, the CMake package and pkg-config
files, the test kit for a filter's own tests (with its C surface,
libzorvtest.so.0) and the documentation.")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME zorvapi-tools)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS runtime)
# The TLS interception component the programs link, libzorvapi_tls.so.0, where it is built.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/runtime/triggers)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS "nftables")
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "network driver, example filters and tools for zorvapi
zorvnet, the Linux network driver of zorvapi (forwarding pairs and a
transparent mode), with its systemd unit zorvnet@.service; the example
filters zorv_passthrough, zorv_passthrough_c and zorv_rewrite; zorvdump,
which captures filtered traffic; zorvctl, which looks after the driver
services of the library's host stand-in; and libzorvapi_tls.so.0, the TLS
interception component that zorv_rewrite and zorvdump use (--tls-ca).")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zorvapi)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
# zorvapi.testing loads the test kit's C surface of libzorvapi-dev.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS libzorvapi-dev)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "user-mode interface to a network-filtering driver (Python 3)
${CPACK_PACKAGE_DESCRIPTION}
This package holds the Python 3 module zorvapi, over the library's C
interface.")

include(CPack)
