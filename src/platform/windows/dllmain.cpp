// The library-load hook on Windows.
#include "frame/context.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) libraryLoad(instance);
    else if (reason == DLL_PROCESS_DETACH) libraryUnload();
    return TRUE;
}
