# Test support for a cross-build to Windows: GoogleTest compiled from Debian's source with the
# cross compiler, tests run under Wine at test time.
#
# Included from the top level when CMAKE_CROSSCOMPILING and WIN32. Provides GTest::gtest and
# GTest::gtest_main (so that find_package(GTest) is not needed), links the test programs
# statically (no MinGW runtime DLLs to ship beside them), and discovers the tests when ctest
# runs rather than at build time, through Wine when it is there.
set(ZORV_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest source tree to cross-build")
if(NOT EXISTS "${ZORV_GTEST_SOURCE}/googletest/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest source not found in ${ZORV_GTEST_SOURCE} (Debian package googletest)")
endif()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# GoogleTest's own code is not held to our warning set.
set(_zorv_saved_compile_options "")
get_directory_property(_zorv_saved_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory("${ZORV_GTEST_SOURCE}/googletest" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_zorv_saved_compile_options}")
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# Self-contained test programs, like the DLL.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static -static-libgcc -static-libstdc++")

# Discovery runs the test program; it cannot run at build time on the build machine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
# zorvapi.dll sits in the top of the build tree, not beside the programs: Wine finds it
# through WINEPATH (Z: is the root of the Unix file system in a fresh prefix).
find_program(ZORV_WINE NAMES wine wine64)
if(ZORV_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;WINEPATH=Z:${PROJECT_BINARY_DIR};${ZORV_WINE}")
endif()

# Device names and the registry are the system's, shared by every test program at once: under
# CTest the tests of a cross-build run one at a time (added to each test's properties).
set(ZORV_CROSS_TEST_PROPERTIES RUN_SERIAL TRUE)
