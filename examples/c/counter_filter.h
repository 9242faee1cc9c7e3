/* The pass-through counter: lets every connection and every byte through unchanged and counts
 * them, and refuses TCP connections to one remote port. Start a C filter from here. */
#ifndef COUNTER_FILTER_H
#define COUNTER_FILTER_H

#include <zorvapi_c.h>

typedef struct counter_filter {
    /* Written on the library's reader thread; read them after zorvapi_free (or under a lock
       of your own) to get a consistent picture. */
    unsigned long long tcpConnections;
    unsigned long long tcpBlocked;
    unsigned long long udpSockets;
    unsigned long long bytesIn;  /* toward the local application */
    unsigned long long bytesOut; /* toward the peer */
    /* Remote TCP port to refuse (host byte order), 0 for none. */
    unsigned short blockPort;
} counter_filter;

/* Fills *handler with the filter's callbacks and *filter as their context. */
void counter_filter_handler(counter_filter* filter, zorvapi_handler* handler);

#endif
