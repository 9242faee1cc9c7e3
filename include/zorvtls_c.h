/*
 * zorvtls — the TLS interception component (zorvtls.h) for C (C99) and other languages.
 *
 * zorvtls_create wraps the application's zorvapi_handler; zorvtls_init opens the driver with
 * the component as the handler (zorvapi_init). From then on the application posts TCP data,
 * closes, suspends and releases TCP connections through the zorvtls_tcp* functions below in
 * place of the zorvapi_tcp* ones; every other function of zorvapi_c.h is used as before. For a
 * connection it decrypts, the application's onTcpSend and onTcpReceive get plaintext and what
 * it posts is encrypted toward that side; every other connection reaches it untouched.
 * A null data callback (onTcpSend, onTcpReceive, onUdpSend, onUdpReceive) posts the data on
 * unchanged; any other null callback does nothing.
 * Threads and lifetimes as in zorvtls.h (callbacks one at a time; a decrypted connection's on
 * the component's crypto threads); zorvtls_destroy comes after zorvapi_free.
 */
#ifndef ZORVTLS_C_H
#define ZORVTLS_C_H

#include <stddef.h>

#include "zorvapi_c.h"

#define ZORVTLS_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zorvtls_interceptor zorvtls_interceptor;

/* Notices (zorvtls::Notice in zorvtls.h, the same order). */
#define ZORVTLS_DECRYPTED 0
#define ZORVTLS_NOT_TLS 1
#define ZORVTLS_DECLINED 2
#define ZORVTLS_CLIENT_REJECTED 3
#define ZORVTLS_PASSED_PINNED 4
#define ZORVTLS_UPSTREAM_REFUSED 5
#define ZORVTLS_UPSTREAM_UNVERIFIED 6
#define ZORVTLS_PASSED_UNVERIFIED 7
#define ZORVTLS_FAILED 8

typedef struct zorvtls_event {
    int notice;                 /* ZORVTLS_* */
    unsigned long long id;
    const char* serverName;     /* "" when none */
    unsigned int processId;
    const char* detail;         /* the reason of a failure; the ALPN protocol when decrypted */
} zorvtls_event;

/* As zorvtls::Options; zero or null fields take the defaults (pinnedMs 0: one hour,
   leafCacheSize 0: 1024, cryptoThreads 0: half the cores, at most 8). caFolder is required. */
typedef struct zorvtls_options {
    const char* caFolder;
    const char* upstreamCaFile;
    int passUnverified;
    unsigned long long pinnedMs;
    size_t leafCacheSize;
    const char* keyLogFile;
    /* Handed back as the first argument of the three functions below. */
    void* context;
    void (*keyLog)(void* context, const char* line);
    /* Non-zero: decrypt. `alpn` holds alpnCount protocol names. */
    int (*intercept)(void* context, unsigned long long id, const char* serverName, const char* const* alpn,
                     size_t alpnCount, unsigned int processId);
    void (*notify)(void* context, const zorvtls_event* event);
    size_t cryptoThreads;
} zorvtls_options;

/* Null, with the reason in error (errorSize bytes, may be 0), when the CA cannot be opened or
   made, or an argument is missing. *application and *options are copied. */
ZORVTLS_C_API zorvtls_interceptor* zorvtls_create(const zorvapi_handler* application, const zorvtls_options* options,
                                      char* error, size_t errorSize);
ZORVTLS_C_API void zorvtls_destroy(zorvtls_interceptor* tls);
/* zorvapi_init(driverName, ...) with the component as the handler. */
ZORVTLS_C_API zorvapi_status zorvtls_init(zorvtls_interceptor* tls, const char* driverName);

ZORVTLS_C_API zorvapi_status zorvtls_tcpPostSend(zorvtls_interceptor* tls, unsigned long long id, const char* buf, int len);
ZORVTLS_C_API zorvapi_status zorvtls_tcpPostReceive(zorvtls_interceptor* tls, unsigned long long id, const char* buf, int len);
ZORVTLS_C_API zorvapi_status zorvtls_tcpClose(zorvtls_interceptor* tls, unsigned long long id);
ZORVTLS_C_API zorvapi_status zorvtls_tcpSetConnectionState(zorvtls_interceptor* tls, unsigned long long id, int suspended);
ZORVTLS_C_API zorvapi_status zorvtls_tcpDisableFiltering(zorvtls_interceptor* tls, unsigned long long id);
ZORVTLS_C_API zorvapi_status zorvtls_disableFiltering(zorvtls_interceptor* tls);
/* 1 when the connection is decrypted, else 0. */
ZORVTLS_C_API int zorvtls_decrypted(zorvtls_interceptor* tls, unsigned long long id);
/* The CA certificate clients are to trust; valid while the object lives. */
ZORVTLS_C_API const char* zorvtls_caCertificatePath(zorvtls_interceptor* tls);

#ifdef __cplusplus
}
#endif

#endif /* ZORVTLS_C_H */
