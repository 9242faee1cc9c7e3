#include <cstdio>

#include <zorvapi.h>

int main() {
    std::printf("not open %u\n", zorvapi::zorv_getConnCount());
    return 0;
}
