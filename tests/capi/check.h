/* The C tests' check: reports a failed condition with its place and counts it in `failures`,
   which the test returns from main. */
#ifndef ZORV_CAPI_CHECK_H
#define ZORV_CAPI_CHECK_H

#include <stdio.h>

static int failures = 0;
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            failures++;                                                                   \
        }                                                                                 \
    } while (0)

#endif
