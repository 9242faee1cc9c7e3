/* --help and --version, alike on every installed program: --help (or -h) prints the usage on
   standard output, --version the program's name and version, and the program then exits with
   status 0. C99 and C++. ZORV_PROGRAM_VERSION comes from the build: the project's version. */
#ifndef ZORV_PROGRAM_INFO_H
#define ZORV_PROGRAM_INFO_H

#include <stdio.h>
#include <string.h>

/* Scans the first `argc` arguments (argv[1] on) up to a "--". When one is --help or -h, prints
   `usage` to standard output; when one is --version, prints "<name> (zorvapi) <version>".
   Returns 1 when it printed (the caller exits with status 0), else 0. */
static inline int zorv_program_info(int argc, char** argv, const char* name, const char* usage) {
    int i;
    for (i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage, stdout);
            return 1;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s (zorvapi) %s\n", name, ZORV_PROGRAM_VERSION);
            return 1;
        }
    }
    return 0;
}

#endif
