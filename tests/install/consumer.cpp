/*
 * Prints the header's version numbers and a connection count from the library.
 */
#include <cstdio>

#include <zorvapi.h>

int main() {
    std::printf("version %d.%d.%d\n", ZORVAPI_VERSION_MAJOR, ZORVAPI_VERSION_MINOR, ZORVAPI_VERSION_PATCH);
    std::printf("not open %u\n", zorvapi::zorv_getConnCount());
    return 0;
}
