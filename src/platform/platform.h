// The one entry point to the operating system for library code. On Windows this is the real
// Win32 API; on Linux the host stand-in in src/platform/linux serves the same names.
#pragma once

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  include <windows.h>
#  include <process.h>
#else
#  include "linux/win32.h"
#endif
