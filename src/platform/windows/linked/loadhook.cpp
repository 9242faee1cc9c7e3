// The library-load hook for a Windows program that links the library's objects itself (the
// unit tests) instead of loading zorvapi.dll: no DllMain runs there, so the program's own
// start and end stand in for process attach and detach, as on Linux.
#include "frame/context.h"

namespace {

__attribute__((constructor)) void onLoad() { libraryLoad(nullptr); }
__attribute__((destructor)) void onUnload() { libraryUnload(); }

}  // namespace
