# A consumer's toolchain of the Microsoft ABI on Linux: clang for x86_64-pc-windows-msvc and
# lld-link, freestanding, since there is no Microsoft C runtime here (docs/windows.md). The
# compiler checks compile without linking; programs name their own entry point and link
# kernel32.lib, made from tests/install/windows/kernel32.def (ZORV_KERNEL32_LIB).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Only the compiler's own headers (stddef.h, stdint.h); no runtime's libraries, not even those
# the objects ask for by name.
set(CMAKE_C_FLAGS_INIT "-ffreestanding -fno-builtin -nostdlibinc")
set(CMAKE_CXX_FLAGS_INIT "-ffreestanding -fno-builtin -nostdlibinc -fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -Wl,/nodefaultlib,/entry:start,/subsystem:console")
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
