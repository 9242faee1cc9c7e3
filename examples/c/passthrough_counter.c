/* Runs the pass-through counter against a driver until Ctrl-C, then prints what it counted.
 *   passthrough_counter <driver> [blocked-port]
 */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "counter_filter.h"
#include "program_info.h"

/* The library's reasons for a failure (with ZORV_LOG set it writes them itself). */
static void print_reason(void* program, int level, const char* message) {
    (void)level;
    fprintf(stderr, "%s: %s\n", (const char*)program, message);
}

static volatile sig_atomic_t stop_requested = 0;
static void request_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

int main(int argc, char** argv) {
    counter_filter filter = {0, 0, 0, 0, 0, 0};
    zorvapi_handler handler;
    sigset_t stop_signals, previous;
    long port = 0;
    char* end = NULL;
    char usage[512];
    snprintf(usage, sizeof usage,
             "usage: %s <driver> [blocked-port]\n"
             "  blocked-port        connections to or from this port are blocked\n"
             "  --help | --version  this text, or the version\n"
             "Runs until Ctrl-C or SIGTERM, then prints what it counted.\n",
             argv[0]);
    if (zorv_program_info(argc, argv, "zorv_passthrough_c", usage)) return 0;
    if (argc == 3) port = strtol(argv[2], &end, 10);
    if (argc < 2 || argc > 3 || (argc == 3 && (*end != '\0' || port < 1 || port > 65535))) {
        fputs(usage, stderr);
        return 2;
    }
    filter.blockPort = (unsigned short)port;
    counter_filter_handler(&filter, &handler);

    /* The stop signals stay blocked except inside sigsuspend, so none is missed. */
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &previous);
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);

    if (getenv("ZORV_LOG") == NULL) zorvapi_setLogHandler(print_reason, argv[0], ZORVAPI_LOG_ERROR);
    if (zorvapi_init(argv[1], &handler) != ZORVAPI_STATUS_OK) {
        fprintf(stderr, "cannot open the driver %s\n", argv[1]);
        return 1;
    }
    printf("filtering through %s; stop with Ctrl-C\n", argv[1]);
    fflush(stdout);
    /* The callbacks run on the library's own thread; this one only waits. */
    while (!stop_requested) sigsuspend(&previous);
    zorvapi_free();
    printf("tcp connections %llu (blocked %llu), udp sockets %llu, bytes in %llu, bytes out %llu\n",
           filter.tcpConnections, filter.tcpBlocked, filter.udpSockets, filter.bytesIn, filter.bytesOut);
    return 0;
}
