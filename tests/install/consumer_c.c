/* A C program against the installed C interface. */
#include <stdio.h>

#include <zorvapi_c.h>

int main(void) {
    printf("not open %u\n", zorvapi_getConnCount());
    return 0;
}
