// The library-load hook on Linux: the shared object's constructor and destructor stand where
// DllMain's process attach and detach stand on Windows.
#include "frame/context.h"

namespace {

__attribute__((constructor)) void onLoad() { libraryLoad(nullptr); }
__attribute__((destructor)) void onUnload() { libraryUnload(); }

}  // namespace
