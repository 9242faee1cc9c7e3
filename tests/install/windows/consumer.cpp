// The C++ interface from a program of the Microsoft ABI: the header's version and a call through
// zorvapi.lib. Freestanding (freestanding.h); its entry point is start.
#include <zorvapi.h>

#include "freestanding.h"

extern "C" void start() {
    print("version ");
    print_unsigned(ZORVAPI_VERSION_MAJOR);
    print(".");
    print_unsigned(ZORVAPI_VERSION_MINOR);
    print(".");
    print_unsigned(ZORVAPI_VERSION_PATCH);
    print("\nnot open ");
    print_unsigned(zorvapi::zorv_getConnCount());
    print("\n");
    ExitProcess(0);
}
