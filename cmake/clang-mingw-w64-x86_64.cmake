# Cross-build for 64-bit Windows with clang and lld, against mingw-w64's headers and runtime:
#   cmake -S . -B build-win-clang -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64-x86_64.cmake
# The same DLL as the GCC build (cmake/mingw-w64-x86_64.cmake), with CodeView debug information
# in zorvapi.pdb, which Windows debuggers read (CMakeLists.txt asks for it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZORV_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${ZORV_MINGW_TARGET})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${ZORV_MINGW_TARGET})
set(CMAKE_RC_COMPILER ${ZORV_MINGW_TARGET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZORV_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian keeps mingw-w64's libstdc++ in the folder of GCC's posix thread model
# (/usr/lib/gcc/x86_64-w64-mingw32/12-posix), which clang does not look in by itself; its
# std::thread needs winpthread. Its thread-local variables are GCC's emulated ones, so clang's
# must be too.
file(GLOB _zorv_gcc_dirs /usr/lib/gcc/${ZORV_MINGW_TARGET}/*-posix)
list(SORT _zorv_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _zorv_gcc_dirs 0 _zorv_gcc)
if(NOT EXISTS "${_zorv_gcc}/include/c++")
  message(FATAL_ERROR "no libstdc++ for ${ZORV_MINGW_TARGET} (Debian: g++-mingw-w64-x86-64-posix)")
endif()
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls -isystem ${_zorv_gcc}/include/c++ -isystem ${_zorv_gcc}/include/c++/${ZORV_MINGW_TARGET}")
# lld takes an archive's members wherever the archive stands on the command line.
foreach(_zorv_kind EXE SHARED MODULE)
  set(CMAKE_${_zorv_kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${_zorv_gcc} -lwinpthread")
endforeach()
